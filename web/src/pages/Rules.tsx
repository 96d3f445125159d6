import { useState } from 'react';
import { call, DomainRule, RuleProfile as Profile } from '../api';
import { Crud } from '../crud';
import { fmtNumber } from '../format';
import { useLoad } from '../ui';
import { label, t } from '../i18n';

// Values the server stores, shown in the panel's words.
const options = (prefix: string, values: string[]): [string, string][] => values.map((v) => [v, label(prefix, v)]);
const MODES = ['bypass_list', 'proxy_list'];
const ACTIONS = ['', 'direct', 'proxy', 'resource', 'reject'];
const CATCH_ALL = ['', 'reject', 'direct', 'proxy'];
export const KINDS = ['domain', 'suffix', 'keyword', 'wildcard', 'regex', 'ipcidr'];
export const kindOptions = () => options('kind', KINDS);
export const kindLabel = (k: string) => (k ? label('kind', k) : '—');

export default function Rules() {
  const profiles = useLoad(() => call('GET /api/profiles'));
  const [sel, setSel] = useState<string>('');
  const current = sel || profiles.data?.[0]?.id || '';
  const rules = useLoad(
    () => (current ? call('GET /api/profiles/{id}/domains', { id: current }) : Promise.resolve([])),
    [current],
  );
  const reloadBoth = {
    ...rules,
    reload: () => {
      rules.reload();
      profiles.reload();
    },
  };
  return (
    <>
      <Crud<Profile>
        title={t('rules.profiles')}
        noun={t('noun.profile')}
        collection="profiles"
        list={profiles}
        blank={() => ({ name: '', mode: 'bypass_list', catchAll: '' })}
        validate={(p) => (p.name.trim() ? undefined : t('form.nameRequired'))}
        fields={[
          { key: 'name', label: t('form.name') },
          { key: 'mode', label: t('rules.mode'), type: 'select', options: options('mode', MODES) },
          { key: 'catchAll', label: t('rules.catchAll'), type: 'select', options: options('catchAll', CATCH_ALL) },
        ]}
        columns={[t('form.name'), t('rules.mode'), t('rules.noMatch'), t('rules.count')]}
        row={(p) => (
          <>
            <td>
              <button type="button" className={p.id === current ? 'link active' : 'link'} onClick={() => setSel(p.id!)} data-raw>
                {p.name}
              </button>
              {p.id === 'simple-1' && <span className="pill">{t('header.basic')}</span>}
            </td>
            <td>{label('mode', p.mode)}</td>
            <td>{label('catchAll', p.catchAll ?? '')}</td>
            <td>{fmtNumber(p.ruleCount ?? 0)}</td>
          </>
        )}
      />
      {current && (
        <Crud<DomainRule>
          title={t('rules.ofProfile', { name: profiles.data?.find((p) => p.id === current)?.name ?? current })}
          noun={t('noun.rule')}
          collection="domain-rules"
          list={reloadBoth}
          blank={() => ({ profileId: current, pattern: '', kind: 'suffix', action: '', note: '' })}
          validate={(r) => (r.pattern.trim() ? undefined : t('rules.patternRequired'))}
          fields={[
            { key: 'pattern', label: t('rules.patternLong') },
            { key: 'kind', label: t('rules.kind'), type: 'select', options: kindOptions() },
            { key: 'action', label: t('rules.action'), type: 'select', options: options('action', ACTIONS) },
            { key: 'resourceGroup', label: t('rules.resourceGroup'), show: (r) => r.action === 'resource' },
            { key: 'note', label: t('form.note') },
          ]}
          columns={[t('rules.pattern'), t('rules.kind'), t('rules.action'), t('form.note')]}
          row={(r) => (
            <>
              <td className="host" data-raw>
                {r.pattern}
              </td>
              <td>{kindLabel(r.kind)}</td>
              <td>{label('action', r.action)}</td>
              <td data-raw>{r.note}</td>
            </>
          )}
        />
      )}
    </>
  );
}

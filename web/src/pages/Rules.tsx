import { useState } from 'react';
import { api, DomainRule, Profile } from '../api';
import { Crud } from '../crud';
import { useLoad } from '../ui';

const MODES: [string, string][] = [
  ['bypass_list', 'bypass_list — danh sách đi thẳng'],
  ['proxy_list', 'proxy_list — danh sách qua upstream'],
];
const ACTIONS: [string, string][] = [
  ['', 'Theo chế độ bộ luật'],
  ['direct', 'Đi thẳng (direct)'],
  ['proxy', 'Qua upstream (proxy)'],
  ['resource', 'Qua proxy pool (resource)'],
  ['reject', 'Chặn (reject)'],
];
export const KINDS: [string, string][] = [
  ['domain', 'domain'],
  ['suffix', 'suffix'],
  ['keyword', 'keyword'],
  ['wildcard', 'wildcard'],
  ['regex', 'regex'],
  ['ipcidr', 'ipcidr'],
];

export default function Rules() {
  const profiles = useLoad(() => api.get<Profile[]>('/api/profiles'));
  const [sel, setSel] = useState<string>('');
  const current = sel || profiles.data?.[0]?.id || '';
  const rules = useLoad(
    () => (current ? api.get<DomainRule[]>(`/api/profiles/${encodeURIComponent(current)}/domains`) : Promise.resolve([])),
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
        title="Bộ luật"
        noun="bộ luật"
        collection="/api/profiles"
        list={profiles}
        blank={() => ({ name: '', mode: 'bypass_list', catchAll: '' })}
        validate={(p) => (p.name.trim() ? undefined : 'Tên không được để trống')}
        fields={[
          { key: 'name', label: 'Tên' },
          { key: 'mode', label: 'Chế độ', type: 'select', options: MODES },
          { key: 'catchAll', label: 'Không khớp luật nào', type: 'select', options: [['', 'Theo chế độ'], ['reject', 'Chặn'], ['direct', 'Đi thẳng'], ['proxy', 'Qua upstream']] },
        ]}
        columns={['Tên', 'Chế độ', 'Không khớp', 'Số luật']}
        row={(p) => (
          <>
            <td>
              <button type="button" className={p.id === current ? 'link active' : 'link'} onClick={() => setSel(p.id!)}>
                {p.name}
              </button>
              {p.id === 'simple-1' && <span className="pill">Cơ bản</span>}
            </td>
            <td>{p.mode}</td>
            <td>{p.catchAll || '—'}</td>
            <td>{p.ruleCount ?? 0}</td>
          </>
        )}
      />
      {current && (
        <Crud<DomainRule>
          title={`Luật của “${profiles.data?.find((p) => p.id === current)?.name ?? current}”`}
          noun="luật"
          collection="/api/domain-rules"
          list={reloadBoth}
          blank={() => ({ profileId: current, pattern: '', kind: 'suffix', action: '', note: '' })}
          validate={(r) => (r.pattern.trim() ? undefined : 'Mẫu không được để trống')}
          fields={[
            { key: 'pattern', label: 'Mẫu (tên miền, IP/CIDR, …)' },
            { key: 'kind', label: 'Kiểu', type: 'select', options: KINDS },
            { key: 'action', label: 'Hành động', type: 'select', options: ACTIONS },
            { key: 'resourceGroup', label: 'Nhóm resource', show: (r) => r.action === 'resource' },
            { key: 'note', label: 'Ghi chú' },
          ]}
          columns={['Mẫu', 'Kiểu', 'Hành động', 'Ghi chú']}
          row={(r) => (
            <>
              <td className="host">{r.pattern}</td>
              <td>{r.kind}</td>
              <td>{r.action || '—'}</td>
              <td>{r.note}</td>
            </>
          )}
        />
      )}
    </>
  );
}

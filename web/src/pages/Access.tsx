import { api, WhitelistIP } from '../api';
import { Crud } from '../crud';
import { fmtRelative } from '../format';
import { Card, LoadError, useLoad, useToast } from '../ui';
import { label, t } from '../i18n';

export default function Access() {
  const list = useLoad(() => api.get<WhitelistIP[]>('/api/whitelist'));
  const access = useLoad(() => api.get<{ defaultAuthMode: string }>('/api/access-config'));
  const toast = useToast();
  const setDefault = async (mode: string) => {
    try {
      access.set(await api.put<{ defaultAuthMode: string }>('/api/access-config', { defaultAuthMode: mode }));
      toast.ok(t('access.defaultSaved'));
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <>
      <Card title={t('access.defaultTitle')}>
        {access.error ? (
          <LoadError error={access.error} retry={access.reload} />
        ) : (
          <div className="switch" role="group" aria-label={t('access.default')}>
            {['whitelist', 'open'].map((m) => [m, label('auth', m)]).map(([m, l]) => (
              <button key={m} type="button" aria-pressed={access.data?.defaultAuthMode === m} className={access.data?.defaultAuthMode === m ? 'on' : ''} onClick={() => setDefault(m)}>
                {l}
              </button>
            ))}
          </div>
        )}
      </Card>
      <Crud<WhitelistIP>
        title={t('auth.whitelist')}
        noun={t('noun.ip')}
        collection="/api/whitelist"
        list={list}
        blank={() => ({ cidr: '', note: '' })}
        validate={(w) => (w.cidr.trim() ? undefined : t('access.cidrRequired'))}
        fields={[
          { key: 'cidr', label: t('access.cidr'), hint: t('access.loopbackHint') },
          { key: 'note', label: t('form.note') },
        ]}
        columns={['IP / CIDR', t('form.note'), t('col.added')]}
        row={(w) => (
          <>
            <td data-raw>{w.cidr}</td>
            <td data-raw>{w.note}</td>
            <td>{w.addedAt ? fmtRelative(Date.parse(w.addedAt)) : ''}</td>
          </>
        )}
      />
    </>
  );
}

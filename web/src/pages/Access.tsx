import { AuthMode, call, WhitelistIP } from '../api';
import { Crud } from '../crud';
import { fmtRelative } from '../format';
import { Card, LoadError, useLoad, useToast } from '../ui';
import { label, t } from '../i18n';

export default function Access() {
  const list = useLoad(() => call('GET /api/whitelist'));
  const access = useLoad(() => call('GET /api/access-config'));
  const toast = useToast();
  const setDefault = async (mode: AuthMode) => {
    try {
      access.set(await call('PUT /api/access-config', { body: { defaultAuthMode: mode } }));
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
            {(['whitelist', 'open'] as const).map((m) => (
              <button key={m} type="button" aria-pressed={access.data?.defaultAuthMode === m} className={access.data?.defaultAuthMode === m ? 'on' : ''} onClick={() => setDefault(m)}>
                {label('auth', m)}
              </button>
            ))}
          </div>
        )}
      </Card>
      <Crud<WhitelistIP>
        title={t('auth.whitelist')}
        noun={t('noun.ip')}
        collection="whitelist"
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

import { FormEvent, useEffect, useState } from 'react';
import { AutoBypassConfig, AutoBypassedDomain, call, NeverBypassRule } from '../api';
import { Crud } from '../crud';
import { fmtRelative, fmtRemaining } from '../format';
import { Card, Field, LoadError, useLoad, useToast } from '../ui';
import { kindLabel, kindOptions } from './Rules';
import { fmtDecimal } from '../format';
import { label, t } from '../i18n';

type Config = AutoBypassConfig;
type Bypassed = AutoBypassedDomain;
type Never = NeverBypassRule;

export function autoBypassError(c: Config): string | undefined {
  if (!(c.thresholdMbps > 0)) return t('ab.thresholdPositive');
  if (!(c.windowSec >= 5)) return t('ab.windowMin');
  if (!(c.pinTtlHours > 0)) return t('ab.ttlPositive');
  return undefined;
}

export default function AutoBypass() {
  const cfg = useLoad(() => call('GET /api/autobypass/config'));
  const doms = useLoad(() => call('GET /api/autobypass/domains'), [], 10000);
  const never = useLoad(() => call('GET /api/autobypass/never'));
  const toast = useToast();
  const [form, setForm] = useState<Config | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    if (cfg.data) setForm(cfg.data);
  }, [cfg.data]);

  const save = async (e: FormEvent) => {
    e.preventDefault();
    if (!form) return;
    const msg = autoBypassError(form);
    setError(msg ?? '');
    if (msg) return;
    try {
      cfg.set(await call('PUT /api/autobypass/config', { body: form }));
      toast.ok(t('ab.saved'));
    } catch (err) {
      toast.err(err);
    }
  };
  const pin = async (d: Bypassed) => {
    try {
      await call('POST /api/autobypass/domains/{id}/pin', { id: d.id, body: { pinned: !d.pinned } });
      doms.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  const remove = async (d: Bypassed) => {
    try {
      await call('DELETE /api/autobypass/domains/{id}', { id: d.id });
      toast.ok(t('ab.removed', { host: d.host }));
      doms.reload();
    } catch (e) {
      toast.err(e);
    }
  };
  const num = (k: keyof Config) => (e: React.ChangeEvent<HTMLInputElement>) =>
    setForm({ ...form!, [k]: e.target.value === '' ? NaN : Number(e.target.value) });

  return (
    <>
      <Card title={t('ab.config')}>
        {cfg.error && <LoadError error={cfg.error} retry={cfg.reload} />}
        {form && (
          <form onSubmit={save} noValidate className="form-grid" aria-label={t('ab.configLabel')}>
            <label className="check">
              <input type="checkbox" checked={form.enabled} onChange={(e) => setForm({ ...form, enabled: e.target.checked })} />
              {t('ab.enable')}
            </label>
            <Field label={t('ab.threshold')}>
              <input name="thresholdMbps" type="number" value={Number.isNaN(form.thresholdMbps) ? '' : form.thresholdMbps} onChange={num('thresholdMbps')} />
            </Field>
            <Field label={t('ab.window')}>
              <input name="windowSec" type="number" value={Number.isNaN(form.windowSec) ? '' : form.windowSec} onChange={num('windowSec')} />
            </Field>
            <Field label={t('ab.ttl')}>
              <input name="pinTtlHours" type="number" value={Number.isNaN(form.pinTtlHours) ? '' : form.pinTtlHours} onChange={num('pinTtlHours')} />
            </Field>
            <label className="check">
              <input type="checkbox" checked={form.includeRootWildcard} onChange={(e) => setForm({ ...form, includeRootWildcard: e.target.checked })} />
              {t('ab.rootWildcard')}
            </label>
            {error && (
              <div className="form-error" role="alert">
                {error}
              </div>
            )}
            <div className="actions">
              <button type="submit" className="primary">
                {t('common.save')}
              </button>
            </div>
          </form>
        )}
      </Card>
      <Card title={t('ab.domains')}>
        {doms.error && <LoadError error={doms.error} retry={doms.reload} />}
        {doms.data && (
          <div className="table-wrap" tabIndex={0} role="region" aria-label={t('ab.domains')}>
            <table className="table" aria-label={t('ab.domains')}>
              <thead>
                <tr>
                  <th>{t('csv.host')}</th>
                  <th>{t('ab.scope')}</th>
                  <th>{t('ab.peak')}</th>
                  <th>{t('col.added')}</th>
                  <th>{t('ab.expires')}</th>
                  <th>
                    <span className="sr-only">{t('common.actions')}</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {doms.data.length === 0 && (
                  <tr>
                    <td colSpan={6} className="muted">
                      {t('ab.none')}
                    </td>
                  </tr>
                )}
                {doms.data.map((d) => (
                  <tr key={d.id}>
                    <td className="host" data-raw>
                      {d.host}
                    </td>
                    <td>{label('scope', d.scope)}</td>
                    <td>{fmtDecimal(d.peakMbps, 1)}</td>
                    <td>{fmtRelative(Date.parse(d.addedAt))}</td>
                    <td>{d.pinned ? t('ab.pinned') : d.expiresAt ? fmtRemaining(d.expiresAt) : ''}</td>
                    <td className="row-actions">
                      <button type="button" className="small" onClick={() => pin(d)}>
                        {d.pinned ? t('ab.unpin') : t('ab.pin')}
                      </button>
                      <button type="button" className="small danger" onClick={() => remove(d)}>
                        {t('common.delete')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Card>
      <Crud<Never>
        title={t('ab.never')}
        noun={t('noun.rule')}
        collection="autobypass/never"
        list={never}
        blank={() => ({ pattern: '', kind: 'suffix', note: '' })}
        validate={(r) => (r.pattern.trim() ? undefined : t('rules.patternRequired'))}
        fields={[
          { key: 'pattern', label: t('rules.pattern') },
          { key: 'kind', label: t('rules.kind'), type: 'select', options: kindOptions() },
          { key: 'note', label: t('form.note') },
        ]}
        columns={[t('rules.pattern'), t('rules.kind'), t('form.note')]}
        row={(r) => (
          <>
            <td className="host" data-raw>
              {r.pattern}
            </td>
            <td>{kindLabel(r.kind)}</td>
            <td data-raw>{r.note}</td>
          </>
        )}
      />
    </>
  );
}

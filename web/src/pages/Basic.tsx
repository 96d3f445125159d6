// The Basic face: the one-form setup of the whole gateway.
import { useState } from 'react';
import { call, IPSuggestion, PortPlan, SimpleChangeSet, SimpleConfig, SimpleSaveResult } from '../api';
import { Card, CopyButton, Field, LoadError, Loading, useLoad, useToast } from '../ui';
import { fmtNumber } from '../format';
import { has, t } from '../i18n';
import { Key } from '../messages';
import { expiryText } from './Ports';

const MB = 1_000_000;

/** The plan fields' texts: quota in MB and expiry ('' for none). */
export interface PlanText {
  quota: string;
  expires: string;
}

export function planText(plan: PortPlan | undefined): PlanText {
  return { quota: plan?.quotaBytes ? String(plan.quotaBytes / MB) : '', expires: plan?.expiresAt ?? '' };
}

/**
 * The plan a save gives every simple port: the shared plan's other keys
 * kept, its quota and expiry from the fields (both empty and nothing else
 * set takes the plans off); undefined when a field cannot be read.
 */
export function simplePlan(base: PortPlan | undefined, text: PlanText): PortPlan | undefined {
  const expiresAt = expiryText(text.expires);
  const q = text.quota.trim();
  const mb = q === '' ? 0 : Number(q);
  if (expiresAt === undefined || !Number.isFinite(mb) || mb < 0) return undefined;
  return { ...(base ?? {}), quotaBytes: Math.round(mb * MB), expiresAt };
}

type Suggestion = IPSuggestion;

/** A whitelist suggestion's label and note in the panel's words (the server's own as a fallback). */
export function suggestionText(s: Suggestion): { label: string; note: string } {
  const iface = s.iface ?? '';
  const k = `suggest.${s.kind}`;
  if (!s.kind || !has(k) || !has(`${k}.note`)) return { label: s.label, note: s.note };
  return { label: t(k as Key, { iface }), note: t(`${k}.note` as Key) };
}

const TYPES = [
  ['http', 'HTTP'],
  ['socks5', 'SOCKS5'],
];

function TypeSelect({ value, onChange, label }: { value: string; onChange: (v: string) => void; label: string }) {
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)}>
      {TYPES.map(([v, l]) => (
        <option key={v} value={v}>
          {l}
        </option>
      ))}
    </select>
  );
}

const SAVE_VERBS: [keyof Pick<SimpleSaveResult, 'created' | 'changed' | 'removed'>, Key][] = [
  ['created', 'basic.created'],
  ['changed', 'basic.changed'],
  ['removed', 'basic.removed'],
];

/** One line per kind of change a save made ("Đã tạo: upstream a, b; cổng 20000"); none when nothing changed. */
export function saveSummary(r: Partial<Pick<SimpleSaveResult, 'created' | 'changed' | 'removed'>>): string[] {
  const lines: string[] = [];
  for (const [key, verb] of SAVE_VERBS) {
    const set: SimpleChangeSet | undefined = r[key];
    const parts: string[] = [];
    const ups = set?.upstreams ?? [];
    const ports = set?.ports ?? [];
    if (ups.length)
      parts.push(t('basic.nUpstreams', { n: fmtNumber(ups.length), list: ups.map((u) => u.name || u.id).join(', ') }));
    if (ports.length) parts.push(t('basic.nPorts', { n: fmtNumber(ports.length), list: ports.map((p) => p.portNumber).join(', ') }));
    if (parts.length) lines.push(`${t(verb)}: ${parts.join('; ')}`);
  }
  return lines;
}

export default function Basic() {
  const cfg = useLoad(() => call('GET /api/simple/config'));
  const sugg = useLoad(() => call('GET /api/simple/ip-suggestions'));
  const [form, setForm] = useState<SimpleConfig | null>(null);
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<string[] | null>(null);
  // The plan fields as typed; null until one is edited (the stored plan,
  // or none, then goes back unchanged).
  const [plan, setPlan] = useState<PlanText | null>(null);
  const toast = useToast();

  if (cfg.error && !cfg.data)
    return (
      <>
        <h1>{t('header.basic')}</h1>
        <LoadError error={cfg.error} retry={cfg.reload} />
      </>
    );
  if (!cfg.data) return <Loading />;
  const f = form ?? cfg.data;
  const set = <K extends keyof SimpleConfig>(k: K, v: SimpleConfig[K]) => setForm({ ...f, [k]: v });

  const addWhitelist = (cidr: string, note: string) => {
    const lines = f.whitelist.split('\n').map((l) => l.trim());
    if (lines.some((l) => l.split('#')[0].trim() === cidr)) return;
    const line = note ? `${cidr} # ${note}` : cidr;
    set('whitelist', (f.whitelist.trim() ? f.whitelist.replace(/\s+$/, '') + '\n' : '') + line);
  };

  const save = async () => {
    if (!f.ipAuthEnabled && !f.portAuthEnabled) {
      toast.err(t('basic.needSecurity'));
      return;
    }
    let body = f;
    if (plan) {
      const p = simplePlan(f.plan, plan);
      if (!p) {
        toast.err(t('basic.planBad'));
        return;
      }
      body = { ...f, plan: p };
    }
    setBusy(true);
    try {
      const { created, changed, removed, ...saved } = await call('POST /api/simple/config', { body });
      cfg.set(saved);
      setForm(null);
      setPlan(null);
      setSummary(saveSummary({ created, changed, removed }));
      toast.ok(t('basic.saved'));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };

  const toggleRules2 = async (on: boolean) => {
    try {
      await call('PUT /api/rules2-config', { body: { enable: on } });
      await call('POST /api/mihomo/reload');
      cfg.set({ ...cfg.data!, rules2Enabled: on });
      setForm({ ...f, rules2Enabled: on });
      toast.ok(on ? t('basic.rules2On') : t('basic.rules2Off'));
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <div className="basic">
      <h1>{t('header.basic')}</h1>
      <p className="muted note" data-testid="basic-scope">
        {t('basic.scope')}
      </p>
      <div className="grid2">
        <Card title={t('basic.upstreamTitle')}>
          <Field label={t('basic.inputProxy')}>
            <textarea
              name="inputProxy"
              rows={8}
              value={f.inputProxy}
              onChange={(e) => set('inputProxy', e.target.value)}
              spellCheck={false}
            />
          </Field>
          <p className="muted hint">
            {t('basic.passwordKeptBefore')} <code>host:port:user:</code> {t('basic.passwordKeptAfter')}
          </p>
          <Field label={t('basic.inputType')}>
            <TypeSelect label={t('basic.inputType')} value={f.inputType} onChange={(v) => set('inputType', v)} />
          </Field>
          <Field label={t('basic.backupProxy')}>
            <textarea
              name="backupProxy"
              rows={3}
              value={f.backupProxy ?? ''}
              onChange={(e) => set('backupProxy', e.target.value)}
              spellCheck={false}
            />
          </Field>
        </Card>
        <Card title={t('basic.outputTitle')} actions={f.outputProxy ? <CopyButton text={f.outputProxy} label={t('basic.copyAll')} /> : null}>
          <p className="muted">{t('basic.outputNote')}</p>
          <pre className="output" data-testid="output-proxy">
            {cfg.data.outputProxy || t('basic.noPorts')}
          </pre>
          <label className="check">
            <input type="checkbox" checked={f.directAll} onChange={(e) => set('directAll', e.target.checked)} />
            {t('basic.directAll')}
          </label>
        </Card>
      </div>

      <div className="grid2">
        <Card title={t('basic.mainList')}>
          <Field label={t('rules.mode')}>
            <select value={f.mode1} onChange={(e) => set('mode1', e.target.value)}>
              <option value="bypass_list">{t('mode.bypass_list')}</option>
              <option value="proxy_list">{t('mode.proxy_list')}</option>
            </select>
          </Field>
          <Field label={t('basic.domains')}>
            <textarea name="domain1" rows={8} value={f.domain1} onChange={(e) => set('domain1', e.target.value)} spellCheck={false} />
          </Field>
          <label className="check">
            <input type="checkbox" checked={f.isReject} onChange={(e) => set('isReject', e.target.checked)} />
            {t('basic.rejectRest')}
          </label>
        </Card>
        <Card title={t('basic.priorityList')}>
          <label className="check">
            <input type="checkbox" checked={cfg.data.rules2Enabled} onChange={(e) => toggleRules2(e.target.checked)} />
            {t('basic.rules2Enable')}
          </label>
          <Field label={t('basic.priorityDomains')}>
            <textarea name="domain2" rows={8} value={f.domain2} onChange={(e) => set('domain2', e.target.value)} spellCheck={false} />
          </Field>
        </Card>
      </div>

      <div className="grid2">
        <Card title={t('basic.pool', { n: 1 })}>
          <Field label={t('basic.poolLines', { n: 1 })}>
            <textarea name="resource" rows={5} value={f.resource} onChange={(e) => set('resource', e.target.value)} spellCheck={false} />
          </Field>
          <Field label={t('basic.poolType', { n: 1 })}>
            <TypeSelect label={t('basic.poolType', { n: 1 })} value={f.resourceType} onChange={(v) => set('resourceType', v)} />
          </Field>
        </Card>
        <Card title={t('basic.pool', { n: 2 })}>
          <Field label={t('basic.poolLines', { n: 2 })}>
            <textarea name="resource2" rows={5} value={f.resource2} onChange={(e) => set('resource2', e.target.value)} spellCheck={false} />
          </Field>
          <Field label={t('basic.poolType', { n: 2 })}>
            <TypeSelect label={t('basic.poolType', { n: 2 })} value={f.resource2Type} onChange={(v) => set('resource2Type', v)} />
          </Field>
        </Card>
      </div>

      <Card title={t('basic.planTitle')}>
        <p className="muted">{t('basic.planNote')}</p>
        <div className="grid2">
          <Field label={t('ports.planQuota')}>
            <input
              name="simplePlanQuota"
              type="number"
              min={0}
              value={(plan ?? planText(f.plan)).quota}
              onChange={(e) => setPlan({ ...(plan ?? planText(f.plan)), quota: e.target.value })}
            />
          </Field>
          <Field label={t('ports.planExpires')}>
            <input
              name="simplePlanExpires"
              value={(plan ?? planText(f.plan)).expires}
              onChange={(e) => setPlan({ ...(plan ?? planText(f.plan)), expires: e.target.value })}
            />
          </Field>
        </div>
      </Card>

      <Card title={t('basic.securityTitle')}>
        <div className="grid2">
          <div>
            <label className="check">
              <input type="checkbox" name="ipAuthEnabled" checked={f.ipAuthEnabled} onChange={(e) => set('ipAuthEnabled', e.target.checked)} />
              {t('basic.ipAuth')}
            </label>
            <Field label={t('basic.whitelist')}>
              <textarea
                name="whitelist"
                rows={5}
                value={f.whitelist}
                onChange={(e) => set('whitelist', e.target.value)}
                spellCheck={false}
                aria-describedby="whitelist-meaning"
              />
            </Field>
            {/* What the switch and the list mean together, said before it bites. */}
            <p className="hint" id="whitelist-meaning" data-testid="whitelist-meaning">
              {!f.ipAuthEnabled
                ? t('basic.whitelistOff')
                : f.whitelist.split('\n').some((l) => l.split('#')[0].trim())
                  ? t('basic.whitelistOn')
                  : t('basic.whitelistEmpty')}
            </p>
            {sugg.data?.suggestions && sugg.data.suggestions.length > 0 && (
              <div className="suggestions">
                <span className="muted">{t('basic.suggestions')}</span>
                {sugg.data.suggestions.map((s) => {
                  const w = suggestionText(s);
                  return (
                    <button type="button" className="small" key={s.cidr} title={w.note} onClick={() => addWhitelist(s.cidr, w.label)}>
                      + {s.cidr} ({w.label})
                    </button>
                  );
                })}
              </div>
            )}
          </div>
          <div>
            <label className="check">
              <input
                type="checkbox"
                name="portAuthEnabled"
                checked={f.portAuthEnabled}
                onChange={(e) => set('portAuthEnabled', e.target.checked)}
              />
              {t('basic.portAuth')}
            </label>
            {f.portAuthEnabled && (
              <>
                <Field label={t('form.user')}>
                  <input name="portUsername" value={f.portUsername} disabled={f.portUserRandom} onChange={(e) => set('portUsername', e.target.value)} />
                </Field>
                <label className="check">
                  <input type="checkbox" checked={f.portUserRandom} onChange={(e) => set('portUserRandom', e.target.checked)} />
                  {t('basic.randomUser')}
                </label>
                <Field label={t('form.password')}>
                  <input name="portPassword" value={f.portPassword} disabled={f.portPassRandom} onChange={(e) => set('portPassword', e.target.value)} />
                </Field>
                <label className="check">
                  <input type="checkbox" checked={f.portPassRandom} onChange={(e) => set('portPassRandom', e.target.checked)} />
                  {t('basic.randomPassword')}
                </label>
              </>
            )}
          </div>
        </div>
      </Card>
      <div className="savebar">
        <button type="button" className="primary" onClick={save} disabled={busy}>
          {busy ? t('basic.saving') : t('basic.save')}
        </button>
        {(form || plan) && <span className="muted">{t('basic.unsaved')}</span>}
        {/* In the sticky bar, so the result shows wherever the page is scrolled. */}
        {summary && (
          <div className="save-summary" role="status" aria-label={t('basic.result')} data-testid="save-summary">
            {summary.length ? (
              <ul>
                {summary.map((l) => (
                  <li key={l}>{l}</li>
                ))}
              </ul>
            ) : (
              <p>{t('basic.nothingChanged')}</p>
            )}
            <button type="button" className="small" onClick={() => setSummary(null)}>
              {t('common.close')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

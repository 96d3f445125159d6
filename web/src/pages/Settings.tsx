// System settings: inbound mode, core control, password, backup and restore,
// updates and the audit log.
import { FormEvent, useEffect, useRef, useState } from 'react';
import { call, changePassword, HealthCheckConfig, RestoreResult, UpdateCheck, UpdateStatus } from '../api';
import { fmtRelative } from '../format';
import { navigate } from '../router';
import { Card, downloadText, Field, LoadError, useLoad, useToast } from '../ui';
import { fmtDecimal, fmtNumber } from '../format';
import { has, label, t } from '../i18n';
import { Key } from '../messages';

export default function Settings() {
  return (
    <>
      <InboundModeCard />
      <CoreCard />
      <HealthCard />
      <SwitchesCard />
      <PasswordCard />
      <BackupCard />
      <UpdateCard />
      <AuditCard />
    </>
  );
}

const MODE_TEXT: Record<string, { title: Key; confirm: Key }> = {
  native: { title: 'inbound.native', confirm: 'inbound.nativeConfirm' },
  edge: { title: 'inbound.edge', confirm: 'inbound.edgeConfirm' },
};

export function InboundModeCard() {
  const [switching, setSwitching] = useState(false);
  const st = useLoad(() => call('GET /api/inbound/mode'), [], 15000, switching);
  const [note, setNote] = useState('');
  const toast = useToast();
  const cancel = useRef(false);
  useEffect(() => () => void (cancel.current = true), []);

  const choose = async (mode: string) => {
    if (!st.data || mode === st.data.desired) return;
    if (!window.confirm(t(MODE_TEXT[mode].confirm))) return;
    setSwitching(true);
    setNote('');
    try {
      const r = await call('PUT /api/inbound/mode', { body: { mode } });
      st.set(r);
      if (r.willRestart) {
        setNote(t('inbound.restarting'));
        let ok = false;
        for (let i = 0; i < 45 && !cancel.current; i++) {
          await new Promise((res) => setTimeout(res, i === 0 ? 2500 : 2000));
          try {
            const s = await call('GET /api/inbound/mode');
            st.set(s);
            if (s.active === mode) {
              ok = true;
              break;
            }
          } catch {
            /* the service is restarting */
          }
        }
        setNote(ok ? '' : t('inbound.notBack'));
        if (ok) toast.ok(t('inbound.switched'));
      } else if (r.pendingRestart) {
        setNote(r.message ?? '');
      }
    } catch (e) {
      toast.err(e);
    } finally {
      setSwitching(false);
    }
  };

  return (
    <Card title={t('inbound.title')}>
      {st.error && !st.data && <LoadError error={st.error} retry={st.reload} />}
      {st.data && (
        <>
          <p>
            {t('inbound.running')} <strong>{MODE_TEXT[st.data.active] ? t(MODE_TEXT[st.data.active].title) : st.data.active}</strong>
            {st.data.pendingRestart && (
              <span className="pill warn">
                {t('inbound.pending')} → {MODE_TEXT[st.data.desired] ? t(MODE_TEXT[st.data.desired].title) : st.data.desired}
              </span>
            )}
          </p>
          <div className="mode-choices">
            <button
              type="button"
              className={st.data.desired === 'native' ? 'choice on' : 'choice'}
              disabled={!st.data.nativeSupported || switching}
              aria-pressed={st.data.desired === 'native'}
              onClick={() => choose('native')}
            >
              <strong>{t('inbound.native')}</strong>
              <span>{st.data.nativeSupported ? t('inbound.nativeHint') : t('inbound.linuxOnly')}</span>
            </button>
            <button
              type="button"
              className={st.data.desired === 'edge' ? 'choice on' : 'choice'}
              disabled={switching}
              aria-pressed={st.data.desired === 'edge'}
              onClick={() => choose('edge')}
            >
              <strong>{t('inbound.edge')}</strong>
              <span>{t('inbound.edgeHint')}</span>
            </button>
          </div>
          {note && <p className="muted">{note}</p>}
        </>
      )}
    </Card>
  );
}

function CoreCard() {
  const sniffer = useLoad(() => call('GET /api/sniffer-config'));
  const toast = useToast();
  const [output, setOutput] = useState<{ ok: boolean; output: string } | null>(null);
  const run = async (what: 'restart' | 'check') => {
    try {
      if (what === 'restart') {
        if (!window.confirm(t('core.restartConfirm'))) return;
        await call('POST /api/mihomo/restart');
        toast.ok(t('core.restarted'));
      } else {
        setOutput(await call('POST /api/mihomo/check'));
      }
    } catch (e) {
      toast.err(e);
    }
  };
  const setSniffer = async (on: boolean) => {
    try {
      sniffer.set(await call('PUT /api/sniffer-config', { body: { enable: on } }));
      await call('POST /api/mihomo/reload');
      toast.ok(t('core.savedReloaded'));
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Card title="mihomo">
      {sniffer.error ? (
        <LoadError error={sniffer.error} retry={sniffer.reload} />
      ) : (
        <label className="check">
          <input type="checkbox" checked={!!sniffer.data?.enable} disabled={!sniffer.data} onChange={(e) => setSniffer(e.target.checked)} />
          {t('core.sniffer')}
        </label>
      )}
      <div className="actions">
        <button type="button" onClick={() => run('check')}>
          {t('core.check')}
        </button>
        <button type="button" className="danger" onClick={() => run('restart')}>
          {t('core.restart')}
        </button>
      </div>
      {output && (
        <pre className={output.ok ? 'output ok' : 'output bad'} data-testid="check-output">
          {output.ok ? t('core.configOk') : t('core.configBad')}
          {'\n'}
          {output.output}
        </pre>
      )}
    </Card>
  );
}

interface FlagSwitch {
  get: 'GET /api/local-access-config' | 'GET /api/access-log-config';
  put: 'PUT /api/local-access-config' | 'PUT /api/access-log-config';
  name: string;
  label: Key;
  risk: Key;
  on: Key;
  off: Key;
}

const SWITCHES: FlagSwitch[] = [
  {
    get: 'GET /api/local-access-config',
    put: 'PUT /api/local-access-config',
    name: 'localAccess',
    label: 'switch.localAccess',
    risk: 'switch.localAccessRisk',
    on: 'switch.localAccessOn',
    off: 'switch.localAccessOff',
  },
  {
    get: 'GET /api/access-log-config',
    put: 'PUT /api/access-log-config',
    name: 'accessLog',
    label: 'switch.accessLog',
    risk: 'switch.accessLogRisk',
    on: 'switch.accessLogOn',
    off: 'switch.accessLogOff',
  },
];

function FlagSwitchRow({ sw }: { sw: FlagSwitch }) {
  const flag = useLoad(() => call(sw.get));
  const [busy, setBusy] = useState(false);
  const toast = useToast();
  const riskId = `${sw.name}-risk`;
  const change = async (on: boolean) => {
    setBusy(true);
    try {
      flag.set(await call(sw.put, { body: { enable: on } }));
      toast.ok(t(on ? sw.on : sw.off));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };
  if (flag.error && !flag.data) return <LoadError error={flag.error} retry={flag.reload} />;
  return (
    <div className="switch-row">
      <label className="check">
        <input
          type="checkbox"
          role="switch"
          name={sw.name}
          aria-describedby={riskId}
          checked={!!flag.data?.enable}
          disabled={!flag.data || busy}
          onChange={(e) => change(e.target.checked)}
        />
        {t(sw.label)}
      </label>
      <p className="hint" id={riskId}>
        {t(sw.risk)}
      </p>
    </div>
  );
}

function SwitchesCard() {
  return (
    <Card title={t('switch.title')}>
      {SWITCHES.map((sw) => (
        <FlagSwitchRow key={sw.name} sw={sw} />
      ))}
    </Card>
  );
}

/** Where and how often the service checks the upstreams, and the hold-down of a port's return. */
function HealthCard() {
  const cfg = useLoad(() => call('GET /api/health-check-config'));
  const [edit, setEdit] = useState<HealthCheckConfig>();
  const toast = useToast();
  useEffect(() => {
    if (cfg.data) setEdit(cfg.data);
  }, [cfg.data]);
  if (cfg.error) return <LoadError error={cfg.error} retry={cfg.reload} />;
  if (!edit) return null;
  const num = (k: keyof HealthCheckConfig, label: string) => (
    <Field label={label}>
      <input name={k} type="number" min={0} value={Number.isNaN(edit[k]) ? '' : String(edit[k])} onChange={(e) => setEdit({ ...edit, [k]: e.target.value === '' ? NaN : Number(e.target.value) })} />
    </Field>
  );
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    try {
      setEdit(await call('PUT /api/health-check-config', { body: edit }));
      toast.ok(t('health.saved'));
    } catch (err) {
      toast.err(err);
    }
  };
  return (
    <Card title={t('health.title')}>
      <p className="muted">{t('health.intro')}</p>
      <form onSubmit={submit} noValidate className="form-grid" aria-label={t('health.title')}>
        <Field label={t('health.target')}>
          <input name="target" value={edit.target} onChange={(e) => setEdit({ ...edit, target: e.target.value })} />
        </Field>
        {num('intervalSec', t('health.interval'))}
        {num('timeoutSec', t('health.timeout'))}
        {num('holdDownSec', t('health.holdDown'))}
        {num('concurrency', t('health.concurrency'))}
        <div className="actions">
          <button type="submit" className="primary">
            {t('common.save')}
          </button>
        </div>
      </form>
    </Card>
  );
}

export function passwordError(next: string, again: string): string | undefined {
  if ([...next].length < 8) return t('pw.tooShort');
  if (next !== again) return t('pw.mismatch');
  return undefined;
}

function PasswordCard() {
  const [oldPassword, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const toast = useToast();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const msg = !oldPassword ? t('pw.needCurrent') : passwordError(next, again);
    setError(msg ?? '');
    if (msg) return;
    try {
      await changePassword(oldPassword, next);
    } catch (err) {
      toast.err(err);
      return;
    }
    // Every session has ended with the change, this one included.
    navigate('/login');
  };
  return (
    <Card title={t('pw.title')}>
      <form onSubmit={submit} noValidate className="form-grid" aria-label={t('pw.submit')}>
        <Field label={t('pw.current')}>
          <input name="oldPassword" type="password" autoComplete="current-password" value={oldPassword} onChange={(e) => setOld(e.target.value)} />
        </Field>
        <Field label={t('pw.new')}>
          <input name="newPassword" type="password" autoComplete="new-password" value={next} onChange={(e) => setNext(e.target.value)} />
        </Field>
        <Field label={t('pw.again')}>
          <input name="newPassword2" type="password" autoComplete="new-password" value={again} onChange={(e) => setAgain(e.target.value)} />
        </Field>
        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        <div className="actions">
          <button type="submit" className="primary">
            {t('pw.submit')}
          </button>
        </div>
      </form>
    </Card>
  );
}


/** Parses a restore document; undefined when the text is not JSON. */
export function parseBackup(text: string): unknown | undefined {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : undefined;
  } catch {
    return undefined;
  }
}

function BackupCard() {
  const toast = useToast();
  const [text, setText] = useState('');
  const [result, setResult] = useState<RestoreResult | null>(null);
  const backup = async () => {
    try {
      const doc = await call('GET /api/backup');
      downloadText('quenlar-backup.json', JSON.stringify(doc, null, 2), 'application/json');
      toast.ok(t('backup.downloaded'));
    } catch (e) {
      toast.err(e);
    }
  };
  const pick = async (f: File | undefined) => {
    if (f) setText(await f.text());
  };
  const restore = async () => {
    const doc = parseBackup(text);
    if (doc === undefined) {
      toast.err(t('backup.notJson'));
      return;
    }
    if (!window.confirm(t('backup.restoreConfirm'))) return;
    try {
      setResult(await call('POST /api/restore', { body: doc }));
      toast.ok(t('backup.restored'));
    } catch (e) {
      toast.err(e);
    }
  };
  return (
    <Card title={t('backup.title')}>
      <div className="actions">
        <button type="button" onClick={backup}>
          {t('backup.download')}
        </button>
      </div>
      <Field label={t('backup.pick')}>
        <input type="file" accept="application/json,.json" onChange={(e) => pick(e.target.files?.[0])} />
      </Field>
      <Field label={t('backup.paste')}>
        <textarea name="restore" rows={4} value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
      </Field>
      <div className="actions">
        <button type="button" className="danger" onClick={restore} disabled={!text.trim()}>
          {t('backup.restore')}
        </button>
      </div>
      {result && (
        <p className="ok" data-testid="restore-result">
          {t('backup.result', {
            upstreams: fmtNumber(result.upstreams),
            ports: fmtNumber(result.ports),
            profiles: fmtNumber(result.profiles),
            whitelist: fmtNumber(result.whitelist),
          })}
        </p>
      )}
    </Card>
  );
}



function UpdateCard() {
  const toast = useToast();
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState('');
  const stop = useRef(false);
  useEffect(() => () => void (stop.current = true), []);

  const doCheck = async () => {
    setBusy(true);
    try {
      setCheck(await call('GET /api/update/check'));
    } catch (e) {
      toast.err(e);
    } finally {
      setBusy(false);
    }
  };
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
  const waitVersion = async (target: string, deadline: number) => {
    setProgress(t('update.restarting'));
    while (!stop.current && Date.now() < deadline) {
      try {
        const v = await call('GET /api/version');
        if (v.version === target) {
          window.location.reload();
          return;
        }
      } catch {
        /* restarting */
      }
      await sleep(2000);
    }
    if (!stop.current) setProgress(t('update.slow'));
  };
  const apply = async () => {
    if (!check) return;
    const target = check.latestVersion;
    setBusy(true);
    try {
      await call('POST /api/update/apply', { body: { targetVersion: target } });
    } catch (e) {
      toast.err(e);
      setBusy(false);
      return;
    }
    const deadline = Date.now() + 5 * 60 * 1000;
    while (!stop.current && Date.now() < deadline) {
      let s: UpdateStatus;
      try {
        s = await call('GET /api/update/status');
      } catch {
        await waitVersion(target, deadline);
        return;
      }
      if (s.state === 'error') {
        setProgress(s.error || t('update.unknownError'));
        setBusy(false);
        return;
      }
      if (s.state === 'restarting' || s.state === 'done' || s.state === 'complete') {
        await waitVersion(target, deadline);
        return;
      }
      const state = label('update', s.state);
      setProgress(s.state === 'downloading' ? `${state} ${fmtNumber(Math.round((s.progress ?? 0) * (s.progress <= 1 ? 100 : 1)))}%` : state);
      await sleep(1000);
    }
    if (!stop.current) setProgress(t('update.slow'));
    setBusy(false);
  };
  const size = check?.artifact?.size;
  return (
    <Card title={t('update.title')}>
      <div className="actions">
        <button type="button" onClick={doCheck} disabled={busy}>
          {t('update.check')}
        </button>
      </div>
      {check && (
        <div className="update">
          <p>
            {t('update.current')} <strong>{check.currentVersion}</strong>, {t('update.latest')} <strong>{check.latestVersion}</strong>
            {check.mandatory && <span className="pill warn">{t('update.mandatory')}</span>}
            {size ? ` · ${fmtDecimal(size / 1024 / 1024, 1)} MB` : ''}
          </p>
          {!check.canUpgrade && (
            <p className="warn">
              {t('update.manual', { version: check.minUpgradeFrom ?? '' })}
            </p>
          )}
          {check.releaseNotes && <pre className="output">{check.releaseNotes}</pre>}
          {check.updateAvailable && check.canUpgrade && (
            <button type="button" className="primary" onClick={apply} disabled={busy}>
              {t('update.apply', { version: check.latestVersion })}
            </button>
          )}
          {!check.updateAvailable && <p className="muted">{t('update.upToDate')}</p>}
        </div>
      )}
      {progress && <p data-testid="update-progress">{progress}</p>}
    </Card>
  );
}

/** An audit action ("port.create") in the panel's words; one it does not know as it is. */
export function auditAction(action: string): string {
  const k = `audit.${action}`;
  return has(k) ? t(k) : action;
}

function AuditCard() {
  const audit = useLoad(() => call('GET /api/audit'));
  return (
    <Card title={t('audit.title')}>
      {audit.error && <LoadError error={audit.error} retry={audit.reload} />}
      {audit.data && (
        <div className="table-wrap short" tabIndex={0} role="region" aria-label={t('audit.title')}>
          <table className="table" aria-label={t('audit.title')}>
            <thead>
              <tr>
                <th>{t('audit.when')}</th>
                <th>{t('audit.who')}</th>
                <th>{t('rules.action')}</th>
                <th>{t('audit.detail')}</th>
              </tr>
            </thead>
            <tbody>
              {audit.data.map((a) => (
                <tr key={a.id}>
                  <td title={a.ts}>{fmtRelative(Date.parse(a.ts))}</td>
                  <td data-raw={a.actor !== 'system' || undefined}>{a.actor === 'system' ? t('audit.system') : a.actor}</td>
                  <td>{auditAction(a.action)}</td>
                  <td className="muted detail" data-raw>
                    {a.detail}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </Card>
  );
}

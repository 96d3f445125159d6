import { useState } from 'react';
import { BulkPorts, call, Connection, PlanState, PortRow as Port, PortPlan, RouteTotals, RuleProfile as Profile, Upstream } from '../api';
import { Crud, RecordForm } from '../crud';
import { fmtBytes, fmtNumber, fmtRate, fmtRelative, routeLabel } from '../format';
import { label, t } from '../i18n';
import { Card, CopyButton, StatusBadge, useLoad, useToast } from '../ui';

export const AUTH_MODES = ['whitelist', 'userpass', 'whitelist_userpass', 'open'];

export function authModeOptions(modes: string[] = AUTH_MODES): [string, string][] {
  return modes.map((m) => [m, label('auth', m)]);
}

export function portNumberError(n: number): string | undefined {
  return Number.isInteger(n) && n >= 1024 && n <= 65535 ? undefined : t('ports.numberRange');
}

/**
 * Why the core cannot carry a port, in the panel's words: the server's
 * configError names the upstream or profile by id, the panel by name where
 * it still knows one.
 */
export function portProblem(p: Port, upstreams: Upstream[] | undefined, profiles: Profile[] | undefined): string {
  if (!p.configError) return '';
  if (!p.upstreamId) return t('ports.noUpstream');
  if (upstreams && !upstreams.some((u) => u.id === p.upstreamId))
    return t('ports.upstreamMissing', { name: p.upstreamName || p.upstreamId });
  if (profiles && !profiles.some((x) => x.id === p.profileId)) return t('ports.profileMissing', { id: p.profileId });
  return p.configError;
}

// One billing window: the bytes in all, what went through the paid upstream,
// and the split by route in the tooltip.
function TotalCell({ totals, testid }: { totals?: RouteTotals; testid: string }) {
  if (!totals) return <td>—</td>;
  const parts = Object.entries(totals).filter(([, b]) => b.up + b.down > 0);
  const all = parts.reduce((n, [, b]) => n + b.up + b.down, 0);
  const paid = totals.upstream ? totals.upstream.up + totals.upstream.down : 0;
  return (
    <td data-testid={testid} title={parts.map(([r, b]) => `${routeLabel(r)}: ${fmtBytes(b.up + b.down)}`).join('\n')}>
      {fmtBytes(all)}
      {paid > 0 && <div className="muted small-text">{t('ports.paidPart', { bytes: fmtBytes(paid) })}</div>}
    </td>
  );
}

const MB = 1_000_000;
const DAY_MS = 86_400_000;

// The plan's keys as flat form fields (the form edits one level).
interface PortForm extends Port {
  planQuotaMB: number;
  planCounts: string;
  planPeriod: string;
  planResetDay: number;
  planExpires: string;
  planMaxConns: number;
  planMaxClients: number;
  planAtLimit: string;
}

function toForm(p: Port): PortForm {
  const plan = p.plan ?? {};
  return {
    ...p,
    planQuotaMB: plan.quotaBytes ? plan.quotaBytes / MB : NaN,
    planCounts: plan.quotaCounts || 'upstream',
    planPeriod: plan.period || 'none',
    planResetDay: plan.resetDay || 1,
    planExpires: plan.expiresAt ?? '',
    planMaxConns: plan.maxConnections || NaN,
    planMaxClients: plan.maxClients || NaN,
    planAtLimit: plan.atLimit || 'refuse',
  };
}

const limit = (n: number) => (Number.isFinite(n) && n > 0 ? n : 0);

/** The expiry as RFC 3339 (a bare date is that day's local midnight); '' for none, undefined when unreadable. */
export function expiryText(s: string): string | undefined {
  const v = s.trim();
  if (!v) return '';
  const d = /^\d{4}-\d{2}-\d{2}$/.test(v) ? new Date(`${v}T00:00:00`) : new Date(v);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

/** The plan the form describes; null (no plan) when it limits nothing. */
export function planOf(f: PortForm): PortPlan | null {
  const quotaBytes = Math.round(limit(f.planQuotaMB) * MB);
  const plan: PortPlan = {
    quotaBytes,
    quotaCounts: f.planCounts as PortPlan['quotaCounts'],
    period: f.planPeriod as PortPlan['period'],
    resetDay: f.planPeriod === 'monthly' ? limit(f.planResetDay) || 1 : 0,
    expiresAt: expiryText(f.planExpires) ?? '',
    maxConnections: limit(f.planMaxConns),
    maxClients: limit(f.planMaxClients),
    atLimit: f.planAtLimit as PortPlan['atLimit'],
  };
  if (!plan.quotaBytes && !plan.expiresAt && !plan.maxConnections && !plan.maxClients) return null;
  return plan;
}

// The plan's column: used / quota with a bar, days left in the period, the expiry.
function PlanCell({ p }: { p: Port }) {
  const u: PlanState | undefined = p.usage;
  if (!p.plan) return <td className="muted">{t('ports.planNone')}</td>;
  const now = Date.now();
  const pct = u && u.quotaBytes > 0 ? Math.min(100, (u.usedBytes * 100) / u.quotaBytes) : 0;
  const cls = u?.warning === 'over' ? 'plan-over' : u?.warning === 'near' ? 'plan-near' : '';
  const used = u ? t('ports.planUsed', { used: fmtBytes(u.usedBytes), quota: fmtBytes(u.quotaBytes) }) : '';
  return (
    <td data-testid="plan-usage" className={cls}>
      {u && u.quotaBytes > 0 && (
        <>
          <div>{used}</div>
          <div className="bar" role="progressbar" aria-label={used} aria-valuenow={Math.round(pct)} aria-valuemin={0} aria-valuemax={100}>
            <div className="bar-down plan-fill" style={{ width: `${pct}%` }} />
          </div>
          {u.overQuota && <div className="listen-error">{t('ports.planOver')}</div>}
          {u.periodEndMs > 0 && (
            <div className="muted small-text">{t('ports.planDaysLeft', { n: Math.max(0, Math.ceil((u.periodEndMs - now) / DAY_MS)) })}</div>
          )}
        </>
      )}
      {u?.expired && <div className="listen-error">{t('ports.planExpired')}</div>}
      {u && !u.expired && u.expiresAtMs > 0 && (
        <div className="muted small-text">{t('ports.planExpiresIn', { n: Math.max(0, Math.ceil((u.expiresAtMs - now) / DAY_MS)) })}</div>
      )}
      {u && u.notEnforced?.length > 0 && (
        <div className="muted small-text" data-testid="plan-not-enforced">
          {t('ports.planNotEnforced', {
            list: u.notEnforced.map((k) => (k === 'maxConnections' ? t('ports.planMaxConns') : k === 'maxClients' ? t('ports.planMaxClients') : k)).join(', '),
          })}
        </div>
      )}
    </td>
  );
}

// The bulk form fills every field but the plan.
type Bulk = Required<Omit<BulkPorts, 'plan'>>;

export default function Ports() {
  // Status, listen and configuration errors, rates and totals change while
  // the page is open; a row being edited keeps its own copy in the form.
  const list = useLoad<Port[]>(() => call('GET /api/ports'), [], 5000);
  const ups = useLoad(() => call('GET /api/upstreams'));
  const profs = useLoad(() => call('GET /api/profiles'));
  const toast = useToast();
  const [bulk, setBulk] = useState(false);
  const [conn, setConn] = useState<Connection | null>(null);
  const [filter, setFilter] = useState('all');
  const [search, setSearch] = useState('');
  const upOpts: [string, string][] = (ups.data ?? []).map((u) => [u.id!, `${u.name} (${u.host}:${u.port})`]);
  const profOpts: [string, string][] = (profs.data ?? []).map((p) => [p.id!, p.name]);
  const upName = (p: Port) =>
    ups.data?.find((u) => u.id === p.upstreamId)?.name ??
    (p.upstreamId ? `${p.upstreamName || p.upstreamId} (${t('ports.deleted')})` : '—');
  const profName = (id: string) => profs.data?.find((p) => p.id === id)?.name ?? id;
  // The search looks where the operator does: the number, the user, the
  // upstream and the profile as the row shows them.
  const q = search.trim().toLowerCase();
  const found = (p: Port) =>
    !q || [String(p.portNumber), p.username ?? '', upName(p), profName(p.profileId)].some((s) => s.toLowerCase().includes(q));
  // Rows as the form edits them, narrowed by the limits filter and the search.
  const rows = {
    ...list,
    data: list.data
      ?.filter((p) => filter === 'all' || (filter === 'near' ? !!p.usage?.warning : p.usage?.warning === 'over'))
      .filter(found)
      .map(toForm),
  };

  const showConn = async (p: Port) => {
    try {
      setConn(await call('GET /api/ports/{id}/connection', { id: p.id! }));
    } catch (e) {
      toast.err(e);
    }
  };
  const doBulk = async (b: Bulk) => {
    try {
      const r = await call('POST /api/ports/bulk', { body: { ...b, backupUpstreamIds: b.backupUpstreamIds.filter((id) => id !== b.upstreamId) } });
      toast.ok(t('ports.bulkCreated', { n: fmtNumber(r.length) }));
      setBulk(false);
      list.reload();
    } catch (e) {
      toast.err(e);
      throw e;
    }
  };

  return (
    <>
      {conn && (
        <Card title={t('ports.connTitle', { port: conn.portNumber })} actions={<CopyButton text={conn.connection} />}>
          <pre className="output" data-testid="port-connection">
            {conn.connection}
          </pre>
          <button type="button" className="small" onClick={() => setConn(null)}>
            {t('common.close')}
          </button>
        </Card>
      )}
      {bulk && (
        <RecordForm<Bulk>
          title={t('ports.bulkTitle')}
          initial={{ count: 10, startPort: 20000, upstreamId: upOpts[0]?.[0] ?? '', backupUpstreamIds: [], profileId: profOpts[0]?.[0] ?? '', authMode: 'whitelist' }}
          fields={[
            { key: 'count', label: t('ports.count'), type: 'number' },
            { key: 'startPort', label: t('ports.startPort'), type: 'number' },
            { key: 'upstreamId', label: t('col.upstream'), type: 'select', options: upOpts },
            { key: 'backupUpstreamIds', label: t('ports.backups'), type: 'ordered', options: upOpts, exclude: (b) => [b.upstreamId] },
            { key: 'profileId', label: t('col.profile'), type: 'select', options: profOpts },
            { key: 'authMode', label: t('col.auth'), type: 'select', options: authModeOptions(['whitelist', 'open']) },
          ]}
          validate={(b) => {
            if (!Number.isInteger(b.count) || b.count < 1 || b.count > 500) return t('ports.countRange');
            return portNumberError(b.startPort);
          }}
          onSubmit={doBulk}
          onCancel={() => setBulk(false)}
        />
      )}
      <Crud<PortForm>
        pageSize={100}
        pageKey={`${filter}/${q}`}
        title={t('nav.ports')}
        noun={t('noun.port')}
        collection="ports"
        list={rows}
        blank={() => toForm({
          portNumber: NaN,
          upstreamId: upOpts[0]?.[0] ?? '',
          backupUpstreamIds: [],
          profileId: profOpts[0]?.[0] ?? '',
          authMode: 'whitelist',
          username: '',
          password: '',
          enabled: true,
        })}
        validate={(p) => {
          const e = portNumberError(p.portNumber);
          if (e) return e;
          if (!p.upstreamId) return t('ports.pickUpstream');
          if (!p.profileId) return t('ports.pickProfile');
          if ((p.authMode === 'userpass' || p.authMode === 'whitelist_userpass') && (!p.username || (!p.id && !p.password)))
            return t('ports.needCredentials');
          if (expiryText(p.planExpires) === undefined) return t('ports.planBadExpiry');
          for (const n of [p.planQuotaMB, p.planMaxConns, p.planMaxClients, p.planResetDay])
            if (Number.isFinite(n) && n < 0) return t('ports.planBadNumber');
          return undefined;
        }}
        prepare={(f) => {
          const { planQuotaMB, planCounts, planPeriod, planResetDay, planExpires, planMaxConns, planMaxClients, planAtLimit, ...p } = f;
          void [planQuotaMB, planCounts, planPeriod, planResetDay, planExpires, planMaxConns, planMaxClients, planAtLimit];
          const out: Port = { ...p, plan: planOf(f) };
          delete out.usage;
          delete out.status;
          delete out.upBps;
          delete out.downBps;
          delete out.connections;
          delete out.listenError;
          delete out.configError;
          delete out.upstreamName;
          delete out.totals;
          delete out.activeUpstreamId;
          out.backupUpstreamIds = (p.backupUpstreamIds ?? []).filter((id) => id !== p.upstreamId);
          return out as PortForm;
        }}
        fields={[
          { key: 'portNumber', label: t('ports.number'), type: 'number' },
          { key: 'upstreamId', label: t('col.upstream'), type: 'select', options: upOpts },
          {
            key: 'backupUpstreamIds',
            label: t('ports.backups'),
            type: 'ordered',
            options: upOpts,
            exclude: (p) => [p.upstreamId],
            hint: t('ports.backupsHint'),
          },
          { key: 'profileId', label: t('col.profile'), type: 'select', options: profOpts },
          { key: 'authMode', label: t('col.auth'), type: 'select', options: authModeOptions() },
          { key: 'username', label: t('form.user'), show: (p) => p.authMode === 'userpass' || p.authMode === 'whitelist_userpass' },
          {
            key: 'password',
            label: t('form.password'),
            type: 'password',
            hint: t('form.keepPassword'),
            show: (p) => p.authMode === 'userpass' || p.authMode === 'whitelist_userpass',
          },
          { key: 'enabled', label: t('ports.enabled'), type: 'checkbox' },
          { key: 'planQuotaMB', label: t('ports.planQuota'), type: 'number' },
          {
            key: 'planCounts',
            label: t('ports.planCounts'),
            type: 'select',
            options: [['upstream', t('ports.planCountsUpstream')], ['all', t('ports.planCountsAll')]],
            show: (p) => limit(p.planQuotaMB) > 0,
          },
          {
            key: 'planPeriod',
            label: t('ports.planPeriod'),
            type: 'select',
            options: [
              ['none', t('ports.planPeriodNone')],
              ['daily', t('ports.planPeriodDaily')],
              ['weekly', t('ports.planPeriodWeekly')],
              ['monthly', t('ports.planPeriodMonthly')],
            ],
            show: (p) => limit(p.planQuotaMB) > 0,
          },
          { key: 'planResetDay', label: t('ports.planResetDay'), type: 'number', show: (p) => limit(p.planQuotaMB) > 0 && p.planPeriod === 'monthly' },
          {
            key: 'planAtLimit',
            label: t('ports.planAtLimit'),
            type: 'select',
            options: [['refuse', t('ports.planRefuse')], ['bypass-only', t('ports.planBypassOnly')]],
            show: (p) => limit(p.planQuotaMB) > 0,
          },
          { key: 'planExpires', label: t('ports.planExpires') },
          { key: 'planMaxConns', label: t('ports.planMaxConns'), type: 'number' },
          { key: 'planMaxClients', label: t('ports.planMaxClients'), type: 'number' },
        ]}
        toolbar={
          <>
            <label className="inline-filter">
              <span className="sr-only">{t('ports.search')}</span>
              <input type="search" aria-label={t('ports.search')} placeholder={t('ports.search')} data-testid="port-search" value={search} onChange={(e) => setSearch(e.target.value)} />
            </label>
            <label className="inline-filter">
              <span className="sr-only">{t('ports.filter')}</span>
              <select aria-label={t('ports.filter')} data-testid="plan-filter" value={filter} onChange={(e) => setFilter(e.target.value)}>
                <option value="all">{t('ports.filterAll')}</option>
                <option value="near">{t('ports.filterNear')}</option>
                <option value="over">{t('ports.filterOver')}</option>
              </select>
            </label>
            <button type="button" className="small" onClick={() => setBulk(true)}>
              {t('ports.bulk')}
            </button>
          </>
        }
        columns={[
          t('form.port'), t('col.upstream'), t('col.profile'), t('col.auth'), t('col.status'), t('col.down'),
          t('col.up'), t('col.conns'), t('col.plan'), t('col.today'), t('col.last24h'), t('col.last7d'), t('col.sinceReset'),
        ]}
        row={(p) => (
          <>
            <td>{p.portNumber}</td>
            <td data-raw>
              {upName(p)}
              {p.activeUpstreamId && p.activeUpstreamId !== p.upstreamId && (
                <div className="listen-error" data-testid="on-backup">
                  ⤷ {t('ports.onBackup', { name: ups.data?.find((u) => u.id === p.activeUpstreamId)?.name ?? p.activeUpstreamId })}
                </div>
              )}
              {(p.backupUpstreamIds ?? []).length > 0 && (
                <div className="muted small-text">
                  {t('ports.backupList', {
                    list: (p.backupUpstreamIds ?? []).map((id) => ups.data?.find((u) => u.id === id)?.name ?? id).join(' → '),
                  })}
                </div>
              )}
            </td>
            <td data-raw>{profName(p.profileId)}</td>
            <td>{label('auth', p.authMode)}</td>
            <td>
              {/* A port the core cannot carry serves nobody, whatever its listener does. */}
              <StatusBadge status={p.configError ? 'down' : p.status} />
              {p.listenError && (
                <div className="listen-error" data-testid="listen-error">
                  ⚠ {t('ports.listenError', { error: p.listenError })}
                </div>
              )}
              {p.configError && (
                <div className="listen-error" data-testid="config-error">
                  ⚠ {t('ports.notRunning', { reason: portProblem(p, ups.data, profs.data) })}
                </div>
              )}
            </td>
            <td>{fmtRate(p.downBps ?? 0)}</td>
            <td>{fmtRate(p.upBps ?? 0)}</td>
            <td>{fmtNumber(p.connections ?? 0)}</td>
            <PlanCell p={p} />
            <TotalCell totals={p.totals?.today} testid="total-today" />
            <TotalCell totals={p.totals?.last24h} testid="total-24h" />
            <TotalCell totals={p.totals?.last7d} testid="total-7d" />
            <td data-testid="total-reset" title={p.totals ? t('ports.resetSince', { time: new Date(p.totals.resetAtMs).toLocaleString() }) : undefined}>
              {p.totals ? fmtBytes(Object.values(p.totals.sinceReset).reduce((n, b) => n + b.up + b.down, 0)) : '—'}
              {p.totals && <div className="muted small-text">{fmtRelative(p.totals.resetAtMs)}</div>}
            </td>
          </>
        )}
        rowActions={(p, reload) => (
          <>
            <button type="button" className="small" onClick={() => showConn(p)}>
              {t('ports.connection')}
            </button>
            <button
              type="button"
              className="small"
              onClick={async () => {
                if (!window.confirm(t('ports.resetTotalsConfirm', { port: p.portNumber }))) return;
                try {
                  await call('POST /api/ports/{id}/totals/reset', { id: p.id! });
                  reload();
                } catch (e) {
                  toast.err(e);
                }
              }}
            >
              {t('ports.resetTotals')}
            </button>
            {p.plan && (
              <button
                type="button"
                className="small"
                data-testid="plan-reset"
                onClick={async () => {
                  if (!window.confirm(t('ports.planResetConfirm', { port: p.portNumber }))) return;
                  try {
                    await call('POST /api/ports/{id}/plan/reset', { id: p.id! });
                    toast.ok(t('ports.planResetDone', { port: p.portNumber }));
                    reload();
                  } catch (e) {
                    toast.err(e);
                  }
                }}
              >
                {t('ports.planReset')}
              </button>
            )}
          </>
        )}
      />
    </>
  );
}

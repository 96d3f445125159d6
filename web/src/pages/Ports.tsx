import { useState } from 'react';
import { api, Port, Profile, RouteTotals, Upstream } from '../api';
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

interface Bulk {
  count: number;
  startPort: number;
  upstreamId: string;
  backupUpstreamIds: string[];
  profileId: string;
  authMode: string;
}

interface Connection {
  connection: string;
  host: string;
  portNumber: number;
  username: string;
  authMode: string;
}

export default function Ports() {
  // Status, listen and configuration errors, rates and totals change while
  // the page is open; a row being edited keeps its own copy in the form.
  const list = useLoad(() => api.get<Port[]>('/api/ports'), [], 5000);
  const ups = useLoad(() => api.get<Upstream[]>('/api/upstreams'));
  const profs = useLoad(() => api.get<Profile[]>('/api/profiles'));
  const toast = useToast();
  const [bulk, setBulk] = useState(false);
  const [conn, setConn] = useState<Connection | null>(null);
  const upOpts: [string, string][] = (ups.data ?? []).map((u) => [u.id!, `${u.name} (${u.host}:${u.port})`]);
  const profOpts: [string, string][] = (profs.data ?? []).map((p) => [p.id!, p.name]);
  const upName = (p: Port) =>
    ups.data?.find((u) => u.id === p.upstreamId)?.name ??
    (p.upstreamId ? `${p.upstreamName || p.upstreamId} (${t('ports.deleted')})` : '—');
  const profName = (id: string) => profs.data?.find((p) => p.id === id)?.name ?? id;

  const showConn = async (p: Port) => {
    try {
      setConn(await api.get<Connection>(`/api/ports/${encodeURIComponent(p.id!)}/connection`));
    } catch (e) {
      toast.err(e);
    }
  };
  const doBulk = async (b: Bulk) => {
    try {
      const r = await api.post<Port[]>('/api/ports/bulk', { ...b, backupUpstreamIds: b.backupUpstreamIds.filter((id) => id !== b.upstreamId) });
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
      <Crud<Port>
        title={t('nav.ports')}
        noun={t('noun.port')}
        collection="/api/ports"
        list={list}
        blank={() => ({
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
          return undefined;
        }}
        prepare={(p) => {
          const out: Port = { ...p };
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
          return out;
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
        ]}
        toolbar={
          <button type="button" className="small" onClick={() => setBulk(true)}>
            {t('ports.bulk')}
          </button>
        }
        columns={[
          t('form.port'), t('col.upstream'), t('col.profile'), t('col.auth'), t('col.status'), t('col.down'),
          t('col.up'), t('col.conns'), t('col.today'), t('col.last24h'), t('col.last7d'), t('col.sinceReset'),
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
                  await api.post(`/api/ports/${p.id}/totals/reset`);
                  reload();
                } catch (e) {
                  toast.err(e);
                }
              }}
            >
              {t('ports.resetTotals')}
            </button>
          </>
        )}
      />
    </>
  );
}

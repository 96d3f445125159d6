// Real-time traffic: every port's instantaneous rates from the live feed,
// and one port's live domains from the per-port feed.
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import { call, DomainClosed, LiveMsg, Port, PortLive, PortTrafficMsg } from '../api';
import { useFeed } from '../feed';
import { fmtBytes, fmtNumber, fmtRate, fmtRelative, routeLabel } from '../format';
import { Card, LoadError, Loading, useLoad, VirtualRows } from '../ui';
import { t } from '../i18n';
import { feedState } from './Dashboard';

const COLLAPSED = 50;
const ROUTES = ['upstream', 'resource', 'direct', 'reject', 'unknown', 'unattributed'];

interface Row extends PortLive {
  id: string;
  number: number;
}

const IDLE: PortLive = { upBps: 0, downBps: 0, upBytes: 0, downBytes: 0, connections: 0, active: false };

export default function Realtime() {
  const ports = useLoad(() => call('GET /api/ports'));
  const [selected, setSelected] = useState<Port | null>(null);
  if (ports.error && !ports.data) return <LoadError error={ports.error} retry={ports.reload} />;
  if (!ports.data) return <Loading />;
  if (selected) return <PortView port={selected} back={() => setSelected(null)} />;
  return <AllPorts ports={ports.data} select={setSelected} />;
}

function AllPorts({ ports, select }: { ports: Port[]; select: (p: Port) => void }) {
  const [live, setLive] = useState<LiveMsg | null>(null);
  const [expanded, setExpanded] = useState(false);
  const feed = useFeed('GET /api/ws/live', undefined, (m) => {
    performance.clearMarks('ql-live-msg');
    performance.mark('ql-live-msg');
    // Rendered in the message's own task, so one update is one task.
    flushSync(() => setLive(m));
  });
  const rows = useMemo(() => {
    const out: Row[] = ports.map((p) => ({ ...IDLE, ...live?.perPort[p.id!], id: p.id!, number: p.portNumber }));
    out.sort((a, b) => b.upBps + b.downBps - (a.upBps + a.downBps) || a.number - b.number);
    return out;
  }, [ports, live]);
  const max = rows.reduce((m, r) => Math.max(m, r.upBps + r.downBps), 1);
  const byId = useMemo(() => new Map(ports.map((p) => [p.id!, p])), [ports]);
  // Script time of one update, from the message to the committed table
  // (read by the panel benchmark; entries are dropped right away).
  useLayoutEffect(() => {
    if (!live || performance.getEntriesByName('ql-live-msg').length === 0) return;
    performance.measure('ql-live-update', 'ql-live-msg');
    performance.clearMarks('ql-live-msg');
    performance.clearMeasures('ql-live-update');
  }, [live]);
  const shown = expanded ? rows : rows.slice(0, COLLAPSED);

  return (
    <Card
      title={t('rt.allPorts', { n: fmtNumber(ports.length) })}
      actions={
        <>
          <span className={`pill feed-${feed}`}>{feedState(feed)}</span>
          {live && (
            <span className="muted">
              ↓ {fmtRate(live.totalDownBps)} · ↑ {fmtRate(live.totalUpBps)} · {t('rt.nConns', { n: fmtNumber(live.totalConnections) })}
            </span>
          )}
        </>
      }
    >
      <VirtualRows
        label={t('rt.perPort')}
        rows={shown}
        rowHeight={34}
        height={560}
        rowKey={(r) => r.id}
        header={
          <tr>
            <th>{t('form.port')}</th>
            <th>{t('col.down')}</th>
            <th>{t('col.up')}</th>
            <th className="bar-col">{t('rt.speed')}</th>
            <th>{t('col.conns')}</th>
            <th>{t('rt.totalDown')}</th>
            <th>{t('rt.totalUp')}</th>
          </tr>
        }
        render={(r) => (
          <>
            <td>
              <button type="button" className="link" onClick={() => select(byId.get(r.id)!)}>
                {r.number}
              </button>
              {r.active && <span className="dot dot-ok" role="img" aria-label={t('status.active')} />}
            </td>
            <td>{fmtRate(r.downBps)}</td>
            <td>{fmtRate(r.upBps)}</td>
            <td className="bar-col">
              <div className="bar" aria-hidden="true">
                <div className="bar-down" style={{ width: `${(r.downBps / max) * 100}%` }} />
                <div className="bar-up" style={{ width: `${(r.upBps / max) * 100}%` }} />
              </div>
            </td>
            <td>{fmtNumber(r.connections)}</td>
            <td>{fmtBytes(r.downBytes)}</td>
            <td>{fmtBytes(r.upBytes)}</td>
          </>
        )}
      />
      {rows.length > COLLAPSED && (
        <button type="button" className="small" onClick={() => setExpanded(!expanded)}>
          {expanded ? t('rt.showBusiest', { n: COLLAPSED }) : t('rt.showAll', { n: fmtNumber(rows.length) })}
        </button>
      )}
    </Card>
  );
}

function PortView({ port, back }: { port: Port; back: () => void }) {
  const [msg, setMsg] = useState<PortTrafficMsg | null>(null);
  const history = useRef(new Map<string, DomainClosed>());
  const [closed, setClosed] = useState<DomainClosed[]>([]);
  const feed = useFeed('GET /api/ws/port-traffic', { port: port.id! }, (m) => {
    setMsg(m);
    let changed = false;
    for (const c of m.closed ?? []) {
      const key = `${c.host}|${c.route}`;
      const old = history.current.get(key);
      if (!old || old.lastClosedMs !== c.lastClosedMs || old.conns !== c.conns) {
        history.current.set(key, c);
        changed = true;
      }
    }
    if (changed) setClosed([...history.current.values()].sort((a, b) => b.lastClosedMs - a.lastClosedMs));
  });
  const dist = useMemo(() => {
    const d: Record<string, number> = {};
    for (const x of msg?.domains ?? []) d[x.route] = (d[x.route] ?? 0) + x.upBps + x.downBps;
    return d;
  }, [msg]);
  const distTotal = Object.values(dist).reduce((a, b) => a + b, 0);

  return (
    <>
      <button type="button" className="small" onClick={back}>
        ← {t('rt.allPortsBack')}
      </button>
      <Card title={t('rt.port', { port: port.portNumber })} actions={<span className={`pill feed-${feed}`}>{feedState(feed)}</span>}>
        {msg ? (
          <div className="tiles">
            <div className="tile">
              <div className="tile-label">{t('col.down')}</div>
              <div className="tile-value">{fmtRate(msg.downBps)}</div>
            </div>
            <div className="tile">
              <div className="tile-label">{t('col.up')}</div>
              <div className="tile-value">{fmtRate(msg.upBps)}</div>
            </div>
            <div className="tile">
              <div className="tile-label">{t('col.conns')}</div>
              <div className="tile-value">{fmtNumber(msg.connections)}</div>
            </div>
            <div className="tile">
              <div className="tile-label">{t('dash.total')}</div>
              <div className="tile-value">{fmtBytes(msg.downBytes + msg.upBytes)}</div>
            </div>
          </div>
        ) : (
          <Loading />
        )}
        <h3>{t('rt.routeShare')}</h3>
        <div className="stackbar" role="img" aria-label={t('rt.routeShareLabel')}>
          {ROUTES.filter((r) => dist[r] > 0).map((r) => (
            <div key={r} className={`route-${r}`} style={{ width: `${(dist[r] / distTotal) * 100}%` }} title={`${routeLabel(r)}: ${fmtRate(dist[r])}`} />
          ))}
        </div>
        <div className="legend">
          {ROUTES.map((r) => (
            <span key={r}>
              <i className={`sw route-${r}`} /> {routeLabel(r)} {distTotal > 0 ? `${fmtNumber(Math.round(((dist[r] ?? 0) / distTotal) * 100))}%` : ''}
            </span>
          ))}
        </div>
      </Card>
      <Card title={t('rt.topDomains')}>
        <DomainTable
          label={t('rt.liveDomains')}
          rows={(msg?.domains ?? []).map((d) => ({
            host: d.host,
            route: d.route,
            down: fmtRate(d.downBps),
            up: fmtRate(d.upBps),
            conns: d.connections,
          }))}
        />
      </Card>
      <Card title={t('rt.closedTitle')}>
        <DomainTable
          label={t('rt.closedDomains')}
          closedAt
          rows={closed.map((d) => ({
            host: d.host,
            route: d.route,
            down: fmtBytes(d.downBytes),
            up: fmtBytes(d.upBytes),
            conns: d.conns,
            closed: fmtRelative(d.lastClosedMs),
          }))}
        />
      </Card>
    </>
  );
}

interface HostRow {
  host: string;
  route: string;
  down: string; // a rate for live hosts, bytes for closed ones
  up: string;
  conns: number;
  closed?: string;
}

/** One port's hosts, live or closed; closed ones add when they closed. */
function DomainTable({ label, rows, closedAt = false }: { label: string; rows: HostRow[]; closedAt?: boolean }) {
  return (
    <div className="table-wrap" tabIndex={0} role="region" aria-label={label}>
      <table className="table" aria-label={label}>
        <thead>
          <tr>
            <th>{t('csv.host')}</th>
            <th>{t('csv.route')}</th>
            <th>{t('col.down')}</th>
            <th>{t('col.up')}</th>
            <th>{t('col.conns')}</th>
            {closedAt && <th>{t('rt.closedAt')}</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((d) => (
            <tr key={d.host + d.route}>
              <td className="host" data-raw>
                {d.host}
              </td>
              <td>
                <span className={`route-tag route-${d.route}`}>{routeLabel(d.route)}</span>
              </td>
              <td>{d.down}</td>
              <td>{d.up}</td>
              <td>{fmtNumber(d.conns)}</td>
              {closedAt && <td>{d.closed}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

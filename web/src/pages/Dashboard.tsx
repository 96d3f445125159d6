// Dashboard: live bandwidth, the share of traffic that costs the upstream
// nothing, and the last 24 hours or 7 days.
import { useMemo, useRef, useState } from 'react';
import { call, LiveMsg } from '../api';
import { TimeChart } from '../chart';
import { useFeed } from '../feed';
import { fmtBytes, fmtMbps, fmtNumber, fmtPercent, fmtRate, fmtUptime } from '../format';
import { Card, LoadError, useLoad } from '../ui';
import { t } from '../i18n';
import { Key } from '../messages';

const LIVE_POINTS = 180;

const LIVE_SERIES: { key: Key; color: string }[] = [
  { key: 'col.down', color: '#4ea1ff' },
  { key: 'col.up', color: '#b084ff' },
  { key: 'dash.savedSeries', color: '#3ecf8e' },
  { key: 'dash.paidSeries', color: '#ff9f43' },
];
const BW_SERIES: { key: Key; color: string }[] = [
  { key: 'col.down', color: '#4ea1ff' },
  { key: 'col.up', color: '#b084ff' },
];

export function feedState(feed: string): string {
  return feed === 'open' ? t('feed.open') : feed === 'connecting' ? t('feed.connecting') : t('feed.lost');
}

function markFirstChart() {
  if (performance.getEntriesByName('ql-first-chart').length === 0) performance.mark('ql-first-chart');
}

export default function Dashboard() {
  const ov = useLoad(() => call('GET /api/overview'), [], 5000);
  const [range, setRange] = useState<'24h' | '7d'>('24h');
  const bw = useLoad(() => call('GET /api/stats/bw', { query: { range } }), [range]);
  const sum = useLoad(() => call('GET /api/stats/summary', { query: { range } }), [range]);
  const mode = useLoad(() => call('GET /api/inbound/mode'));

  const [live, setLive] = useState<LiveMsg | null>(null);
  const series = useRef<{ xs: number[]; ys: number[][] }>({ xs: [], ys: [[], [], [], []] });
  const [liveData, setLiveData] = useState(series.current);
  const feed = useFeed('GET /api/ws/live', undefined, (m) => {
    const s = series.current;
    const xs = [...s.xs, Date.now() / 1000].slice(-LIVE_POINTS);
    const vals = [m.totalDownBps, m.totalUpBps, m.bypassBps, m.upstreamBps];
    const ys = s.ys.map((a, i) => [...a, vals[i] ?? 0].slice(-LIVE_POINTS));
    series.current = { xs, ys };
    setLiveData(series.current);
    setLive(m);
  });

  const liveSeries = useMemo(() => LIVE_SERIES.map((x) => ({ label: t(x.key), color: x.color })), []);
  const bwSeries = useMemo(() => BW_SERIES.map((x) => ({ label: t(x.key), color: x.color })), []);
  const bwData = useMemo(() => {
    const pts = bw.data ?? [];
    return { xs: pts.map((p) => p.ts / 1000), ys: [pts.map((p) => p.down), pts.map((p) => p.up)] };
  }, [bw.data]);

  const o = ov.data;
  const ratio = live ? live.savedRatio : o?.savedBypassRatio;
  return (
    <div className="dashboard">
      {ov.error && <LoadError error={ov.error} retry={ov.reload} />}
      {(o?.report.stalled || live?.stalled) && (
        <div className="banner" role="alert">
          {t('dash.stalled')}
          {o?.report.reason ? `: ${o.report.reason}` : ''}.
        </div>
      )}
      <div className="tiles">
        <div className="tile tile-big" data-testid="saved-ratio">
          <div className="tile-label">{t('dash.liveRatio')}</div>
          <div className="tile-value ok">{ratio === undefined ? '—' : fmtPercent(ratio)}</div>
          <div className="meter" aria-hidden="true">
            <div style={{ width: `${Math.min(100, (ratio ?? 0) * 100)}%` }} />
          </div>
          <div className="muted small-text">{t('dash.liveRatioHint')}</div>
        </div>
        <Tile label={t('col.down')} value={o || live ? fmtRate(live?.totalDownBps ?? o!.totalDownBps) : '—'} sub={live ? fmtMbps(live.totalDownBps) : undefined} />
        <Tile label={t('col.up')} value={o || live ? fmtRate(live?.totalUpBps ?? o!.totalUpBps) : '—'} sub={live ? fmtMbps(live.totalUpBps) : undefined} />
        <Tile label={t('col.conns')} value={o || live ? fmtNumber(live?.totalConnections ?? o!.totalConnections) : '—'} />
        <Tile label={t('dash.activePorts')} value={o ? `${fmtNumber(o.system.activePorts)} / ${fmtNumber(o.system.totalPorts)}` : '—'} />
        <Tile label={t('dash.onlineUpstreams')} value={o ? onlineFigure(o.system) : '—'} />
        <Tile label={t('dash.rejected')} value={o ? fmtNumber(live?.rejectTotal ?? o.rejectConnections) : '—'} />
        <Tile label={t('dash.uptime')} value={o ? fmtUptime(o.system.uptimeSec) : '—'} />
        <Tile label={t('dash.fds')} value={o ? `${fmtNumber(o.system.fdInUse)} / ${fmtNumber(o.system.fdLimit)}` : '—'} />
      </div>

      <Card title={t('dash.liveTitle')} actions={<span className={`pill feed-${feed}`}>{feedState(feed)}</span>}>
        <TimeChart label={t('dash.liveChart')} xs={liveData.xs} ys={liveData.ys} series={liveSeries} live windowSec={LIVE_POINTS} onDrawn={liveData.xs.length ? markFirstChart : undefined} />
      </Card>

      <Card
        title={range === '7d' ? t('dash.last7d') : t('dash.last24h')}
        actions={
          <div className="switch" role="group" aria-label={t('range.label')}>
            {(['24h', '7d'] as const).map((r) => (
              <button key={r} type="button" aria-pressed={range === r} className={range === r ? 'on' : ''} onClick={() => setRange(r)}>
                {r === '7d' ? t('range.7d') : t('range.24h')}
              </button>
            ))}
          </div>
        }
      >
        {sum.error ? (
          <LoadError error={sum.error} retry={sum.reload} />
        ) : sum.data ? (
          <>
          {sum.data.lostReports > 0 && (
            <div className="banner" role="alert" data-testid="accounting-lost">
              {t('dash.accountingLost', { n: fmtNumber(sum.data.lostReports), bytes: fmtBytes(sum.data.lostBytes) })}
            </div>
          )}
          <div className="tiles">
            <Tile label={t('dash.savedBytes')} value={fmtBytes(sum.data.savedBytes)} cls="ok" />
            <Tile label={t('dash.paidSeries')} value={fmtBytes(sum.data.upstreamBytes)} cls="warn" />
            <Tile label={t('dash.total')} value={fmtBytes(sum.data.totalBytes)} />
            <Tile
              label={range === '7d' ? t('dash.rangeRatio7d') : t('dash.rangeRatio24h')}
              value={fmtPercent(sum.data.savedRatio)}
              sub={t('dash.rangeRatioHint')}
              cls="ok"
            />
          </div>
          </>
        ) : null}
        {bw.error ? (
          <LoadError error={bw.error} retry={bw.reload} />
        ) : (
          <TimeChart label={t('dash.minuteChart')} xs={bwData.xs} ys={bwData.ys} series={bwSeries} windowSec={range === '7d' ? 7 * 86400 : 86400} onDrawn={bwData.xs.length ? markFirstChart : undefined} />
        )}
      </Card>
      {mode.data?.active === 'native' && <FirewallCard />}
    </div>
  );
}

function Tile({ label, value, sub, cls }: { label: string; value: string; sub?: string; cls?: string }) {
  return (
    <div className="tile">
      <div className="tile-label">{label}</div>
      <div className={`tile-value ${cls ?? ''}`}>{value}</div>
      {sub && <div className="muted small-text">{sub}</div>}
    </div>
  );
}

function FirewallCard() {
  const fw = useLoad(() => call('GET /api/firewall/status'), [], 20000);
  return (
    <Card title={t('fw.title')}>
      {fw.error && <LoadError error={fw.error} retry={fw.reload} />}
      {fw.data && (
        <dl className="kv">
          <dt>{t('col.status')}</dt>
          <dd className={fw.data.healthy ? 'ok' : 'bad'}>{fw.data.healthy ? t('fw.healthy') : t('fw.unhealthy')}</dd>
          <dt>{t('ports.enabled')}</dt>
          <dd>{fw.data.enabled ? t('common.yes') : t('common.no')}</dd>
          <dt>{t('fw.managedPorts')}</dt>
          <dd>{fmtNumber((fw.data.managedPorts ?? []).length)}</dd>
          <dt>{t('fw.whitelistSize')}</dt>
          <dd>{fmtNumber(fw.data.whitelistSize)}</dd>
          {fw.data.lastError && (
            <>
              <dt>{t('fw.lastError')}</dt>
              <dd className="bad">{fw.data.lastError}</dd>
            </>
          )}
          {fw.data.lastDrift && (
            <>
              <dt>{t('fw.lastDrift')}</dt>
              <dd>{fw.data.lastDrift}</dd>
            </>
          )}
          {(fw.data.warnings ?? []).map((w) => (
            <dd key={w} className="warn">
              {w}
            </dd>
          ))}
        </dl>
      )}
    </Card>
  );
}

/**
 * The upstreams online out of all; while the first background checks are
 * still out, "checking" rather than a count that reads as "all down".
 */
export function onlineFigure(s: { onlineUpstreams: number; totalUpstreams: number; checkingUpstreams?: number }): string {
  const checking = s.checkingUpstreams ?? 0;
  if (checking > 0 && s.onlineUpstreams === 0) return t('dash.checking');
  const figure = `${fmtNumber(s.onlineUpstreams)} / ${fmtNumber(s.totalUpstreams)}`;
  return checking > 0 ? `${figure} (${t('dash.checkingN', { n: fmtNumber(checking) })})` : figure;
}

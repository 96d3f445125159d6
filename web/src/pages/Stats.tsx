// Bandwidth statistics: per-route series and totals, and the domain report
// with filters, CSV export and reset.
import { useMemo, useState } from 'react';
import { call, RouteTotals, StatsSummary } from '../api';
import { TimeChart } from '../chart';
import {
  bypassShare,
  domainMatch,
  domainsCSV,
  domainsCSVName,
  fmtBytes,
  fmtNumber,
  fmtPercent,
  fmtRelative,
  routeLabel,
} from '../format';
import { Card, downloadText, LoadError, useLoad, useToast, VirtualRows } from '../ui';
import { PauseIcon, PlayIcon } from '../icons';
import { t } from '../i18n';
import { Key } from '../messages';

const CLASSES = ['direct', 'resource', 'upstream', 'reject', 'unknown', 'unattributed'] as const;
const COLORS: Record<string, string> = {
  direct: '#3ecf8e',
  resource: '#4ea1ff',
  upstream: '#ff9f43',
  reject: '#ff5d5d',
  unknown: '#8892a6',
  unattributed: '#c9a0ff',
};

const DOMAIN_RANGES = ['1m', '10m', '1h', '24h', 'cumulative'] as const;

export default function Stats() {
  const [range, setRange] = useState<'1h' | '24h' | '7d'>('24h');
  const series = useLoad(
    () => call('GET /api/stats/route-series', { query: { range } }),
    [range],
  );
  // The summary has no one-hour range: it shows the day then.
  const sumRange = range === '7d' ? '7d' : '24h';
  const sum = useLoad(() => call('GET /api/stats/summary', { query: { range: sumRange } }), [sumRange]);
  const seriesLabels = useMemo(() => CLASSES.map((c) => ({ label: routeLabel(c), color: COLORS[c] })), []);
  const data = useMemo(() => {
    const pts = series.data ?? [];
    return { xs: pts.map((p) => p.ts / 1000), ys: CLASSES.map((c) => pts.map((p) => p[c])) };
  }, [series.data]);

  return (
    <>
      <Card
        title={t('stats.byRoute')}
        actions={
          <div className="switch" role="group" aria-label={t('range.label')}>
            {(['1h', '24h', '7d'] as const).map((r) => (
              <button key={r} type="button" aria-pressed={range === r} className={range === r ? 'on' : ''} onClick={() => setRange(r)}>
                {t(`range.${r}` as Key)}
              </button>
            ))}
          </div>
        }
      >
        {series.error ? (
          <LoadError error={series.error} retry={series.reload} />
        ) : (
          <TimeChart
            label={t('stats.stackChart')}
            xs={data.xs}
            ys={data.ys}
            series={seriesLabels}
            windowSec={range === '1h' ? 3600 : range === '7d' ? 7 * 86400 : 86400}
            stacked
            height={260}
          />
        )}
        {sum.error ? <LoadError error={sum.error} retry={sum.reload} /> : sum.data && <RouteTable totals={sum.data.routes} summary={sum.data} />}
      </Card>
      <DomainStats />
    </>
  );
}

function RouteTable({ totals, summary }: { totals: RouteTotals; summary: StatsSummary }) {
  return (
    <div className="table-wrap" tabIndex={0} role="region" aria-label={t('stats.totalsByRoute')}>
      <table className="table" aria-label={t('stats.totalsByRoute')}>
        <thead>
          <tr>
            <th>{t('csv.route')}</th>
            <th>{t('col.down')}</th>
            <th>{t('col.up')}</th>
            <th>{t('dash.total')}</th>
          </tr>
        </thead>
        <tbody>
          {CLASSES.map((c) => (
            <tr key={c}>
              <td>
                <i className={`sw route-${c}`} /> {routeLabel(c)}
              </td>
              <td>{fmtBytes(totals[c].down)}</td>
              <td>{fmtBytes(totals[c].up)}</td>
              <td>{fmtBytes(totals[c].up + totals[c].down)}</td>
            </tr>
          ))}
          <tr>
            <th scope="row">{t('stats.saved')}</th>
            <td colSpan={3}>
              {fmtBytes(summary.savedBytes)} / {fmtBytes(summary.totalBytes)} · {fmtPercent(summary.savedRatio)}
            </td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}

function DomainStats() {
  const [range, setRange] = useState<'1m' | '10m' | '1h' | '24h' | 'cumulative'>('cumulative');
  const [paused, setPaused] = useState(false);
  const [route, setRoute] = useState('');
  const [text, setText] = useState('');
  const toast = useToast();
  const rep = useLoad(
    () => call('GET /api/stats/domains', { query: { range: range === 'cumulative' ? undefined : range } }),
    [range],
    5000,
    paused,
  );
  const rows = useMemo(() => {
    const t = text.trim().toLowerCase();
    return (rep.data?.domains ?? []).filter(
      (d) =>
        (!route || d.route === route) &&
        (!t || d.host.toLowerCase().includes(t) || d.rulePayload.toLowerCase().includes(t)),
    );
  }, [rep.data, route, text]);
  const share = useMemo(() => {
    const t = { direct: 0, resource: 0, upstream: 0 };
    for (const d of rows) if (d.route in t) t[d.route as keyof typeof t] += d.upBytes + d.downBytes;
    return bypassShare(t);
  }, [rows]);

  const exportCSV = () => downloadText(domainsCSVName(range), domainsCSV(rows), 'text/csv;charset=utf-8');
  const reset = async () => {
    if (!window.confirm(t('stats.resetConfirm'))) return;
    try {
      await call('POST /api/stats/domains/reset');
      toast.ok(t('stats.resetDone'));
      rep.reload();
    } catch (e) {
      toast.err(e);
    }
  };

  return (
    <Card
      title={t('stats.byDomain')}
      actions={
        <>
          <button type="button" className="small icon-button" onClick={() => setPaused(!paused)} aria-pressed={paused}>
            {paused ? <PlayIcon /> : <PauseIcon />}
            {paused ? t('stats.resume') : t('stats.pause')}
          </button>
          <button type="button" className="small" onClick={exportCSV} disabled={!rep.data}>
            {t('stats.exportCSV')}
          </button>
          <button type="button" className="small danger" onClick={reset}>
            {t('stats.reset')}
          </button>
        </>
      }
    >
      <div className="filters">
        <div className="switch" role="group" aria-label={t('stats.domainRange')}>
          {DOMAIN_RANGES.map((k) => (
            <button key={k} type="button" aria-pressed={range === k} className={range === k ? 'on' : ''} onClick={() => setRange(k)}>
              {t(`range.${k}` as Key)}
            </button>
          ))}
        </div>
        <select aria-label={t('stats.filterRoute')} value={route} onChange={(e) => setRoute(e.target.value)}>
          <option value="">{t('stats.allRoutes')}</option>
          {CLASSES.map((c) => (
            <option key={c} value={c}>
              {routeLabel(c)}
            </option>
          ))}
        </select>
        <input aria-label={t('stats.search')} placeholder={t('stats.searchPlaceholder')} value={text} onChange={(e) => setText(e.target.value)} />
        <span className="muted">{t('stats.domainCount', { n: fmtNumber(rows.length), share: fmtPercent(share) })}</span>
      </div>
      {rep.error && <LoadError error={rep.error} retry={rep.reload} />}
      <VirtualRows
        label={t('csv.host')}
        rows={rows}
        rowHeight={32}
        height={520}
        rowKey={(d) => d.host + '|' + d.route}
        header={
          <tr>
            <th>{t('csv.host')}</th>
            <th>{t('csv.match')}</th>
            <th>{t('col.down')}</th>
            <th>{t('col.up')}</th>
            <th>{t('csv.route')}</th>
            <th>{t('csv.lastSeen')}</th>
          </tr>
        }
        render={(d) => (
          <>
            <td className="host" data-raw>
              {d.host}
            </td>
            <td className="muted">{domainMatch(d)}</td>
            <td>{fmtBytes(d.downBytes)}</td>
            <td>{fmtBytes(d.upBytes)}</td>
            <td>
              <span className={`route-tag route-${d.route}`}>{routeLabel(d.route)}</span>
            </td>
            <td>{d.lastSeenMs > 0 ? fmtRelative(d.lastSeenMs) : ''}</td>
          </>
        )}
      />
    </Card>
  );
}

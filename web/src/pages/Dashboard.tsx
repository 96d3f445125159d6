// Dashboard: live bandwidth, the share of traffic that costs the upstream
// nothing, and the last 24 hours or 7 days.
import { useMemo, useRef, useState } from 'react';
import { api, LiveMsg, Overview, StatsSummary } from '../api';
import { TimeChart } from '../chart';
import { useFeed } from '../feed';
import { fmtBytes, fmtMbps, fmtNumber, fmtPercent, fmtRate, fmtUptime } from '../format';
import { Card, LoadError, useLoad } from '../ui';

const LIVE_POINTS = 180;

const LIVE_SERIES = [
  { label: 'Tải xuống', color: '#4ea1ff' },
  { label: 'Tải lên', color: '#b084ff' },
  { label: 'Tiết kiệm (trực tiếp + pool)', color: '#3ecf8e' },
  { label: 'Qua upstream (trả phí)', color: '#ff9f43' },
];
const BW_SERIES = [
  { label: 'Tải xuống', color: '#4ea1ff' },
  { label: 'Tải lên', color: '#b084ff' },
];

function markFirstChart() {
  if (performance.getEntriesByName('ql-first-chart').length === 0) performance.mark('ql-first-chart');
}

export default function Dashboard() {
  const ov = useLoad(() => api.get<Overview>('/api/overview'), [], 5000);
  const [range, setRange] = useState<'24h' | '7d'>('24h');
  const q = range === '7d' ? '?range=7d' : '';
  const bw = useLoad(() => api.get<{ ts: number; up: number; down: number }[]>(`/api/stats/bw${q}`), [q]);
  const sum = useLoad(() => api.get<StatsSummary>(`/api/stats/summary${q}`), [q]);
  const mode = useLoad(() => api.get<{ active: string }>('/api/inbound/mode'));

  const [live, setLive] = useState<LiveMsg | null>(null);
  const series = useRef<{ xs: number[]; ys: number[][] }>({ xs: [], ys: [[], [], [], []] });
  const [liveData, setLiveData] = useState(series.current);
  const feed = useFeed<LiveMsg>('/api/ws/live', (m) => {
    const s = series.current;
    const xs = [...s.xs, Date.now() / 1000].slice(-LIVE_POINTS);
    const vals = [m.totalDownBps, m.totalUpBps, m.bypassBps, m.upstreamBps];
    const ys = s.ys.map((a, i) => [...a, vals[i] ?? 0].slice(-LIVE_POINTS));
    series.current = { xs, ys };
    setLiveData(series.current);
    setLive(m);
  });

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
          Số liệu từ mihomo đang bị đình trệ{o?.report.reason ? `: ${o.report.reason}` : ''}.
        </div>
      )}
      <div className="tiles">
        <div className="tile tile-big" data-testid="saved-ratio">
          <div className="tile-label">Tỷ lệ tiết kiệm — lúc này</div>
          <div className="muted small-text" data-testid="saved-ratio-note">
            Ngay lúc này: byte đi thẳng hoặc qua resource trên tổng byte có tuyến, trong 10 giây gần nhất
          </div>
          <div className="tile-value ok">{ratio === undefined ? '—' : fmtPercent(ratio)}</div>
          <div className="meter" aria-hidden="true">
            <div style={{ width: `${Math.min(100, (ratio ?? 0) * 100)}%` }} />
          </div>
        </div>
        <Tile label="Tải xuống" value={o || live ? fmtRate(live?.totalDownBps ?? o!.totalDownBps) : '—'} sub={live ? fmtMbps(live.totalDownBps) : undefined} />
        <Tile label="Tải lên" value={o || live ? fmtRate(live?.totalUpBps ?? o!.totalUpBps) : '—'} sub={live ? fmtMbps(live.totalUpBps) : undefined} />
        <Tile label="Kết nối" value={o || live ? fmtNumber(live?.totalConnections ?? o!.totalConnections) : '—'} />
        <Tile label="Cổng hoạt động" value={o ? `${fmtNumber(o.system.activePorts)} / ${fmtNumber(o.system.totalPorts)}` : '—'} />
        <Tile label="Upstream online" value={o ? `${fmtNumber(o.system.onlineUpstreams)} / ${fmtNumber(o.system.totalUpstreams)}` : '—'} />
        <Tile label="Kết nối bị chặn" value={o ? fmtNumber(live?.rejectTotal ?? o.rejectConnections) : '—'} />
        <Tile label="Thời gian chạy mihomo" value={o ? fmtUptime(o.system.uptimeSec) : '—'} />
        <Tile label="File descriptor" value={o ? `${fmtNumber(o.system.fdInUse)} / ${fmtNumber(o.system.fdLimit)}` : '—'} />
      </div>

      <Card title="Băng thông trực tiếp" actions={<span className={`pill feed-${feed}`}>{feed === 'open' ? 'đang nhận' : feed === 'connecting' ? 'đang kết nối…' : 'mất kết nối — đang thử lại'}</span>}>
        <TimeChart label="Biểu đồ băng thông trực tiếp" xs={liveData.xs} ys={liveData.ys} series={LIVE_SERIES} onDrawn={liveData.xs.length ? markFirstChart : undefined} />
      </Card>

      <Card
        title={range === '7d' ? '7 ngày qua' : '24 giờ qua'}
        actions={
          <div className="switch" role="group" aria-label="Khoảng thời gian">
            {(['24h', '7d'] as const).map((r) => (
              <button key={r} type="button" aria-pressed={range === r} className={range === r ? 'on' : ''} onClick={() => setRange(r)}>
                {r === '7d' ? '7 ngày' : '24 giờ'}
              </button>
            ))}
          </div>
        }
      >
        {sum.error ? (
          <LoadError error={sum.error} retry={sum.reload} />
        ) : sum.data ? (
          <div className="tiles">
            <Tile label="Đã tiết kiệm" value={fmtBytes(sum.data.savedBytes)} cls="ok" />
            <Tile label="Qua upstream (trả phí)" value={fmtBytes(sum.data.upstreamBytes)} cls="warn" />
            <Tile label="Tổng" value={fmtBytes(sum.data.totalBytes)} />
            <Tile
              label={`Tỷ lệ tiết kiệm — ${range === '7d' ? '7 ngày' : '24 giờ'}`}
              value={fmtPercent(sum.data.savedRatio)}
              cls="ok"
              sub={`Trong ${range === '7d' ? '7 ngày' : '24 giờ'} qua: byte đi thẳng hoặc qua resource trên tổng byte có tuyến`}
            />
          </div>
        ) : null}
        {bw.error ? (
          <LoadError error={bw.error} retry={bw.reload} />
        ) : (
          <TimeChart label="Biểu đồ băng thông theo phút" xs={bwData.xs} ys={bwData.ys} series={BW_SERIES} onDrawn={bwData.xs.length ? markFirstChart : undefined} />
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

interface FirewallStatus {
  mode: string;
  enabled: boolean;
  managedPorts: number[] | null;
  whitelistSize: number;
  healthy: boolean;
  lastError?: string;
  lastDrift?: string;
  warnings?: string[];
  checkedAtMs: number;
}

function FirewallCard() {
  const fw = useLoad(() => api.get<FirewallStatus>('/api/firewall/status'), [], 20000);
  return (
    <Card title="Tường lửa (nftables)">
      {fw.error && <LoadError error={fw.error} retry={fw.reload} />}
      {fw.data && (
        <dl className="kv">
          <dt>Trạng thái</dt>
          <dd className={fw.data.healthy ? 'ok' : 'bad'}>{fw.data.healthy ? 'ổn định' : 'có lỗi'}</dd>
          <dt>Bật</dt>
          <dd>{fw.data.enabled ? 'có' : 'không'}</dd>
          <dt>Cổng được quản lý</dt>
          <dd>{(fw.data.managedPorts ?? []).length}</dd>
          <dt>Số IP whitelist</dt>
          <dd>{fw.data.whitelistSize}</dd>
          {fw.data.lastError && (
            <>
              <dt>Lỗi gần nhất</dt>
              <dd className="bad">{fw.data.lastError}</dd>
            </>
          )}
          {fw.data.lastDrift && (
            <>
              <dt>Sai lệch gần nhất</dt>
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

// Display helpers shared by every page: byte counts, rates, times, CSV export
// and the feed reconnection delays. Pure functions, unit-tested.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

const numberFmt = new Intl.NumberFormat('vi-VN');

/** Vietnamese digit grouping ("1.234.567"). */
export function fmtNumber(n: number): string {
  return numberFmt.format(n);
}

/** Bytes in powers of 1024, one decimal (none for plain bytes), "0 B" for zero or less. */
export function fmtBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let i = 0;
  let v = n;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return `${Math.round(v)} B`;
  return `${v.toFixed(1)} ${UNITS[i]}`;
}

export function fmtRate(bps: number): string {
  return `${fmtBytes(bps)}/s`;
}

/** Megabits per second from bytes per second. */
export function toMbps(bps: number): number {
  return (bps * 8) / 1_000_000;
}

export function fmtMbps(bps: number): string {
  return `${toMbps(bps).toFixed(2)} Mbps`;
}

export function fmtPercent(ratio: number): string {
  if (!Number.isFinite(ratio)) return '0%';
  return `${(ratio * 100).toFixed(1)}%`;
}

/** "vừa xong", "12 giây trước", ... from a time in ms since the epoch. */
export function fmtRelative(ms: number, now: number = Date.now()): string {
  const s = Math.floor((now - ms) / 1000);
  if (s < 5) return 'vừa xong';
  if (s < 60) return `${s} giây trước`;
  if (s < 3600) return `${Math.floor(s / 60)} phút trước`;
  if (s < 86400) return `${Math.floor(s / 3600)} giờ trước`;
  return `${Math.floor(s / 86400)} ngày trước`;
}

/** Uptime as days and hours, hours and minutes, or minutes. */
export function fmtUptime(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} ngày ${h} giờ`;
  if (h > 0) return `${h} giờ ${m} phút`;
  return `${m} phút`;
}

/** Time left until an RFC 3339 expiry: "còn 5 phút", or "đã hết hạn". */
export function fmtRemaining(expiresAt: string, now: number = Date.now()): string {
  const t = Date.parse(expiresAt);
  if (Number.isNaN(t)) return '';
  const s = Math.floor((t - now) / 1000);
  if (s <= 0) return 'đã hết hạn';
  if (s < 60) return `còn ${s} giây`;
  if (s < 3600) return `còn ${Math.floor(s / 60)} phút`;
  if (s < 86400) return `còn ${Math.floor(s / 3600)} giờ`;
  return `còn ${Math.floor(s / 86400)} ngày`;
}

/** A two-letter country code as its flag; anything else unchanged. */
export function flag(geo: string | undefined): string {
  if (!geo) return '';
  const g = geo.trim().toUpperCase();
  if (!/^[A-Z]{2}$/.test(g)) return geo;
  return String.fromCodePoint(...[...g].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
}

/** Delay before reconnection attempt after n failures since the last open. */
export function reconnectDelay(failures: number): number {
  return Math.min(30_000, 3_000 * 2 ** Math.max(0, failures));
}

export function csvField(v: string): string {
  return `"${v.replace(/"/g, '""')}"`;
}

/** CSV text with a byte-order mark, every field quoted, rows ended by CR LF. */
export function toCSV(rows: string[][]): string {
  return '\uFEFF' + rows.map((r) => r.map(csvField).join(',')).join('\r\n');
}

export const ROUTE_LABELS: Record<string, string> = {
  direct: 'Trực tiếp',
  resource: 'Resource',
  upstream: 'Upstream',
  reject: 'Chặn',
  unknown: 'Không rõ',
  unattributed: 'Chưa rõ tuyến',
};

export function routeLabel(route: string): string {
  return ROUTE_LABELS[route] ?? route;
}

export interface DomainRow {
  host: string;
  upBytes: number;
  downBytes: number;
  route: string;
  rule: string;
  rulePayload: string;
  lastSeenMs: number;
}

export const DOMAIN_CSV_HEADER = [
  'Tên miền',
  'Khớp',
  'Tải xuống (bytes)',
  'Tải lên (bytes)',
  'Quy tắc',
  'Truy cập cuối',
];

export function domainMatch(d: DomainRow): string {
  return [d.rule, d.rulePayload].filter((x) => x).join(':');
}

export function domainsCSV(domains: DomainRow[]): string {
  return toCSV([
    DOMAIN_CSV_HEADER,
    ...domains.map((d) => [
      d.host,
      domainMatch(d),
      String(d.downBytes),
      String(d.upBytes),
      routeLabel(d.route),
      d.lastSeenMs > 0 ? new Date(d.lastSeenMs).toISOString() : '',
    ]),
  ]);
}

export function domainsCSVName(range: string): string {
  return `quenlar-domains-${range}.csv`;
}

/** Share of traffic that cost the upstream nothing: (direct+resource)/(direct+resource+upstream). */
export function bypassShare(t: { direct: number; resource: number; upstream: number }): number {
  const saved = t.direct + t.resource;
  const all = saved + t.upstream;
  return all > 0 ? saved / all : 0;
}

/** A countdown of whole seconds as m:ss (h:mm:ss from an hour on); never negative. */
export function fmtCountdown(sec: number): string {
  const s = Math.max(0, Math.ceil(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

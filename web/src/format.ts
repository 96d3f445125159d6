// Display helpers shared by every page: byte counts, rates, times, CSV export
// and the feed reconnection delays. Pure functions of the panel's language,
// unit-tested. Counts, sizes, rates and shares use one number format: the
// language's digit grouping and decimal sign ("1.234,5" / "1,234.5").
import { label, lang, t } from './i18n';
import type { DomainStat } from './api';

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

const formats = new Map<string, Intl.NumberFormat>();

function numberFormat(decimals: number): Intl.NumberFormat {
  const key = `${lang()}/${decimals}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(lang() === 'en' ? 'en-US' : 'vi-VN', {
      minimumFractionDigits: decimals,
      maximumFractionDigits: decimals,
    });
    formats.set(key, f);
  }
  return f;
}

/** A count with the language's digit grouping ("1.234.567" / "1,234,567"). */
export function fmtNumber(n: number): string {
  return numberFormat(0).format(n);
}

/** A number with a fixed count of decimals, grouped the same way. */
export function fmtDecimal(n: number, decimals: number): string {
  return numberFormat(decimals).format(n);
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
  return `${fmtDecimal(v, 1)} ${UNITS[i]}`;
}

export function fmtRate(bps: number): string {
  return `${fmtBytes(bps)}/s`;
}

/** Megabits per second from bytes per second. */
export function toMbps(bps: number): number {
  return (bps * 8) / 1_000_000;
}

export function fmtMbps(bps: number): string {
  return `${fmtDecimal(toMbps(bps), 2)} Mbps`;
}

export function fmtPercent(ratio: number): string {
  if (!Number.isFinite(ratio)) return `${fmtDecimal(0, 1)}%`;
  return `${fmtDecimal(ratio * 100, 1)}%`;
}

/** "vừa xong", "12 giây trước", ... from a time in ms since the epoch. */
export function fmtRelative(ms: number, now: number = Date.now()): string {
  const s = Math.floor((now - ms) / 1000);
  if (s < 5) return t('time.justNow');
  if (s < 60) return t('time.secAgo', { n: s });
  if (s < 3600) return t('time.minAgo', { n: Math.floor(s / 60) });
  if (s < 86400) return t('time.hourAgo', { n: Math.floor(s / 3600) });
  return t('time.dayAgo', { n: fmtNumber(Math.floor(s / 86400)) });
}

/** Uptime as days and hours, hours and minutes, or minutes. */
export function fmtUptime(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return t('time.daysHours', { d: fmtNumber(d), h });
  if (h > 0) return t('time.hoursMinutes', { h, m });
  return t('time.minutes', { m });
}

/** Time left until an RFC 3339 expiry: "còn 5 phút", or "đã hết hạn". */
export function fmtRemaining(expiresAt: string, now: number = Date.now()): string {
  const at = Date.parse(expiresAt);
  if (Number.isNaN(at)) return '';
  const s = Math.floor((at - now) / 1000);
  if (s <= 0) return t('time.expired');
  if (s < 60) return t('time.secLeft', { n: s });
  if (s < 3600) return t('time.minLeft', { n: Math.floor(s / 60) });
  if (s < 86400) return t('time.hourLeft', { n: Math.floor(s / 3600) });
  return t('time.dayLeft', { n: fmtNumber(Math.floor(s / 86400)) });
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

export function routeLabel(route: string): string {
  return label('route', route);
}

/** One host of the domain report. */
export type DomainRow = DomainStat;

export function domainCSVHeader(): string[] {
  return [t('csv.host'), t('csv.match'), t('csv.down'), t('csv.up'), t('csv.route'), t('csv.lastSeen')];
}

/**
 * What matched a host, in the panel's words: the core reports only the
 * top-level rule, a port's own list ("SubRules" with "(IN-USER,port-20000)"
 * or "(IN-NAME,port-20000)"), the list that ports with the same rules share
 * ("SubRules" with "(RULE-SET,ports-<hash>)") or the final catch-all ("Match").
 */
export function domainMatch(d: Pick<DomainRow, 'rule' | 'rulePayload'>): string {
  if (!d.rule) return d.rulePayload;
  if (d.rule === 'Match') return t('match.final');
  if (d.rule === 'SubRules') {
    const m = /^\(IN-(?:USER|NAME),port-(\d+)\)$/.exec(d.rulePayload);
    if (m) return t('match.portRules', { port: m[1] });
    if (/^\(RULE-SET,ports-[0-9a-f]+\)$/.test(d.rulePayload)) return t('match.sharedPortRules');
  }
  return [d.rule, d.rulePayload].filter((x) => x).join(':');
}

export function domainsCSV(domains: DomainRow[]): string {
  return toCSV([
    domainCSVHeader(),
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

/** A time (seconds since the epoch) as a 24-hour clock in the panel's language, with seconds and the date on request. */
export function fmtClock(sec: number, opts: { seconds?: boolean; date?: boolean } = {}): string {
  const d = new Date(Math.round(sec) * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  let s = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (opts.seconds) s += `:${two(d.getSeconds())}`;
  if (opts.date) s = `${two(d.getDate())}/${two(d.getMonth() + 1)} ${s}`;
  return s;
}

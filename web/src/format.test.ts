import { beforeEach, describe, expect, it } from 'vitest';
import {
  bypassShare,
  domainsCSV,
  domainsCSVName,
  flag,
  domainMatch,
  fmtBytes,
  fmtClock,
  fmtCountdown,
  fmtMbps,
  fmtNumber,
  fmtPercent,
  fmtRate,
  fmtRelative,
  fmtRemaining,
  fmtUptime,
  reconnectDelay,
  toCSV,
} from './format';
import { parseBackup, passwordError } from './pages/Settings';
import { onlineFigure } from './pages/Dashboard';
import { autoBypassError } from './pages/AutoBypass';
import { portNumberError } from './pages/Ports';
import { saveSummary } from './pages/Basic';
import { lockEnd } from './pages/Login';
import { ApiError } from './api';
import { applyLanguage, Lang } from './i18n';

// Vietnamese unless a case says otherwise.
beforeEach(() => applyLanguage('vi'));
const inLang = <T,>(l: Lang, f: () => T): T => {
  applyLanguage(l);
  try {
    return f();
  } finally {
    applyLanguage('vi');
  }
};

describe('byte counts and rates', () => {
  // One number format per language, for sizes and counts alike.
  it.each([
    [0, '0 B', '0 B'],
    [-5, '0 B', '0 B'],
    [1, '1 B', '1 B'],
    [1023, '1023 B', '1023 B'],
    [1024, '1,0 KB', '1.0 KB'],
    [1536, '1,5 KB', '1.5 KB'],
    [976.6 * 1024, '976,6 KB', '976.6 KB'],
    [1024 ** 2 * 10.25, '10,3 MB', '10.3 MB'],
    [1024 ** 3, '1,0 GB', '1.0 GB'],
    [1024 ** 4 * 2, '2,0 TB', '2.0 TB'],
    [1024 ** 5 * 3, '3,0 PB', '3.0 PB'],
    [1024 ** 6, '1.024,0 PB', '1,024.0 PB'],
    [NaN, '0 B', '0 B'],
  ])('%s bytes read %s / %s', (n, vi, en) => {
    expect(fmtBytes(n)).toBe(vi);
    expect(inLang('en', () => fmtBytes(n))).toBe(en);
  });

  it('rates append /s and megabits are bytes × 8 / 1e6', () => {
    expect(fmtRate(2048)).toBe('2,0 KB/s');
    expect(fmtRate(0)).toBe('0 B/s');
    expect(fmtMbps(1_250_000)).toBe('10,00 Mbps');
    expect(inLang('en', () => [fmtRate(2048), fmtMbps(1_250_000)])).toEqual(['2.0 KB/s', '10.00 Mbps']);
  });

  it('counts and shares use the same separators as sizes', () => {
    expect(fmtNumber(1234567)).toBe('1.234.567');
    expect(fmtPercent(0.125)).toBe('12,5%');
    expect(fmtPercent(NaN)).toBe('0,0%');
    expect(inLang('en', () => [fmtNumber(1234567), fmtPercent(0.125)])).toEqual(['1,234,567', '12.5%']);
  });
});

describe('times', () => {
  const now = 1_700_000_000_000;
  it.each([
    [0, 'vừa xong'],
    [4_999, 'vừa xong'],
    [5_000, '5 giây trước'],
    [59_000, '59 giây trước'],
    [60_000, '1 phút trước'],
    [3_599_000, '59 phút trước'],
    [3_600_000, '1 giờ trước'],
    [86_399_000, '23 giờ trước'],
    [86_400_000 * 3, '3 ngày trước'],
  ])('%s ms ago reads %s', (ago, want) => expect(fmtRelative(now - ago, now)).toBe(want));

  it('reads in English too', () => {
    expect(inLang('en', () => [fmtRelative(now - 3000, now), fmtRelative(now - 120_000, now), fmtUptime(3660)])).toEqual([
      'just now',
      '2 min ago',
      '1 h 1 min',
    ]);
  });

  it('clock ticks are whole seconds on a 24-hour clock, with the date on request', () => {
    const at = new Date(2025, 0, 31, 8, 5, 20, 250).getTime() / 1000;
    expect(fmtClock(at)).toBe('08:05');
    expect(fmtClock(at, { seconds: true })).toBe('08:05:20');
    expect(fmtClock(at + 0.25, { seconds: true })).toBe('08:05:21');
    expect(fmtClock(at, { date: true })).toBe('31/01 08:05');
  });

  it.each([
    [0, '0 phút'],
    [59, '0 phút'],
    [61 * 60, '1 giờ 1 phút'],
    [86400 * 2 + 3600 * 5 + 120, '2 ngày 5 giờ'],
    [45 * 60, '45 phút'],
  ])('uptime %s s reads %s', (s, want) => expect(fmtUptime(s)).toBe(want));

  it('expiry reads as time remaining', () => {
    const iso = (ms: number) => new Date(now + ms).toISOString();
    expect(fmtRemaining(iso(30_000), now)).toBe('còn 30 giây');
    expect(fmtRemaining(iso(5 * 60_000), now)).toBe('còn 5 phút');
    expect(fmtRemaining(iso(2 * 3_600_000), now)).toBe('còn 2 giờ');
    expect(fmtRemaining(iso(3 * 86_400_000), now)).toBe('còn 3 ngày');
    expect(fmtRemaining(iso(-1000), now)).toBe('đã hết hạn');
    expect(fmtRemaining('not a time', now)).toBe('');
  });
});

describe('reconnection delays', () => {
  it('doubles from 3 s and stops at 30 s', () => {
    expect([0, 1, 2, 3, 4, 10].map(reconnectDelay)).toEqual([3000, 6000, 12000, 24000, 30000, 30000]);
  });
});

describe('CSV export', () => {
  it('starts with a BOM, quotes every field, doubles inner quotes, ends rows with CR LF', () => {
    expect(toCSV([['a', 'b"c'], ['', 'x,y\nz']])).toBe('\uFEFF"a","b""c"\r\n"","x,y\nz"');
  });

  it('writes the domain report rows in the documented columns', () => {
    const csv = domainsCSV([
      { host: 'a.example', upBytes: 10, downBytes: 20, route: 'direct', rule: 'DomainSuffix', rulePayload: 'example', lastSeenMs: Date.UTC(2025, 0, 31, 8) },
      { host: 'say "hi"', upBytes: 0, downBytes: 5, route: 'upstream', rule: 'Match', rulePayload: '', lastSeenMs: 0 },
    ]);
    const rows = csv.slice(1).split('\r\n');
    expect(csv.startsWith('\uFEFF')).toBe(true);
    expect(rows[0]).toBe('"Tên miền","Khớp","Tải xuống (bytes)","Tải lên (bytes)","Tuyến","Truy cập cuối"');
    expect(rows[1]).toBe('"a.example","DomainSuffix:example","20","10","Trực tiếp","2025-01-31T08:00:00.000Z"');
    expect(rows[2]).toBe('"say ""hi""","Luật cuối (không khớp luật nào)","5","0","Upstream",""');
    expect(domainsCSVName('10m')).toBe('quenlar-domains-10m.csv');
  });

  it("the match column names the port whose rules matched, in the panel's language", () => {
    const cases: [string, string, string, string][] = [
      ['SubRules', '(IN-USER,port-20000)', 'Luật của cổng 20000', 'Rules of port 20000'],
      ['SubRules', '(IN-NAME,port-8080)', 'Luật của cổng 8080', 'Rules of port 8080'],
      ['SubRules', '(RULE-SET,ports-9e6ce45d96263a0b)', 'Luật riêng của cổng', 'Shared port rules'],
      ['Match', '', 'Luật cuối (không khớp luật nào)', 'Final rule (nothing else matched)'],
      ['SubRules', '(AND,(DOMAIN,x))', 'SubRules:(AND,(DOMAIN,x))', 'SubRules:(AND,(DOMAIN,x))'],
      ['', '', '', ''],
    ];
    for (const [rule, rulePayload, vi, en] of cases) {
      expect(domainMatch({ rule, rulePayload })).toBe(vi);
      expect(inLang('en', () => domainMatch({ rule, rulePayload }))).toBe(en);
    }
  });
});

describe('small rules', () => {
  it('bypass share leaves reject and unknown out', () => {
    expect(bypassShare({ direct: 30, resource: 10, upstream: 60 })).toBeCloseTo(0.4);
    expect(bypassShare({ direct: 0, resource: 0, upstream: 0 })).toBe(0);
  });
  it('flags come from two-letter country codes only', () => {
    expect(flag('vn')).toBe('🇻🇳');
    expect(flag('USA')).toBe('USA');
    expect(flag('')).toBe('');
  });
  it('client-side validation texts', () => {
    expect(portNumberError(1023)).toBe('Số cổng phải từ 1024 đến 65535');
    expect(portNumberError(65536)).toBe('Số cổng phải từ 1024 đến 65535');
    expect(portNumberError(NaN)).toBe('Số cổng phải từ 1024 đến 65535');
    expect(portNumberError(1024)).toBeUndefined();
    expect(passwordError('short', 'short')).toMatch(/ít nhất 8/);
    expect(passwordError('longenough', 'longenougH')).toMatch(/không khớp/);
    expect(passwordError('longenough', 'longenough')).toBeUndefined();
    const ok = { enabled: true, thresholdMbps: 5, windowSec: 5, includeRootWildcard: false, pinTtlHours: 1 };
    expect(autoBypassError(ok)).toBeUndefined();
    expect(autoBypassError({ ...ok, thresholdMbps: 0 })).toBe('Ngưỡng phải lớn hơn 0');
    expect(autoBypassError({ ...ok, windowSec: 4 })).toBe('Cửa sổ tối thiểu 5 giây');
    expect(autoBypassError({ ...ok, pinTtlHours: 0 })).toBe('TTL phải lớn hơn 0');
  });
  it('the online figure never reads as all down while the first checks are out', () => {
    const cases: [{ onlineUpstreams: number; totalUpstreams: number; checkingUpstreams?: number }, string][] = [
      [{ onlineUpstreams: 0, totalUpstreams: 3, checkingUpstreams: 3 }, 'đang kiểm tra…'],
      [{ onlineUpstreams: 1, totalUpstreams: 3, checkingUpstreams: 2 }, '1 / 3 (2 đang kiểm tra)'],
      [{ onlineUpstreams: 0, totalUpstreams: 3, checkingUpstreams: 0 }, '0 / 3'],
      [{ onlineUpstreams: 3, totalUpstreams: 3 }, '3 / 3'],
    ];
    for (const [sys, want] of cases) expect(onlineFigure(sys)).toBe(want);
  });
  it('a restore text that is not a JSON object is refused', () => {
    expect(parseBackup('not json')).toBeUndefined();
    expect(parseBackup('[1]')).toBeUndefined();
    expect(parseBackup('{"kind":"quenlar-backup"}')).toEqual({ kind: 'quenlar-backup' });
  });
  it('a lockout countdown reads m:ss, h:mm:ss from an hour, and stops at zero', () => {
    const cases: [number, string][] = [
      [900, '15:00'],
      [899.2, '15:00'],
      [61, '1:01'],
      [9, '0:09'],
      [0, '0:00'],
      [-3, '0:00'],
      [3725, '1:02:05'],
    ];
    for (const [sec, want] of cases) expect(fmtCountdown(sec)).toBe(want);
  });
  it('a Basic save is summed up by what it created, changed and removed', () => {
    const none = { upstreams: [], ports: [] };
    expect(saveSummary({ created: none, changed: { upstreams: null, ports: null }, removed: none })).toEqual([]);
    expect(saveSummary({})).toEqual([]);
    expect(
      saveSummary({
        created: { upstreams: [{ id: 'u1', name: 'a' }, { id: 'u2', name: '' }], ports: [{ id: 'p1', portNumber: 20000 }] },
        changed: none,
        removed: { upstreams: null, ports: [{ id: 'p2', portNumber: 20001 }] },
      }),
    ).toEqual(['Đã tạo: 2 upstream (a, u2); 1 cổng (20000)', 'Đã xoá: 1 cổng (20001)']);
  });
  it('only a 429 with a wait locks the login form', () => {
    expect(lockEnd(new ApiError('too many attempts, temporarily locked', 429, { retryAfterSec: 900 }), 1000)).toBe(901000);
    expect(lockEnd(new ApiError('a login from this address is already in progress', 429, {}), 1000)).toBeUndefined();
    expect(lockEnd(new ApiError('invalid credentials', 401, { retryAfterSec: 5 }), 1000)).toBeUndefined();
    expect(lockEnd(new Error('x'), 1000)).toBeUndefined();
  });
});

// The port form's plan fields and what they send.
import { describe, expect, it } from 'vitest';
import { expiryText, planOf } from './pages/Ports';

const blank = {
  portNumber: 20000,
  upstreamId: 'up-1',
  profileId: 'prof-1',
  authMode: 'open' as const,
  enabled: true,
  planQuotaMB: NaN,
  planCounts: 'upstream',
  planPeriod: 'none',
  planResetDay: 1,
  planExpires: '',
  planMaxConns: NaN,
  planMaxClients: NaN,
  planAtLimit: 'refuse',
};

describe('port plan form', () => {
  it('sends no plan when nothing is limited, and the limits when something is', () => {
    const cases: [Partial<typeof blank>, unknown][] = [
      [{}, null],
      [{ planQuotaMB: 0, planPeriod: 'monthly' }, null],
      [
        { planQuotaMB: 5, planPeriod: 'monthly', planResetDay: 31 },
        { quotaBytes: 5_000_000, quotaCounts: 'upstream', period: 'monthly', resetDay: 31, expiresAt: '', maxConnections: 0, maxClients: 0, atLimit: 'refuse' },
      ],
      [
        { planMaxConns: 2, planPeriod: 'daily', planResetDay: 9 },
        { quotaBytes: 0, quotaCounts: 'upstream', period: 'daily', resetDay: 0, expiresAt: '', maxConnections: 2, maxClients: 0, atLimit: 'refuse' },
      ],
      [
        { planMaxClients: 1, planExpires: '2030-01-01T00:00:00Z', planAtLimit: 'bypass-only', planCounts: 'all' },
        { quotaBytes: 0, quotaCounts: 'all', period: 'none', resetDay: 0, expiresAt: '2030-01-01T00:00:00Z', maxConnections: 0, maxClients: 1, atLimit: 'bypass-only' },
      ],
    ];
    for (const [change, want] of cases) expect(planOf({ ...blank, ...change }), JSON.stringify(change)).toEqual(want);
  });

  it('reads the expiry as RFC 3339 or a local date', () => {
    expect(expiryText('')).toBe('');
    expect(expiryText('  ')).toBe('');
    expect(expiryText('2030-01-01T07:00:00+07:00')).toBe('2030-01-01T00:00:00Z');
    expect(expiryText('2030-06-15')).toBe(new Date('2030-06-15T00:00:00').toISOString().replace(/\.\d{3}Z$/, 'Z'));
    expect(expiryText('next tuesday')).toBeUndefined();
  });
});

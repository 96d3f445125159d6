// The Basic form's plan fields and the plan a save sends.
import { describe, expect, it } from 'vitest';
import type { PortPlan } from './api';
import { planText, simplePlan } from './pages/Basic';

describe('simple form plan', () => {
  const shared: PortPlan = { quotaBytes: 5_000_000, expiresAt: '2030-01-01T00:00:00Z', maxConnections: 3, period: 'monthly' };

  it('reads the shared plan back into the fields', () => {
    expect(planText(shared)).toEqual({ quota: '5', expires: '2030-01-01T00:00:00Z' });
    expect(planText(undefined)).toEqual({ quota: '', expires: '' });
  });

  it.each([
    ['keeps the other keys', shared, { quota: '10', expires: '2030-01-01T00:00:00Z' }, { ...shared, quotaBytes: 10_000_000 }],
    ['new plan', undefined, { quota: '1.5', expires: '' }, { quotaBytes: 1_500_000, expiresAt: '' }],
    ['both empty clears quota and expiry', undefined, { quota: ' ', expires: '' }, { quotaBytes: 0, expiresAt: '' }],
    ['unreadable expiry', shared, { quota: '1', expires: 'soon' }, undefined],
    ['negative quota', shared, { quota: '-1', expires: '' }, undefined],
    ['not a number', shared, { quota: 'ten', expires: '' }, undefined],
  ])('%s', (_name, base, text, want) => {
    expect(simplePlan(base, text)).toEqual(want);
  });
});

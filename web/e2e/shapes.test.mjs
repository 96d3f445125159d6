// The shapes docs/api.md gives the answers (and the panel's types are
// generated from) against what the real service answers: every key a shape
// requires is there, and the answer has no key the shape lacks.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { eventually, Service } from './harness.mjs';

const ts = readFileSync(new URL('../src/api/types.gen.ts', import.meta.url), 'utf8');

/** Interface name -> its keys (own and inherited), and which of them are required. */
function interfaces(text) {
  const raw = {};
  for (const m of text.matchAll(/^export interface (\w+)(?: extends ([\w, ]+))? \{\n([\s\S]*?)^\}/gm)) {
    const keys = [...m[3].matchAll(/^ {2}(\w+)(\??):/gm)].map((k) => ({ key: k[1], required: !k[2] }));
    raw[m[1]] = { keys, ext: m[2] ? m[2].split(',').map((s) => s.trim()) : [] };
  }
  const flat = (name) => {
    const i = raw[name];
    return i ? [...i.ext.flatMap(flat), ...i.keys] : [];
  };
  return Object.fromEntries(Object.keys(raw).map((n) => [n, flat(n)]));
}

const shapes = interfaces(ts);
// GET routes without an id whose answer is a named record or a list of one.
const routes = [...ts.matchAll(/^ {2}'GET (\/api\/[^'{]+)': \{ res: (\w+)(\[\])? \}/gm)]
  .map((m) => ({ path: m[1], type: m[2], list: !!m[3] }))
  .filter((r) => shapes[r.type]);

// What the test service cannot answer as it would in use: no update server.
const ELSEWHERE = { '/api/update/check': 502 };

let svc;
before(async () => {
  svc = await Service.start();
  // One record of each kind, so that lists have a first element to read.
  const up = await svc.api('POST', '/api/upstreams', { name: 'a', type: 'socks5', host: '127.0.0.1', port: svc.msPort });
  assert.equal(up.status, 200);
  const seeds = [
    ['/api/whitelist', { cidr: '10.1.2.3' }],
    ['/api/resource-proxies', { name: 'r', type: 'http', host: '127.0.0.1', port: 1, group: 'g' }],
    ['/api/autobypass/never', { pattern: 'example.org', kind: 'suffix' }],
  ];
  for (const [p, body] of seeds) assert.equal((await svc.api('POST', p, body)).status, 200, p);
});

after(async () => {
  await svc?.stop();
});

test('the parse of the generated types sees records, inherited keys and optional ones', () => {
  const keys = (n) => shapes[n].map((k) => `${k.key}${k.required ? '' : '?'}`);
  assert.ok(keys('Upstream').includes('host') && keys('Upstream').includes('geo?'));
  assert.ok(keys('InboundModeChange').includes('active') && keys('InboundModeChange').includes('willRestart'));
  assert.ok(routes.length > 12, `${routes.length} routes`);
});

test('every documented answer of a GET route has the documented keys', async () => {
  const bad = [];
  for (const r of routes) {
    const res = await svc.api('GET', r.path);
    if (ELSEWHERE[r.path]) {
      assert.equal(res.status, ELSEWHERE[r.path], r.path);
      continue;
    }
    assert.equal(res.status, 200, `${r.path}: ${res.body ?? ''}`);
    let v = res.json;
    if (r.list) {
      assert.ok(Array.isArray(v), r.path);
      // Auto-bypassed domains appear only under real traffic.
      if (r.path === '/api/autobypass/domains') continue;
      assert.ok(v.length > 0, `${r.path} has no record to read`);
      v = v[0];
    }
    const got = Object.keys(v);
    const keys = shapes[r.type];
    const missing = keys.filter((k) => k.required && !got.includes(k.key)).map((k) => k.key);
    const extra = got.filter((k) => !keys.some((x) => x.key === k));
    if (missing.length || extra.length) bad.push(`${r.path} (${r.type}): missing ${missing} / not documented ${extra}`);
  }
  assert.deepEqual(bad, []);
});

test('the port list answers its rows as documented, with usage for a port with a plan', async () => {
  const ups = (await svc.api('GET', '/api/upstreams')).json;
  const made = await svc.api('POST', '/api/ports', {
    portNumber: 23456, upstreamId: ups[0].id, profileId: 'simple-1', authMode: 'open', enabled: true, plan: { quotaBytes: 1000000 },
  });
  assert.equal(made.status, 200, made.body);
  // The plan's figures appear with the plan keeper's first round.
  const row = await eventually(async () => (await svc.api('GET', '/api/ports')).json.find((p) => p.portNumber === 23456 && p.usage));
  const shape = [...shapes.PortListItem, { key: 'totals', required: true }];
  assert.deepEqual(shape.filter((k) => k.required && !(k.key in row)).map((k) => k.key), []);
  assert.deepEqual(Object.keys(row).filter((k) => !shape.some((x) => x.key === k)), []);
  const usage = shapes.PlanState.map((k) => k.key).sort();
  assert.deepEqual(Object.keys(row.usage).sort(), usage);
  assert.equal((await svc.api('DELETE', `/api/ports/${made.json.id}`)).status, 204);
});

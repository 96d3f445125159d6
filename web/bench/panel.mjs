// Panel figures: production bundle size (gzip), dashboard first load to the
// first chart drawn, and script time per update of the real-time page with
// 1,000 ports. Runs the real service like the browser tests (needs a network
// namespace of its own: the core's ports are fixed). Prints the figures.
//   node bench/panel.mjs            (from web/, after scripts/build)
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { createHash } from 'node:crypto';
import http from 'node:http';
import { launchBrowser, ROOT, Service, sleep } from '../e2e/harness.mjs';

const RUNS = Number(process.env.RUNS || 7);
const UPDATES = Number(process.env.UPDATES || 30);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const max = (a) => Math.max(...a);
const fmt = (n) => n.toFixed(1);

function bundle() {
  const dir = path.join(ROOT, 'web', 'dist', 'assets');
  const out = { js: 0, css: 0, jsRaw: 0, cssRaw: 0 };
  for (const f of readdirSync(dir)) {
    const b = readFileSync(path.join(dir, f));
    const kind = f.endsWith('.js') ? 'js' : f.endsWith('.css') ? 'css' : null;
    if (!kind) continue;
    out[kind] += gzipSync(b, { level: 9 }).length;
    out[`${kind}Raw`] += b.length;
  }
  return out;
}

async function authedPage(context, svc) {
  const cookie = svc.cookie.split('=');
  await context.addCookies([{ name: cookie[0], value: cookie.slice(1).join('='), url: svc.base }]);
  await context.addInitScript(() => {
    localStorage.setItem('ql_authed', '1');
    localStorage.setItem('ql_mode', 'advanced');
  });
  return context.newPage();
}

function livePorts(ids, tick) {
  const perPort = {};
  ids.forEach((id, i) => {
    const v = ((i * 7919 + tick * 104729) % 1000) * 1024;
    perPort[id] = { upBps: v >> 3, downBps: v, upBytes: v * 60, downBytes: v * 480, connections: i % 9, active: v > 0 };
  });
  return { totalUpBps: 1, totalDownBps: 1, totalConnections: ids.length, perPort, savedRatio: 0.5, stalled: false, bypassBps: 0, upstreamBps: 0, rejectConns: 0, rejectTotal: 0 };
}

/** Main-thread CPU time (thread time of top-level tasks) while fn runs, in ms. */
async function mainThreadCPU(cdp, fn) {
  const events = [];
  cdp.on('Tracing.dataCollected', (e) => events.push(...e.value));
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories: 'disabled-by-default-devtools.timeline,devtools.timeline', transferMode: 'ReportEvents' });
  await fn();
  await cdp.send('Tracing.end');
  await done;
  if (process.env.DEBUG_TRACE) {
    const names = events.filter((e) => e.name === 'thread_name').map((e) => `${e.pid}/${e.tid}:${e.args?.name}`);
    const counts = {};
    for (const e of events) counts[e.name] = (counts[e.name] ?? 0) + 1;
    console.error(names.join(' '), JSON.stringify(counts).slice(0, 800));
  }
  // The renderer's main thread that ran the page's script.
  const fc = events.find((e) => e.name === 'FunctionCall');
  const main = fc && { pid: fc.pid, tid: fc.tid };
  let cpu = 0;
  let script = 0;
  for (const e of events) {
    if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== 'X') continue;
    if (e.name === 'RunTask') cpu += e.tdur ?? 0;
    if (e.name === 'FunctionCall' || e.name === 'EventDispatch' || e.name === 'EvaluateScript' || e.name === 'TimerFire') script += e.tdur ?? 0;
  }
  return { cpu: cpu / 1000, script: script / 1000 };
}

/** A bare WebSocket server on loopback that broadcasts text messages. */
async function wsServer() {
  const socks = new Set();
  const server = http.createServer();
  server.on('upgrade', (req, sock) => {
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socks.add(sock);
    sock.on('data', () => {});
    sock.on('close', () => socks.delete(sock));
    sock.on('error', () => socks.delete(sock));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    count: () => socks.size,
    send(text) {
      const body = Buffer.from(text);
      let head;
      if (body.length < 126) head = Buffer.from([0x81, body.length]);
      else if (body.length < 65536) head = Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
      else {
        head = Buffer.alloc(10);
        head[0] = 0x81;
        head[1] = 127;
        head.writeBigUInt64BE(BigInt(body.length), 2);
      }
      for (const s of socks) s.write(Buffer.concat([head, body]));
    },
    close: () => {
      for (const s of socks) s.destroy();
      return new Promise((r) => server.close(r));
    },
  };
}

const svc = await Service.start();
const br = await launchBrowser();
try {
  const b = bundle();
  console.log(`bundle (gzip -9): script ${fmt(b.js / 1024)} KB + style ${fmt(b.css / 1024)} KB = ${fmt((b.js + b.css) / 1024)} KB (raw ${fmt(b.jsRaw / 1024)} KB + ${fmt(b.cssRaw / 1024)} KB)`);

  // Dashboard: time from navigation start to the first chart drawn, and to
  // the first chart drawn with data. Routes this build does not serve yet
  // are answered by the page's test double with a day of minute points.
  const bwMissing = await svc.missing('GET', '/api/stats/bw');
  const liveMissing = await svc.missing('GET', '/api/ws/live');
  const page = await authedPage(br.context, svc);
  if (bwMissing) {
    const now = Date.now();
    const pts = Array.from({ length: 1440 }, (_, i) => ({ ts: now - (1440 - i) * 60000, up: 1000 + i, down: 5000 + 3 * i }));
    await page.route('**/api/stats/bw*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(pts) }));
  }
  const drawn = [];
  const withData = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(`${svc.base}/advance`);
    const t = await page.waitForFunction(
      () => {
        const a = performance.getEntriesByName('ql-chart-drawn')[0];
        const b = performance.getEntriesByName('ql-first-chart')[0];
        return a && b ? [a.startTime, b.startTime] : null;
      },
      null,
      { timeout: 10000 },
    );
    const [a, d] = await t.jsonValue();
    drawn.push(a);
    withData.push(d);
  }
  console.log(
    `dashboard first load -> first chart drawn: median ${fmt(median(drawn))} ms, max ${fmt(max(drawn))} ms; ` +
      `-> first chart with data: median ${fmt(median(withData))} ms, max ${fmt(max(withData))} ms (${RUNS} loads, warm cache after the first${bwMissing ? '; /api/stats/bw answered by a test double, 1,440 points' : ''})`,
  );
  await page.close();

  // Real-time page with 1,000 ports (created through the API) and one live
  // message per second for all of them.
  const up = await svc.api('POST', '/api/upstreams', { name: 'bench', type: 'socks5', host: '127.0.0.1', port: svc.msPort });
  const prof = (await svc.api('GET', '/api/profiles')).json[0].id;
  const bulk = await svc.api('POST', '/api/ports/bulk', { count: 1000, startPort: 30000, upstreamId: up.json.id, profileId: prof, authMode: 'open' });
  if (bulk.status !== 200) throw new Error(`bulk: ${bulk.status} ${bulk.body}`);
  const ids = (await svc.api('GET', '/api/ports')).json.map((p) => p.id);
  const rt = await authedPage(br.context, svc);
  await rt.addInitScript(() => {
    window.__updates = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__updates.push(e.duration))).observe({ entryTypes: ['measure'] });
  });
  let tick = 0;
  // The page's live feed goes to a local server of ours (a real WebSocket,
  // so delivery costs the page what the service's feed would).
  const feed = await wsServer();
  await rt.addInitScript((port) => {
    const Native = window.WebSocket;
    window.WebSocket = function (url, protocols) {
      return new Native(String(url).includes('/api/ws/live') ? `ws://127.0.0.1:${port}/` : url, protocols);
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  }, feed.port);
  const cdp = await br.context.newCDPSession(rt);
  await cdp.send('Performance.enable');
  const scriptSec = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;
  await rt.goto(`${svc.base}/advance/realtime`);
  await rt.getByRole('table', { name: 'Lưu lượng theo cổng' }).waitFor();
  while (feed.count() === 0) await sleep(100);
  for (const mode of ['collapsed (50 busiest)', 'expanded (all 1,000, windowed)']) {
    if (mode.startsWith('expanded')) await rt.getByRole('button', { name: /Hiện tất cả/ }).click();
    await sleep(500);
    await rt.evaluate(() => (window.__updates = []));
    const s0 = await scriptSec();
    const cpu = await mainThreadCPU(cdp, async () => {
      for (let i = 0; i < UPDATES; i++) {
        const msg = JSON.stringify(livePorts(ids, tick++));
        feed.send(msg);
        await sleep(1000);
      }
    });
    const s1 = await scriptSec();
    const u = await rt.evaluate(() => window.__updates);
    console.log(
      `real-time page, 1,000 ports, ${mode}: message-to-commit script time median ${fmt(median(u))} ms, max ${fmt(max(u))} ms over ${u.length} updates; ` +
        `whole-page script time per second ${fmt(((s1 - s0) * 1000) / UPDATES)} ms (CDP ScriptDuration); ` +
        `main-thread CPU (thread time) per update: all tasks ${fmt(cpu.cpu / UPDATES)} ms, of which script entry points ${fmt(cpu.script / UPDATES)} ms`,
    );
  }
  console.log(`load average during the run: ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')} on ${(await import('node:os')).cpus().length} cores`);
  console.log(`conditions: headless chromium ${br.context.browser()?.version() ?? ''}, loopback HTTPS, 2 shared cores; live feed: a local WebSocket server sends one message per second with synthetic rates for all 1,000 ports${liveMissing ? ' (the service has no live feed in this build)' : ''}`);
  await feed.close();
} finally {
  await br.close();
  await svc.stop();
}

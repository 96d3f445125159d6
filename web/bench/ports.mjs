// The ports page with many ports: time from navigation to the first port row
// drawn, the main thread's longest task while the page loads, and frame times
// while the table is scrolled top to bottom. Runs the real service like the
// browser tests (needs a network namespace of its own, e.g. `unshare -n`, and
// enough descriptors for the listeners). Creates the ports through the API's
// bulk form. Prints the figures.
//   node bench/ports.mjs          PORTS=N (default 10000), RUNS=N loads (default 3)
import os from 'node:os';
import { launchBrowser, Service, sleep } from '../e2e/harness.mjs';

const PORTS = Number(process.env.PORTS || 10000);
const RUNS = Number(process.env.RUNS || 3);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const pct = (a, p) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))];
const fmt = (n) => n.toFixed(1);

const svc = await Service.start();
const br = await launchBrowser();
try {
  const up = await svc.api('POST', '/api/upstreams', { name: 'bench', type: 'socks5', host: '127.0.0.1', port: svc.msPort });
  const prof = (await svc.api('GET', '/api/profiles')).json[0].id;
  for (let made = 0; made < PORTS; made += 1000) {
    const count = Math.min(1000, PORTS - made);
    const r = await svc.api('POST', '/api/ports/bulk', { count, startPort: 20000 + made, upstreamId: up.json.id, profileId: prof, authMode: 'open' });
    if (r.status !== 200) throw new Error(`bulk: ${r.status} ${r.body}`);
  }
  const cookie = svc.cookie.split('=');
  await br.context.addCookies([{ name: cookie[0], value: cookie.slice(1).join('='), url: svc.base }]);
  await br.context.addInitScript(() => {
    localStorage.setItem('ql_authed', '1');
    localStorage.setItem('ql_mode', 'advanced');
    window.__long = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__long.push(e.duration))).observe({ type: 'longtask', buffered: true });
  });
  const page = await br.context.newPage();
  page.on('crash', () => console.log('the page crashed'));
  const first = [];
  const longest = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(`${svc.base}/advance/ports`);
    const t = await page.waitForFunction(
      () => {
        const cell = [...document.querySelectorAll('table tbody tr td:first-child')].find((td) => td.textContent === '20000');
        return cell ? performance.now() : null;
      },
      null,
      { timeout: 120000, polling: 'raf' },
    );
    first.push(await t.jsonValue());
    console.log(`  load ${i + 1}: first port row drawn at ${fmt(first[i])} ms`);
    await sleep(1000);
    longest.push(Math.max(0, ...(await page.evaluate(() => window.__long))));
  }
  const rows = await page.evaluate(() => document.querySelectorAll('table tbody tr').length);
  console.log(
    `ports page, ${PORTS} ports: navigation -> first port row drawn median ${fmt(median(first))} ms, max ${fmt(Math.max(...first))} ms ` +
      `(${RUNS} loads); longest main-thread task while loading median ${fmt(median(longest))} ms; table rows in the document: ${rows}`,
  );

  // Scroll the whole page down in steps, one step per frame, and time the frames.
  const frames = await page.evaluate(async () => {
    const out = [];
    const end = document.documentElement.scrollHeight;
    let last = performance.now();
    for (let y = 0; y < end; y += 400) {
      window.scrollTo(0, y);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      out.push(now - last);
      last = now;
      if (out.length >= 600) break;
    }
    return out;
  });
  const mem = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  console.log(
    `scrolling (${frames.length} steps of 400 px, one per frame): frame time median ${fmt(median(frames))} ms, ` +
      `95th ${fmt(pct(frames, 0.95))} ms, max ${fmt(Math.max(...frames))} ms; JS heap ${fmt(mem / 1048576)} MiB`,
  );
  console.log(`load average: ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores; headless chromium ${br.context.browser()?.version() ?? ''}`);
} finally {
  await br.close();
  await svc.stop();
}

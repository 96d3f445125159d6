// Debian's chromium through Playwright (playwright-core from web/), one
// browser for several jobs, each in a context with its own proxy: loads one
// page whose scripts and fetches come from other hosts over HTTP and HTTPS,
// then prints what the page collected, one line each, sorted, after a line
// "== JOB" naming the job.
//
//   node chromium_client.mjs WEB_DIR JOB=PROXY_SERVER,USER|-,PASS|-,PAGE_URL...
import { createRequire } from 'node:module';
import path from 'node:path';

const [webDir, ...jobs] = process.argv.slice(2);
const { chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core');
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

async function run(server, user, pass, pageUrl) {
  const proxy = { server };
  if (user !== '-') Object.assign(proxy, { username: user, password: pass });
  const context = await browser.newContext({ proxy, ignoreHTTPSErrors: true });
  let out = '';
  try {
    const page = await context.newPage();
    const resp = await page.goto(pageUrl, { timeout: 15000 });
    out += `page ${resp.status()}\n`;
    await page.waitForFunction(() => window.done === true, null, { timeout: 15000 });
    const results = await page.evaluate(() => window.results);
    out += [...results].sort().join('');
  } catch (e) {
    out += `error ${String(e.message).split('\n')[0]}\n`;
  } finally {
    await context.close();
  }
  return out;
}

try {
  for (const job of jobs) {
    const eq = job.indexOf('=');
    const out = await run(...job.slice(eq + 1).split(','));
    process.stdout.write(`== ${job.slice(0, eq)}\n${out}`);
  }
} finally {
  await browser.close();
}

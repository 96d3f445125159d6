// Starts the real service for the browser tests: quenlar with the stand-in
// core on loopback ports chosen at run time, a microsocks upstream, a local
// HTTP target, and Debian's chromium driven through playwright-core.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, existsSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '..', '..');
export const BUILD = process.env.QUENLAR_BUILD_DIR || path.join(ROOT, 'build');
export const BIN = path.join(BUILD, 'bin');
export const SHOTS = path.join(BUILD, 'web-screenshots');
export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function eventually(fn, ms = 15000, step = 200) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`condition not met within ${ms} ms${last ? `: ${last.message}` : ''}`);
    await sleep(step);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port }, () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
    c.setTimeout(1000, () => {
      c.destroy();
      resolve(false);
    });
  });
}

/** curl as the proxy client: resolves { code, out }. */
export function curl(args, timeoutMs = 15000) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '--max-time', '10', ...args], { timeout: timeoutMs, maxBuffer: 64 << 20 }, (err, out) =>
      resolve({ code: err ? (err.code ?? 1) : 0, out: out ?? '' }),
    );
  });
}

/**
 * A local HTTP target: "/" answers "target ok"; "/big?size=N&rate=R" answers
 * N bytes, paced by the server at R bytes a second when R is given.
 *
 * The pace must come from the sender: a client-side rate limit (curl
 * --limit-rate) slows only the last hop, while the kernel buffers along a
 * loopback chain of proxies swallow tens of megabytes at once, so the core
 * would see such a download start and finish between two of its once-a-second
 * connection lists, and a connection's bytes count only from its second list.
 */
export async function startTarget() {
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/big')) {
      const q = new URL(req.url, 'http://x').searchParams;
      const size = Number(q.get('size') || 4 << 20);
      const rate = Number(q.get('rate') || 0);
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
      // Paced: a budget of bytes per tick of 100 ms; unpaced: as fast as the
      // socket drains.
      const tickMs = 100;
      const slice = rate > 0 ? Math.max(1, Math.floor((rate * tickMs) / 1000)) : Infinity;
      const chunk = Buffer.alloc(64 << 10, 97);
      let left = size;
      let budget = slice;
      let timer;
      const pump = () => {
        timer = undefined;
        while (left > 0 && budget > 0) {
          const n = Math.min(left, chunk.length, budget);
          left -= n;
          budget -= n;
          if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return res.once('drain', pump);
        }
        if (left === 0) return res.end();
        budget = slice;
        timer = setTimeout(pump, tickMs);
      };
      // A client that goes away (a killed download) stops the pump.
      res.on('close', () => {
        clearTimeout(timer);
        left = 0;
      });
      pump();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('target ok');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

function startProcess(argv, logPath, env = {}) {
  const fd = openSync(logPath, 'w');
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', fd, fd], env: { ...process.env, ...env } });
  return child;
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 15000);
  await done;
  clearTimeout(t);
}

function request(method, url, { body, cookie } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {};
    const payload = body === undefined ? undefined : JSON.stringify(body);
    if (payload !== undefined) {
      headers['Content-Type'] = 'application/json';
      // A sized body, not a chunked one: the panel refuses chunked logins.
      headers['Content-Length'] = Buffer.byteLength(payload);
    }
    if (cookie) headers.Cookie = cookie;
    const req = https.request(url, { method, headers, rejectUnauthorized: false, timeout: 30000 }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data, headers: res.headers }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timeout')));
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

function allowLocalTargets(db) {
  return new Promise((resolve, reject) =>
    execFile(
      'sqlite3',
      ['-cmd', '.timeout 5000', db, `INSERT OR REPLACE INTO settings(key, value) VALUES ('local-access-config', '{"enable":true}')`],
      (err, _out, stderr) => (err ? reject(new Error(`sqlite3: ${stderr || err.message}`)) : resolve()),
    ),
  );
}

/** The service under test, with an API client that keeps its own session. */
export class Service {
  static async start() {
    const s = new Service();
    try {
      await s.#start();
    } catch (e) {
      // Whatever did start must not outlive the failed start (it would keep
      // the test runner waiting).
      await s.stop().catch(() => {});
      throw e;
    }
    return s;
  }

  async #start() {
    for (const b of ['quenlar', 'minicore']) {
      if (!existsSync(path.join(BIN, b))) throw new Error(`${path.join(BIN, b)} is missing: run scripts/build first`);
    }
    if (!existsSync('/usr/bin/microsocks')) throw new Error('microsocks is missing: run scripts/setup');
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'quenlar-web-'));
    // The core's controller and shared inbound on free ports of their own, so
    // the tests never meet another instance on the default ones.
    const coreEnv = {
      QUENLAR_MIHOMO_CONTROLLER: `127.0.0.1:${await freePort()}`,
      QUENLAR_MIHOMO_INBOUND: `127.0.0.1:${await freePort()}`,
    };
    this.panelPort = await freePort();
    this.base = `https://127.0.0.1:${this.panelPort}`;
    this.log = path.join(this.dir, 'quenlar.log');
    this.q = startProcess(
      [
        path.join(BIN, 'quenlar'),
        '-data', path.join(this.dir, 'data'),
        '-panel', `127.0.0.1:${this.panelPort}`,
        '-proxy-host', '127.0.0.1',
        '-mihomo', path.join(BIN, 'minicore'),
      ],
      this.log,
      coreEnv,
    );
    await eventually(async () => (await request('GET', `${this.base}/api/health`)).status === 200, 60000).catch((e) => {
      throw new Error(`quenlar did not come up: ${e.message}\n${this.logText()}`);
    });
    this.password = readFileSync(path.join(this.dir, 'data', 'initial-admin-password.txt'), 'utf8').trim();
    // The targets of these tests live on loopback, which the core refuses to
    // proxy clients unless the operator allows local destinations; the setting
    // is read at the next generation, which the tests' first change causes.
    await allowLocalTargets(path.join(this.dir, 'data', 'quenlar.db'));
    this.msPort = await freePort();
    this.msUser = 'upuser';
    this.msPass = 'uppass';
    this.ms = startProcess(
      ['/usr/bin/microsocks', '-i', '127.0.0.1', '-p', String(this.msPort), '-u', this.msUser, '-P', this.msPass],
      path.join(this.dir, 'microsocks.log'),
    );
    await eventually(() => portOpen(this.msPort), 5000);
    this.target = await startTarget();
    await this.apiLogin(this.password);
  }

  logText() {
    try {
      return readFileSync(this.log, 'utf8');
    } catch {
      return '';
    }
  }

  async apiLogin(password) {
    const r = await request('POST', `${this.base}/api/login`, { body: { username: 'admin', password } });
    if (r.status !== 200) throw new Error(`login: ${r.status} ${r.body}`);
    this.cookie = String(r.headers['set-cookie']).split(';')[0];
  }

  /** One API call with the harness's own session: { status, json }. */
  async api(method, p, body) {
    const r = await request(method, `${this.base}${p}`, { body, cookie: this.cookie });
    let json;
    try {
      json = r.body ? JSON.parse(r.body) : undefined;
    } catch {
      json = undefined;
    }
    return { status: r.status, json, body: r.body };
  }


  async stop() {
    await stopProcess(this.ms);
    await stopProcess(this.q);
    await this.target?.close();
    if (this.dir && !process.env.KEEP_TMP) rmSync(this.dir, { recursive: true, force: true });
  }
}

/** Debian's chromium with a fresh profile; never a downloaded browser. */
export async function launchBrowser() {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'quenlar-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport: { width: 1366, height: 900 },
    locale: 'vi-VN',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true });
}

const AXE = readFileSync(path.join(ROOT, 'web', 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

/** axe-core's serious and critical findings on the page as it stands. */
export async function axeSerious(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ content: AXE });
  const res = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } });
    return {
      passes: r.passes.length,
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) })),
    };
  });
  if (res.passes === 0) throw new Error('axe-core checked nothing on the page');
  return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// The panel in headless Chromium against the real service: login, the Basic
// form, the Advanced pages, the live feed, the domain export, session expiry,
// the password change, accessibility, and a screenshot of every page.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { axeSerious, curl, eventually, freePort, launchBrowser, portOpen, screenshot, Service, sleep } from './harness.mjs';

let svc;
let br;
let page;
const pageErrors = [];
let proxyPort = 0;

before(async () => {
  svc = await Service.start();
  br = await launchBrowser();
  page = await br.context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  await br?.close();
  if (svc && process.exitCode) process.stderr.write(`---- quenlar log ----\n${svc.logText()}\n`);
  await svc?.stop();
});

const url = (p) => `${svc.base}${p}`;
const toast = (kind) => page.getByTestId(`toast-${kind}`).last();

async function login(password) {
  await page.fill('input[name=username]', 'admin');
  await page.fill('input[name=password]', password);
  await page.click('button[type=submit]');
}

test('login: document, required fields, refused password, then the Basic page', async () => {
  await page.goto(url('/advance/no-such-page'));
  await page.waitForURL(url('/login'));
  assert.equal(await page.getAttribute('html', 'lang'), 'vi');
  assert.equal(await page.title(), 'Quenlar — Bảng điều khiển');
  assert.equal(await page.getAttribute('meta[name=color-scheme]', 'content'), 'dark');
  await screenshot(page, 'login');
  assert.deepEqual(await axeSerious(page), []);

  await page.click('button[type=submit]');
  await page.getByText('Nhập đầy đủ tên đăng nhập và mật khẩu.').waitFor();

  // A 401 from the login call itself is the login error, not a redirect.
  await login('wrong-password');
  await page.getByRole('alert').filter({ hasText: 'Sai tên đăng nhập hoặc mật khẩu' }).waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');

  await login(svc.password);
  await page.waitForURL(url('/'));
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_authed')), '1');
});

test('Basic form with a microsocks upstream gives a client line that proxies', async (t) => {
  await page.goto(url('/'));
  await page.fill('textarea[name=inputProxy]', `127.0.0.1:${svc.msPort}:${svc.msUser}:${svc.msPass}`);
  await page.getByLabel('Loại proxy vào').first().selectOption('socks5');
  await page.getByRole('button', { name: 'Lưu cấu hình' }).click();
  await toast('ok').filter({ hasText: 'Đã lưu cấu hình' }).waitFor();
  const out = page.getByTestId('output-proxy');
  const line = await eventually(async () => {
    const text = (await out.textContent()).trim();
    return /^127\.0\.0\.1:\d+/.test(text) ? text.split('\n')[0] : null;
  });
  const [host, port, user, pass] = line.split(':');
  const proxy = user ? `socks5h://${user}:${pass}@${host}:${port}` : `socks5h://${host}:${port}`;
  const target = `http://127.0.0.1:${svc.target.port}/`;
  await eventually(async () => (await curl(['-x', proxy, target])).out === 'target ok', 20000);
  // The save says what it made: the upstream (named by the server) and the port.
  const ups = (await svc.api('GET', '/api/upstreams')).json;
  const made = ups.find((u) => u.port === svc.msPort);
  assert.ok(made, `the save made an upstream: ${JSON.stringify(ups)}`);
  const summary = page.getByTestId('save-summary');
  assert.deepEqual(await summary.getByRole('listitem').allTextContents(), [`Đã tạo: 1 upstream (${made.name}); 1 cổng (${port})`]);
  await screenshot(page, 'basic-saved');
  assert.deepEqual(await axeSerious(page), []);

  // Read back, the upstream line has no password; saved like that it keeps the
  // stored one, so nothing changes and the client line still proxies.
  await page.reload();
  assert.match(await page.getByTestId('basic-scope').textContent(), /simple-1/);
  assert.equal((await page.locator('textarea[name=inputProxy]').inputValue()).trim(), `127.0.0.1:${svc.msPort}:${svc.msUser}:`);
  await page.getByRole('button', { name: 'Lưu cấu hình' }).click();
  await summary.getByText('Không có upstream hay cổng nào bị tạo, sửa hoặc xoá.').waitFor();
  assert.equal((await page.getByTestId('output-proxy').textContent()).trim().split('\n')[0], line);
  assert.equal((await curl(['-x', proxy, target])).out, 'target ok');

  // Limits per port: given to the simple port, read back, then taken off.
  await page.fill('input[name=simplePlanQuota]', '5');
  await page.fill('input[name=simplePlanExpires]', '2030-01-02');
  await page.getByRole('button', { name: 'Lưu cấu hình' }).click();
  await summary.getByText(`Đã sửa: 1 cổng (${port})`).waitFor();
  const planned = (await svc.api('GET', '/api/ports')).json.find((p) => String(p.portNumber) === port);
  assert.equal(planned.plan?.quotaBytes, 5_000_000, JSON.stringify(planned));
  assert.match(planned.plan.expiresAt, /^2030-01-0[12]T/);
  await page.reload();
  assert.equal(await page.locator('input[name=simplePlanQuota]').inputValue(), '5');
  await page.fill('input[name=simplePlanQuota]', '');
  await page.fill('input[name=simplePlanExpires]', '');
  await page.getByRole('button', { name: 'Lưu cấu hình' }).click();
  await summary.getByText(`Đã sửa: 1 cổng (${port})`).waitFor();
  const cleared = (await svc.api('GET', '/api/ports')).json.find((p) => String(p.portNumber) === port);
  assert.equal(cleared.plan, undefined, JSON.stringify(cleared));
});

test('Advanced pages create an upstream and a port that proxies; API text stays text', async () => {
  await page.goto(url('/'));
  await page.getByRole('button', { name: 'Nâng cao' }).click();
  await page.waitForURL(url('/advance'));
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_mode')), 'advanced');

  await page.getByRole('link', { name: /Upstream proxy/ }).click();
  await page.waitForURL(url('/advance/upstreams'));
  await page.getByRole('button', { name: '+ Thêm upstream' }).click();
  const form = page.getByRole('form', { name: 'Thêm upstream' });
  await form.locator('[name=name]').fill('<b>ms</b>');
  await form.locator('[name=type]').selectOption('socks5');
  await form.locator('[name=host]').fill('127.0.0.1');
  await form.locator('[name=port]').fill('70000');
  await form.getByRole('button', { name: 'Lưu' }).click();
  await form.getByText('Cổng phải từ 1 đến 65535').waitFor();
  await form.locator('[name=port]').fill(String(svc.msPort));
  await form.locator('[name=username]').fill(svc.msUser);
  await form.locator('[name=password]').fill(svc.msPass);
  await form.getByRole('button', { name: 'Lưu' }).click();
  await toast('ok').filter({ hasText: 'Đã lưu upstream' }).waitFor();
  const table = page.getByRole('table', { name: 'Upstream proxy' });
  await table.getByText('<b>ms</b>', { exact: true }).waitFor();
  assert.equal(await table.locator('b').count(), 0, 'a name from the API must never become markup');

  await page.getByRole('link', { name: /Cổng proxy/ }).click();
  await page.getByRole('button', { name: '+ Thêm cổng' }).click();
  const pf = page.getByRole('form', { name: 'Thêm cổng' });
  await pf.locator('[name=portNumber]').fill('80');
  await pf.getByRole('button', { name: 'Lưu' }).click();
  await pf.getByText('Số cổng phải từ 1024 đến 65535').waitFor();
  proxyPort = await freePort();
  await pf.locator('[name=portNumber]').fill(String(proxyPort));
  await pf.locator('[name=upstreamId]').selectOption({ label: `<b>ms</b> (127.0.0.1:${svc.msPort})` });
  await pf.locator('[name=authMode]').selectOption('userpass');
  await pf.locator('[name=username]').fill('cli');
  await pf.locator('[name=password]').fill('clipw');
  await pf.getByRole('button', { name: 'Lưu' }).click();
  await toast('ok').filter({ hasText: 'Đã lưu cổng' }).waitFor();
  const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(proxyPort), exact: true }) });
  await row.getByRole('button', { name: 'Kết nối' }).click();
  assert.equal((await page.getByTestId('port-connection').textContent()).trim(), `127.0.0.1:${proxyPort}:cli:clipw`);

  const target = `http://127.0.0.1:${svc.target.port}/`;
  await eventually(async () => (await curl(['-x', `socks5h://cli:clipw@127.0.0.1:${proxyPort}`, target])).out === 'target ok', 20000);
  // A refused save shows the panel's wording of the API's code in a toast.
  await page.getByRole('button', { name: '+ Thêm cổng' }).click();
  const dup = page.getByRole('form', { name: 'Thêm cổng' });
  await dup.locator('[name=portNumber]').fill(String(proxyPort));
  await dup.locator('[name=authMode]').selectOption('open');
  await dup.getByRole('button', { name: 'Lưu' }).click();
  const ups = (await svc.api('GET', '/api/upstreams')).json;
  const profs = (await svc.api('GET', '/api/profiles')).json;
  const refused = await svc.api('POST', '/api/ports', { portNumber: proxyPort, upstreamId: ups[0].id, profileId: profs[0].id, authMode: 'open', enabled: true });
  assert.equal(refused.status, 409, refused.body);
  assert.equal(refused.json.code, 'port_exists');
  await page.getByTestId('toast-err').filter({ hasText: `Cổng ${proxyPort} đã tồn tại` }).first().waitFor();

  // A port whose number another program holds (the upstream's) is saved but
  // cannot listen: its row says why.
  const held = await svc.api('POST', '/api/ports', { portNumber: svc.msPort, upstreamId: ups[0].id, profileId: profs[0].id, authMode: 'open', enabled: true });
  assert.equal(held.status, 200, held.body);
  const why = await eventually(async () => (await svc.api('GET', '/api/ports')).json.find((p) => p.id === held.json.id)?.listenError);
  await page.goto(url('/advance/ports'));
  const heldRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(svc.msPort), exact: true }) });
  assert.equal((await heldRow.getByTestId('listen-error').textContent()).trim(), `⚠ Không mở được cổng: ${why}`);
  const fine = page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(proxyPort), exact: true }) });
  assert.equal(await fine.getByTestId('listen-error').count(), 0, 'a listening port shows no error');
  await screenshot(page, 'ports-listen-error');
  assert.deepEqual(await axeSerious(page), []);
  assert.equal((await svc.api('DELETE', `/api/ports/${held.json.id}`)).status, 204);
  // The open page follows changes made elsewhere, without a reload.
  await heldRow.waitFor({ state: 'detached', timeout: 15000 });

  // Deleting an upstream that ports use says which ports, and takes them along in the same step.
  const mkUp = async (name) => {
    const r = await svc.api('POST', '/api/upstreams', { name, type: 'socks5', host: '127.0.0.1', port: 1 });
    assert.equal(r.status, 200, r.body);
    return r.json;
  };
  const mkPort = async (upstreamId) => {
    const n = await freePort();
    const r = await svc.api('POST', '/api/ports', { portNumber: n, upstreamId, profileId: profs[0].id, authMode: 'open', enabled: true });
    assert.equal(r.status, 200, r.body);
    return r.json;
  };
  const portById = async (id) => (await svc.api('GET', '/api/ports')).json.find((p) => p.id === id);
  const listening = async (port, want) =>
    eventually(async () => (await portOpen(port.portNumber)) === want).catch(async (e) => {
      throw new Error(`port ${port.portNumber} ${want ? 'never opened' : 'never closed'}: ${e.message}\n${JSON.stringify(await portById(port.id))}\n${svc.logText().split('\n').slice(-30).join('\n')}`);
    });
  const deleteInPanel = async (name, fate, ports) => {
    await page.goto(url('/advance/upstreams'));
    const upRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name, exact: true }) });
    await upRow.getByRole('button', { name: 'Xoá' }).click();
    const dialog = page.getByRole('dialog', { name: `Xoá upstream “${name}”` });
    await dialog.waitFor();
    const numbers = ports.map((p) => p.portNumber).sort((a, b) => a - b).join(', ');
    assert.equal((await dialog.getByTestId('delete-upstream-ports').textContent()).trim(), `${ports.length} cổng đang dùng upstream này: ${numbers}.`);
    await dialog.locator(`input[name=fate][value=${fate}]`).check();
    if (fate === 'move') await dialog.locator('select[name=to]').selectOption({ label: `<b>ms</b> (127.0.0.1:${svc.msPort})` });
    await screenshot(page, `upstream-delete-${fate}`);
    assert.deepEqual(await axeSerious(page), []);
    await dialog.getByRole('button', { name: 'Xoá upstream' }).click();
    await toast('ok').filter({ hasText: 'Đã xoá upstream' }).waitFor();
  };

  // Moved: the ports now use the other upstream and keep working.
  const old = await mkUp('old');
  const moved = [await mkPort(old.id), await mkPort(old.id)];
  await deleteInPanel('old', 'move', moved);
  for (const p of moved) assert.equal((await portById(p.id)).upstreamId, ups.find((u) => u.name === '<b>ms</b>').id);
  // Disabled: turned off, no listener.
  const off = await mkUp('off');
  const disabled = await mkPort(off.id);
  await listening(disabled, true);
  await deleteInPanel('off', 'disable', [disabled]);
  assert.equal((await portById(disabled.id)).enabled, false);
  await listening(disabled, false);
  // Kept: listed as stopped, its listener closed, naming the upstream it lost.
  const gone = await mkUp('gone');
  const orphan = await mkPort(gone.id);
  await listening(orphan, true);
  await deleteInPanel('gone', 'keep', [orphan]);
  await listening(orphan, false);
  const listed = await portById(orphan.id);
  assert.equal(listed.status, 'down');
  assert.equal(listed.upstreamName, 'gone');
  await page.goto(url('/advance/ports'));
  const orphanRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(orphan.portNumber), exact: true }) });
  assert.equal((await orphanRow.getByTestId('config-error').textContent()).trim(), '⚠ Cổng không chạy: upstream “gone” không còn tồn tại');
  assert.equal((await orphanRow.locator('.badge').textContent()).trim(), 'không hoạt động');
  await orphanRow.getByRole('cell', { name: 'gone (đã xoá)' }).waitFor();
  assert.equal(await fine.getByTestId('config-error').count(), 0, 'a working port shows no error');
  await screenshot(page, 'ports-upstream-gone');
  for (const p of [...moved, disabled, orphan]) assert.equal((await svc.api('DELETE', `/api/ports/${p.id}`)).status, 204);
});

test('the server’s refusals of a port number and a rule pattern are said in the panel’s own words', async () => {
  // Words of the server's texts ("validation error: port N is reserved (admin
  // panel) ...", "...: invalid regular expression: missing closing parenthesis").
  const serverWords = ['validation', 'error', 'reserved', 'admin', 'panel', 'port', 'proxy', 'invalid', 'regular', 'expression', 'missing', 'closing', 'parenthesis'];
  const english = (text) => serverWords.filter((w) => new RegExp(`(^|\\W)${w}(\\W|$)`, 'i').test(text));

  // The panel's own port passes the form's range check; the server refuses it.
  const up = await svc.api('POST', '/api/upstreams', { name: 'mẫu thử', type: 'socks5', host: '127.0.0.1', port: svc.msPort });
  assert.equal(up.status, 200);
  await page.goto(url('/advance/ports'));
  await page.getByRole('button', { name: '+ Thêm cổng' }).click();
  const pf = page.getByRole('form', { name: 'Thêm cổng' });
  await pf.locator('[name=portNumber]').fill(new URL(svc.base).port);
  await pf.getByRole('button', { name: 'Lưu' }).click();
  const portErr = page.getByTestId('toast-err').filter({ hasText: 'Số cổng: đã được dành riêng cho trang quản trị' });
  await portErr.waitFor();
  assert.deepEqual(english(await portErr.textContent()), []);
  await screenshot(page, 'refused-port-vi');
  await pf.getByRole('button', { name: 'Huỷ' }).click();

  // A regular expression the core's engine cannot compile.
  const prof = await svc.api('POST', '/api/profiles', { name: 'Luật thử mẫu', mode: 'proxy_list' });
  assert.equal(prof.status, 200);
  await page.goto(url('/advance/rules'));
  await page.getByRole('button', { name: 'Luật thử mẫu' }).click();
  await page.getByRole('button', { name: '+ Thêm luật' }).click();
  const rf = page.getByRole('form', { name: 'Thêm luật' });
  await rf.locator('[name=pattern]').fill('(');
  await rf.locator('[name=kind]').selectOption('regex');
  await rf.getByRole('button', { name: 'Lưu' }).click();
  const ruleErr = page.getByTestId('toast-err').filter({ hasText: 'Mẫu không đúng định dạng' });
  await ruleErr.waitFor();
  assert.deepEqual(english(await ruleErr.textContent()), []);
  await screenshot(page, 'refused-pattern-vi');
  await rf.getByRole('button', { name: 'Huỷ' }).click();
  assert.equal((await svc.api('DELETE', `/api/profiles/${prof.json.id}`)).status, 204);
  assert.equal((await svc.api('DELETE', `/api/upstreams/${up.json.id}`)).status, 204);
});

test('a port picks its backup upstreams in order; deleting one names the ports that lose it', async () => {
  const profs = (await svc.api('GET', '/api/profiles')).json;
  const mkUp = async (name) => {
    const r = await svc.api('POST', '/api/upstreams', { name, type: 'socks5', host: '127.0.0.1', port: 1 });
    assert.equal(r.status, 200, r.body);
    return r.json;
  };
  const [a, b, c] = [await mkUp('bk-a'), await mkUp('bk-b'), await mkUp('bk-c')];
  const n = await freePort();
  const made = await svc.api('POST', '/api/ports', { portNumber: n, upstreamId: a.id, profileId: profs[0].id, authMode: 'open', enabled: true });
  assert.equal(made.status, 200, made.body);

  await page.goto(url('/advance/ports'));
  const row = page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(n), exact: true }) });
  await row.getByRole('button', { name: 'Sửa' }).click();
  const form = page.getByRole('form', { name: 'Sửa cổng' });
  const pick = form.getByTestId('ordered-backupUpstreamIds');
  // The port's own upstream is not offered as its backup.
  const offered = await pick.locator('select option').allTextContents();
  assert.ok(!offered.some((o) => o.startsWith('bk-a ')), offered.join(' | '));
  await pick.locator('select').selectOption({ label: 'bk-c (127.0.0.1:1)' });
  await pick.locator('select').selectOption({ label: 'bk-b (127.0.0.1:1)' });
  await pick.getByRole('button', { name: 'Lên trên' }).click();
  assert.deepEqual((await pick.locator('li span').allTextContents()).map((x) => x.trim()), ['bk-b (127.0.0.1:1)', 'bk-c (127.0.0.1:1)']);
  assert.deepEqual(await axeSerious(page), []);
  await form.getByRole('button', { name: 'Lưu' }).click();
  await toast('ok').filter({ hasText: 'Đã lưu cổng' }).waitFor();
  const saved = (await svc.api('GET', '/api/ports')).json.find((p) => p.id === made.json.id);
  assert.deepEqual(saved.backupUpstreamIds, [b.id, c.id]);
  await row.getByText('dự phòng: bk-b → bk-c').waitFor();
  await screenshot(page, 'ports-backups');

  // Deleting bk-c: the dialog says which port loses it, and the delete goes through.
  await page.goto(url('/advance/upstreams'));
  const upRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'bk-c', exact: true }) });
  await upRow.getByRole('button', { name: 'Xoá' }).click();
  const dialog = page.getByRole('dialog', { name: 'Xoá upstream “bk-c”' });
  assert.equal(
    (await dialog.getByTestId('delete-upstream-backups').textContent()).trim(),
    `⚠ Upstream này còn là dự phòng của 1 cổng: ${n}. Xoá sẽ bỏ nó khỏi danh sách dự phòng của các cổng đó.`,
  );
  await dialog.getByRole('button', { name: 'Xoá upstream' }).click();
  await toast('ok').filter({ hasText: 'Đã xoá upstream' }).waitFor();
  assert.deepEqual((await svc.api('GET', '/api/ports')).json.find((p) => p.id === made.json.id).backupUpstreamIds, [b.id]);

  // The checks find these upstreams dead: offline, with since when.
  await eventually(async () => (await svc.api('GET', '/api/upstreams')).json.find((u) => u.id === a.id)?.status === 'offline', 20000);
  await page.reload();
  const aRow = page.getByRole('row').filter({ has: page.getByRole('cell', { name: 'bk-a', exact: true }) });
  assert.equal((await aRow.locator('.badge').textContent()).trim(), 'mất kết nối');
  assert.notEqual((await aRow.getByTestId('status-since').textContent()).trim(), '—');

  assert.equal((await svc.api('DELETE', `/api/ports/${made.json.id}`)).status, 204);
  for (const u of [a, b]) assert.equal((await svc.api('DELETE', `/api/upstreams/${u.id}`)).status, 204);
});

test('a port plan: set on the form, shown as a usage bar, filtered, and reset after a confirmation', async () => {
  const ups = (await svc.api('GET', '/api/upstreams')).json;
  const profs = (await svc.api('GET', '/api/profiles')).json;
  const number = await freePort();
  await page.goto(url('/advance/ports'));
  await page.getByRole('button', { name: '+ Thêm cổng' }).click();
  const form = page.getByRole('form', { name: 'Thêm cổng' });
  await form.locator('[name=portNumber]').fill(String(number));
  await form.locator('[name=upstreamId]').selectOption(ups[0].id);
  await form.locator('[name=profileId]').selectOption(profs[0].id);
  await form.locator('[name=authMode]').selectOption('open');
  await form.locator('[name=planQuotaMB]').fill('5');
  await form.locator('[name=planPeriod]').selectOption('monthly');
  await form.locator('[name=planResetDay]').fill('31');
  await form.locator('[name=planMaxConns]').fill('2');
  await form.getByRole('button', { name: 'Lưu' }).click();
  const saved = await eventually(async () => (await svc.api('GET', '/api/ports')).json.find((p) => p.portNumber === number));
  assert.deepEqual(saved.plan, { quotaBytes: 5000000, quotaCounts: 'upstream', period: 'monthly', resetDay: 31, maxConnections: 2, clientWindowSec: 300, atLimit: 'refuse', warnPercents: [80, 100] });

  // Another port, expired: the filter for ports over a limit shows it alone.
  const expired = await svc.api('POST', '/api/ports', { portNumber: await freePort(), upstreamId: ups[0].id, profileId: profs[0].id, authMode: 'open', enabled: true, plan: { expiresAt: '2020-01-01T00:00:00Z' } });
  assert.equal(expired.status, 200, expired.body);
  const rowOf = (n) => page.getByRole('row').filter({ has: page.getByRole('cell', { name: String(n), exact: true }) });
  await eventually(async () => {
    await page.goto(url('/advance/ports'));
    return (await rowOf(number).getByRole('progressbar').count()) === 1 && (await rowOf(expired.json.portNumber).getByText('đã hết hạn').count()) === 1;
  });
  assert.match((await rowOf(number).getByTestId('plan-usage').textContent()).trim(), /^0 B \/ 4[,.]8 MB/);
  await screenshot(page, 'ports-plans');
  assert.deepEqual(await axeSerious(page), []);
  await page.getByTestId('plan-filter').selectOption('over');
  assert.equal(await rowOf(number).count(), 0);
  assert.equal(await rowOf(expired.json.portNumber).count(), 1);
  await page.getByTestId('plan-filter').selectOption('all');

  // The reset asks first; declined, nothing is sent.
  const audits = async () => (await svc.api('GET', '/api/audit')).json.filter((a) => a.action === 'port.plan.reset').length;
  const before = await audits();
  page.once('dialog', (d) => d.dismiss());
  await rowOf(number).getByTestId('plan-reset').click();
  assert.equal(await audits(), before);
  page.once('dialog', (d) => d.accept());
  await rowOf(number).getByTestId('plan-reset').click();
  await toast('ok').filter({ hasText: `Đã đặt lại hạn mức của cổng ${number}` }).waitFor();
  assert.equal(await audits(), before + 1);
  for (const id of [saved.id, expired.json.id]) assert.equal((await svc.api('DELETE', `/api/ports/${id}`)).status, 204);
});

test('a long port list is drawn a page at a time, and the search finds a port on any page', async () => {
  const ups = (await svc.api('GET', '/api/upstreams')).json;
  const profs = (await svc.api('GET', '/api/profiles')).json;
  const start = 47000;
  const bulk = await svc.api('POST', '/api/ports/bulk', { count: 150, startPort: start, upstreamId: ups[0].id, profileId: profs[0].id, authMode: 'open' });
  assert.equal(bulk.status, 200, bulk.body);
  try {
    const total = (await svc.api('GET', '/api/ports')).json.length;
    await page.goto(url('/advance/ports'));
    const pager = page.getByTestId('pager');
    await pager.waitFor();
    const rows = page.locator('table.table tbody tr');
    assert.equal(await rows.count(), 100);
    assert.match(await pager.textContent(), new RegExp(`1–100 trên ${total}`));
    assert.equal(await pager.getByRole('button', { name: '← Trước' }).isDisabled(), true);
    await pager.getByRole('button', { name: 'Sau →' }).click();
    assert.equal(await rows.count(), total - 100);
    assert.match(await pager.textContent(), new RegExp(`101–${total} trên ${total}`));
    // A search starts again from its first page: the last port, alone.
    await page.getByTestId('port-search').fill(String(start + 149));
    await eventually(async () => (await rows.count()) === 1 && (await pager.count()) === 0);
    assert.equal(await rows.first().locator('td').first().textContent(), String(start + 149));
    await page.getByTestId('port-search').fill('');
    await eventually(async () => (await rows.count()) === 100);
    assert.deepEqual(await axeSerious(page), []);
  } finally {
    for (const p of bulk.json) await svc.api('DELETE', `/api/ports/${p.id}`);
  }
});

test('the real-time page shows the port’s traffic from the live feed, then its hosts', async (t) => {
  assert.ok(proxyPort, 'needs the port of the previous test');
  await page.goto(url('/advance/realtime'));
  const row = page.getByRole('row').filter({ has: page.getByRole('button', { name: String(proxyPort), exact: true }) });
  await row.waitFor();
  // A download paced at the target keeps the port busy while the feeds
  // report it; it is cut off once the page has shown it.
  const dl = spawn('curl', ['-s', '-o', '/dev/null', '--max-time', '25', '-x',
    `socks5h://cli:clipw@127.0.0.1:${proxyPort}`, `http://localhost:${svc.target.port}/big?size=${24 << 20}&rate=${1 << 20}`]);
  try {
    await eventually(async () => {
      const down = (await row.getByRole('cell').nth(1).textContent()).trim();
      return down !== '0 B/s' && /\d/.test(down);
    }, 20000);
    await screenshot(page, 'realtime-busy');
    // The port's own feed lists the host while it is busy ...
    await row.getByRole('button', { name: String(proxyPort), exact: true }).click();
    const live = page.getByRole('table', { name: 'Domain đang hoạt động' }).getByRole('row').filter({ hasText: 'localhost' });
    await live.getByText('Upstream').waitFor({ timeout: 20000 });
  } finally {
    dl.kill('SIGKILL');
  }
  // ... and among the closed ones once the download is gone.
  await page.getByRole('table', { name: 'Domain đã đóng' }).getByRole('row').filter({ hasText: 'localhost' }).waitFor({ timeout: 20000 });
  await screenshot(page, 'realtime-port');
});

test('the domain CSV export holds only the filtered rows', async (t) => {
  assert.ok(proxyPort, 'needs the port of the earlier test');
  const proxy = `socks5h://cli:clipw@127.0.0.1:${proxyPort}`;
  // Downloads paced at the target over about four seconds, so the core's
  // connection list (read once a second) sees each of them grow.
  const got = await Promise.all(
    ['localhost', '127.0.0.1'].map((h) =>
      curl(['-o', '/dev/null', '-w', '%{http_code}', '-x', proxy, `http://${h}:${svc.target.port}/big?size=${2 << 20}&rate=${512 << 10}`]),
    ),
  );
  assert.deepEqual(got.map((g) => g.out), ['200', '200'], `curl exit codes ${got.map((g) => g.code)}; port open: ${await portOpen(proxyPort)}; ports: ${(await svc.api('GET', '/api/ports')).body}; auto-bypassed: ${(await svc.api('GET', '/api/autobypass/domains')).body}`);
  await page.goto(url('/advance/stats'));
  const table = page.getByRole('table', { name: 'Tên miền' });
  await table.getByText('localhost').first().waitFor({ timeout: 20000 }).catch(async (e) => {
    throw new Error(`${e.message}\nthe API's report: ${(await svc.api('GET', '/api/stats/domains')).body}`);
  });
  const exportRows = async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Xuất CSV' }).click()]);
    assert.equal(download.suggestedFilename(), 'quenlar-domains-cumulative.csv');
    const csv = readFileSync(await download.path(), 'utf8');
    assert.ok(csv.startsWith('\uFEFF'), 'byte-order mark');
    const rows = csv.slice(1).split('\r\n');
    assert.equal(rows[0], '"Tên miền","Khớp","Tải xuống (bytes)","Tải lên (bytes)","Tuyến","Truy cập cuối"');
    return rows.slice(1);
  };
  // Text filter: only the matching hosts are written.
  await page.getByLabel('Tìm domain hoặc luật').fill('localhost');
  const matching = await exportRows();
  assert.ok(matching.length >= 1);
  for (const r of matching) assert.match(r, /^"[^"]*localhost[^"]*","[^"]*","\d+","\d+","Upstream","\d{4}-\d\d-\d\dT[^"]*Z"$/);
  // Route filter on top: the traffic went through the upstream, so a view of
  // direct traffic exports the header alone.
  await page.getByLabel('Lọc theo tuyến').selectOption('direct');
  await eventually(async () => (await table.getByText('localhost').count()) === 0);
  assert.deepEqual(await exportRows(), []);
});

const PAGES = [
  ['/', 'basic'],
  ['/advance', 'dashboard'],
  ['/advance/realtime', 'realtime'],
  ['/advance/stats', 'stats'],
  ['/advance/upstreams', 'upstreams'],
  ['/advance/ports', 'ports'],
  ['/advance/rules', 'rules'],
  ['/advance/resource-proxies', 'resource-proxies'],
  ['/advance/access', 'access'],
  ['/advance/auto-bypass', 'auto-bypass'],
  ['/advance/settings', 'settings'],
];

async function settle() {
  await page.locator('h1').first().waitFor();
  await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
  await sleep(300);
}

test('every page: screenshot and no serious accessibility findings', async () => {
  const findings = {};
  for (const [p, name] of PAGES) {
    await page.goto(url(p));
    await settle();
    await screenshot(page, name);
    const v = await axeSerious(page);
    if (v.length) findings[p] = v;
  }
  assert.deepEqual(findings, {});
  assert.deepEqual(pageErrors, [], 'no script errors on any page');
});

// The panel's two dictionaries, read from the source: key → text.
function dictionaries() {
  const src = readFileSync(new URL('../src/messages.ts', import.meta.url), 'utf8');
  const at = src.indexOf('export const en');
  const parse = (part) => {
    const out = new Map();
    for (const m of part.matchAll(/^  '((?:[^'\\]|\\.)*)': '((?:[^'\\]|\\.)*)',$/gm)) {
      out.set(m[1], m[2].replace(/\\(.)/g, '$1'));
    }
    return out;
  };
  return { vi: parse(src.slice(0, at)), en: parse(src.slice(at)) };
}

// The API's codes and values as the server sends them, and the badge words of
// each language: none may show in the other language's panel.
const RAW_WORDS = [
  'bypass_list', 'proxy_list', 'whitelist_userpass', 'ipcidr', 'SubRules', 'IN-USER', 'IN-NAME',
  'invalid credentials', 'too many attempts', 'does not exist', 'not found', 'unauthenticated', 'invalid session',
  'port.create', 'upstream.create', 'simple.save', 'port_exists', 'invalid_credentials', 'validation error',
];
const BADGES = {
  en: ['active', 'idle', 'stopped', 'unknown', 'online', 'offline', 'suffix', 'keyword', 'wildcard', 'direct', 'reject', 'system', 'Time', 'no data yet'],
  vi: ['hoạt động', 'chờ kết nối', 'không hoạt động', 'chưa rõ', 'trực tuyến', 'mất kết nối', 'Đi thẳng', 'hệ thống', 'Thời gian', 'chưa có dữ liệu', 'Sai tên đăng nhập'],
};

/**
 * What the page says that it should not in `lang`: a dictionary key, a raw
 * code, a badge word of the other language, or a whole text of the other
 * language's dictionary. Data from the server (names, hosts, details) is
 * marked data-raw and left out, as are inputs and machine text (pre, code).
 */
async function wrongLanguage(lang, dict) {
  const other = lang === 'vi' ? dict.en : dict.vi;
  const mine = lang === 'vi' ? dict.vi : dict.en;
  // Texts of the other language that this one says differently, as patterns.
  // (Vietnamese ones must hold a Vietnamese letter outside their placeholders,
  // so that "{n} upstream ({list})" does not stand for any English text.)
  const literal = (v) => v.replace(/\{\w+\}/g, '');
  const foreign = [...other]
    .filter(([k, v]) => v !== mine.get(k) && literal(v).trim().length >= 3)
    .filter(([, v]) => lang === 'vi' || /[ăâđêôơưàáảãạằắẳẵặầấẩẫậèéẻẽẹềếểễệìíỉĩịòóỏõọồốổỗộờớởỡợùúủũụừứửữựỳýỷỹỵ]/i.test(literal(v)))
    .map(([, v]) => v);
  return page.evaluate(
    ({ keys, words, foreign }) => {
      const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      const templates = foreign.map((v) => new RegExp('^' + v.split(/\{\w+\}/).map(esc).join('.+?') + '$'));
      const skip = (el) => el.closest('[data-raw], textarea, input, pre, code, script, style, [data-testid=lang-switch]');
      const texts = [];
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (n.parentElement && !skip(n.parentElement) && n.textContent.trim()) texts.push(n.textContent.trim());
      }
      for (const el of document.body.querySelectorAll('[aria-label], [title], [placeholder]')) {
        if (skip(el)) continue;
        for (const a of ['aria-label', 'title', 'placeholder']) if (el.getAttribute(a)) texts.push(el.getAttribute(a).trim());
      }
      const bad = new Set();
      const keySet = new Set(keys);
      for (const t of texts) {
        if (keySet.has(t)) bad.add(`key: ${t}`);
        for (const w of words) if (new RegExp(`(^|[^\\p{L}_.-])${esc(w)}($|[^\\p{L}_.-])`, 'u').test(t)) bad.add(`word "${w}": ${t}`);
        if (templates.some((re) => re.test(t))) bad.add(`untranslated: ${t}`);
      }
      return [...bad];
    },
    { keys: [...mine.keys()], words: [...RAW_WORDS, ...BADGES[lang === 'vi' ? 'en' : 'vi']], foreign },
  );
}

test('both languages: every page speaks only its own, with no key or raw code, and passes axe', async () => {
  const dict = dictionaries();
  assert.ok(dict.vi.size > 300 && dict.vi.size === dict.en.size, `dictionaries read: ${dict.vi.size} / ${dict.en.size}`);
  // An orphaned port and a rule of every kind put badges, modes and kinds on the pages.
  const profs = (await svc.api('GET', '/api/profiles')).json;
  const rule = await svc.api('POST', '/api/domain-rules', { profileId: profs[0].id, pattern: 'example.org', kind: 'suffix', action: 'direct' });
  assert.equal(rule.status, 200, rule.body);
  const problems = {};
  const findings = {};
  try {
    for (const lang of ['vi', 'en']) {
      await page.goto(url('/login'));
      await page.evaluate((l) => localStorage.setItem('ql_lang', l), lang);
      await page.reload();
      await page.locator('h1').waitFor();
      assert.equal(await page.getAttribute('html', 'lang'), lang);
      for (const [p, name] of [['/login', 'login'], ...PAGES]) {
        await page.goto(url(p));
        await settle();
        await screenshot(page, `${lang}-${name}`);
        const bad = await wrongLanguage(lang, dict);
        if (bad.length) problems[`${lang} ${p}`] = bad;
        const v = await axeSerious(page);
        if (v.length) findings[`${lang} ${p}`] = v;
      }
    }
  } finally {
    await page.evaluate(() => localStorage.removeItem('ql_lang'));
    await svc.api('DELETE', `/api/domain-rules/${rule.json.id}`);
  }
  assert.deepEqual(problems, {});
  assert.deepEqual(findings, {});
  assert.deepEqual(pageErrors, [], 'no script errors in either language');
});

test('the language switch changes the panel and is kept in this browser', async () => {
  await page.goto(url('/advance'));
  await page.getByRole('heading', { name: 'Bảng điều khiển', level: 1 }).waitFor();
  await page.getByTestId('lang-switch').selectOption('en');
  await page.getByRole('heading', { name: 'Dashboard', level: 1 }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_lang')), 'en');
  assert.equal(await page.title(), 'Quenlar — Control panel');
  await page.goto(url('/advance/settings'));
  await page.getByRole('heading', { name: 'System settings', level: 1 }).waitFor();
  await page.getByTestId('lang-switch').selectOption('vi');
  await page.getByRole('heading', { name: 'Cài đặt hệ thống', level: 1 }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_lang')), 'vi');
});

test('at 390 px the side bar folds into a menu and every page fits the width, in both languages', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = {};
  const findings = {};
  try {
    for (const lang of ['vi', 'en']) {
      await page.goto(url('/login'));
      await page.evaluate((l) => localStorage.setItem('ql_lang', l), lang);
      for (const [p, name] of [['/login', 'login'], ...PAGES]) {
        await page.goto(url(p));
        await settle();
        // Nothing wider than the screen: not the page, not a header control,
        // not a field of the Basic form (tables scroll inside their own box).
        const wide = await page.evaluate(() => {
          const w = document.documentElement.clientWidth;
          const out = [];
          if (document.documentElement.scrollWidth > w) out.push(`page is ${document.documentElement.scrollWidth} px wide`);
          for (const el of document.querySelectorAll('header button, header select, .basic input, .basic textarea, .basic select, .basic button, h1, .login input')) {
            const r = el.getBoundingClientRect();
            if (r.width > 0 && (r.left < -0.5 || r.right > w + 0.5)) {
              out.push(`${el.tagName.toLowerCase()} "${(el.getAttribute('name') || el.textContent || '').trim().slice(0, 30)}" spans ${Math.round(r.left)}..${Math.round(r.right)}`);
            }
          }
          return out;
        });
        if (wide.length) overflow[`${lang} ${p}`] = wide;
        await screenshot(page, `390-${lang}-${name}`);
        const v = await axeSerious(page);
        if (v.length) findings[`${lang} ${p}`] = v;
      }
    }
    await page.evaluate(() => localStorage.removeItem('ql_lang'));
    // The side bar is a menu: closed, opened by the header's button, closed again by a choice.
    await page.goto(url('/advance'));
    await settle();
    const link = page.getByRole('link', { name: /Cổng proxy/ });
    const toggle = page.getByTestId('nav-toggle');
    assert.equal(await link.isVisible(), false, 'the side bar starts folded');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    await link.waitFor();
    await screenshot(page, '390-vi-menu');
    assert.deepEqual(await axeSerious(page), []);
    await link.click();
    await page.waitForURL(url('/advance/ports'));
    await page.getByRole('heading', { name: 'Cổng proxy', level: 1 }).waitFor();
    assert.equal(await link.isVisible(), false, 'a choice folds the menu');
  } finally {
    await page.evaluate(() => localStorage.removeItem('ql_lang'));
    await page.setViewportSize({ width: 1366, height: 900 });
  }
  assert.deepEqual(overflow, {});
  assert.deepEqual(findings, {});
  // At full width there is no menu button and the side bar shows.
  await page.goto(url('/advance'));
  await page.getByRole('link', { name: /Cổng proxy/ }).waitFor();
  assert.equal(await page.getByTestId('nav-toggle').isVisible(), false);
});

test('restore refuses a text that is not JSON before asking the server', async () => {
  await page.goto(url('/advance/settings'));
  await page.fill('textarea[name=restore]', 'this is not json');
  await page.getByRole('button', { name: 'Khôi phục' }).click();
  await toast('err').filter({ hasText: 'File khôi phục không phải JSON hợp lệ' }).waitFor();
});

test('settings: the local-access and access-log switches write their settings', async () => {
  await page.goto(url('/advance/settings'));
  for (const [name, route] of [
    ['localAccess', '/api/local-access-config'],
    ['accessLog', '/api/access-log-config'],
  ]) {
    const sw = page.getByRole('switch').and(page.locator(`[name=${name}]`));
    // The harness turns local access on (its targets are on loopback): each
    // switch starts where the API says and goes there and back.
    const start = (await svc.api('GET', route)).json.enable;
    await eventually(async () => !(await sw.isDisabled()));
    assert.equal(await sw.isChecked(), start, `${name} shows the stored value`);
    assert.match(await page.locator(`#${name}-risk`).textContent(), /^Rủi ro: /);
    for (const want of [!start, start]) {
      await sw.click();
      await eventually(async () => (await svc.api('GET', route)).json?.enable === want);
      await eventually(async () => (await sw.isChecked()) === want && !(await sw.isDisabled()));
    }
  }
  // The page shows the stored value: set through the API, then reloaded.
  assert.equal((await svc.api('PUT', '/api/access-log-config', { enable: true })).status, 200);
  await page.reload();
  await eventually(async () => await page.locator('[name=accessLog]').isChecked());
  assert.equal((await svc.api('PUT', '/api/access-log-config', { enable: false })).status, 200);
});

test('a 401 from an expired session returns to the login page', async () => {
  await page.goto(url('/advance/upstreams'));
  await page.getByRole('table', { name: 'Upstream proxy' }).waitFor();
  await br.context.addCookies([{ name: 'ql_session', value: 'expired-session-token', url: svc.base }]);
  await page.goto(url('/advance/ports'));
  await page.waitForURL(url('/login'));
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_authed')), null);
  // ql_mode remembers the Advanced face.
  await login(svc.password);
  await page.waitForURL(url('/advance'));
});

test('changing the admin password sends the browser back to the login page', async () => {
  await page.goto(url('/advance/settings'));
  const form = page.getByRole('form', { name: 'Đổi mật khẩu' });
  await form.locator('[name=oldPassword]').fill(svc.password);
  await form.locator('[name=newPassword]').fill('short');
  await form.locator('[name=newPassword2]').fill('short');
  await form.getByRole('button', { name: 'Đổi mật khẩu' }).click();
  await form.getByText('Mật khẩu mới phải có ít nhất 8 ký tự').waitFor();
  await form.locator('[name=newPassword]').fill('NewPassword-2026');
  await form.locator('[name=newPassword2]').fill('NewPassword-2025');
  await form.getByRole('button', { name: 'Đổi mật khẩu' }).click();
  await form.getByText('Mật khẩu nhập lại không khớp').waitFor();
  await form.locator('[name=newPassword2]').fill('NewPassword-2026');
  await form.getByRole('button', { name: 'Đổi mật khẩu' }).click();
  await page.waitForURL(url('/login'));
  assert.equal(await page.evaluate(() => localStorage.getItem('ql_authed')), null);
  // The initial password no longer logs in, and its file is gone with it.
  assert.equal(existsSync(path.join(svc.dir, 'data', 'initial-admin-password.txt')), false);
  await login(svc.password);
  await page.getByRole('alert').filter({ hasText: 'Sai tên đăng nhập hoặc mật khẩu' }).waitFor();
  await login('NewPassword-2026');
  await page.waitForURL(url('/advance'));
});

// Last: the lock holds the browser's address (loopback) for 15 minutes, so
// no later case could log in from it.
test('too many wrong logins lock the form with a countdown and say how to reset the password', async () => {
  await br.context.clearCookies();
  await page.goto(url('/login'));
  const lock = page.getByTestId('lockout');
  for (let i = 0; i < 6 && !(await lock.isVisible()); i++) {
    await login(`wrong-${i}`);
    await eventually(async () => (await lock.isVisible()) || (await page.getByRole('alert').filter({ hasText: 'Sai tên đăng nhập hoặc mật khẩu' }).isVisible()));
    await sleep(100);
  }
  await lock.waitFor({ timeout: 1000 });
  await lock.getByRole('alert').filter({ hasText: 'tạm thời bị khoá' }).waitFor();
  assert.match(await lock.textContent(), /build\/bin\/quenlar -reset-password -data <thư mục dữ liệu>/);
  assert.ok(await page.getByRole('button', { name: 'Đăng nhập' }).isDisabled(), 'no login while locked');
  const countdown = page.getByTestId('lock-countdown');
  const first = (await countdown.textContent()).trim();
  assert.match(first, /^1[45]:\d\d$/, 'about 15 minutes left');
  // It counts down live.
  await eventually(async () => (await countdown.textContent()).trim() !== first, 5000);
  const secs = (t) => t.split(':').reduce((a, b) => a * 60 + Number(b), 0);
  assert.ok(secs((await countdown.textContent()).trim()) < secs(first));
  await screenshot(page, 'login-locked');
  assert.deepEqual(await axeSerious(page), []);
});

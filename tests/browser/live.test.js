// One notification on every way to its user, in headless Chromium inside the sandbox: the
// host, the delivery process, a real SMTP server and a push receiver of the test's own all run
// on the sandbox's loopback. A fire to a user with e-mail and mobile on, whose filter has
// mail, mobile and desktop, shows on the user's open page without a reload, lands in the
// Maildir and reaches each paired device once. Run by CTest with WEXO_SANDBOX_PASSWORD set.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { launchChromium, servedAt } = require('./support');

const repo = path.resolve(__dirname, '../..');
const build = process.env.PN_BUILD_DIR || path.join(repo, 'build');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';
const API = 'WEXO.Core.PersonalNotification.';
const tmp = process.env.TMPDIR || '/tmp';
const maildir = path.join(tmp, 'live-mail/Maildir');
const MAIL_PORT = 2525;

const children = [];
let base;
let browser;
let receiver;
const pushes = [];

function start(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return child;
}

async function until(what, condition, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error('waited in vain for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const sids = new Map();
async function call(user, api, method, params) {
  if (!sids.has(user)) {
    const response = await fetch(base + '/webapi/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: user, passwd: password }),
    });
    const answer = await response.json();
    assert.equal(answer.success, true, user + ': ' + JSON.stringify(answer));
    sids.set(user, answer.data.sid);
  }
  const response = await fetch(base + '/webapi/entry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': sids.get(user) },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
  const answer = await response.json();
  assert.equal(answer.success, true, api + ' ' + method + ': ' + JSON.stringify(answer));
  return answer.data;
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');

  // The phones' push endpoint.
  receiver = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      pushes.push({ path: request.url, id: request.headers['x-wexo-delivery'], body });
      response.writeHead(201).end();
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
  const pushBase = 'http://127.0.0.1:' + receiver.address().port;

  // The mail server, then the delivery process that sends to it.
  const ready = path.join(tmp, 'live-mail.ready');
  start(path.join(repo, 'sandbox/wexo-mailserver'),
        ['--maildir', maildir, '--port', String(MAIL_PORT), '--ready', ready]);
  await until('the mail server', () => fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').length > 0);
  const settings = '/usr/wexo/etc/notification/delivery.conf';
  fs.writeFileSync(settings, JSON.stringify({
    poll_ms: 50,
    push: { allow_hosts: ['127.0.0.1:' + receiver.address().port] },
    mail: { relays: { test: { host: '127.0.0.1', port: MAIL_PORT, sender: 'notify@appliance.test' } } },
  }));
  start(path.join(build, 'bin/wexo-notifyd'), ['--settings', settings]);

  // Hundreds of pages share one session below.
  const server = start(path.join(build, 'bin/wexo-webapi'), ['serve', '--listen', '127.0.0.1:0',
                                                              '--streams-per-session', '300', '--streams-per-user', '300']);
  base = await servedAt(server);

  // alice: e-mail and mobile on for Backup Center, two phones; the filter has all three.
  fs.writeFileSync('/var/packages/BackupCenter/etc/notification_filter.settings',
                   'BackupFailed="mail,mobile,desktop"\n');
  await call('alice', 'Settings', 'set', { package: 'BackupCenter', email_enable: true,
                                           mobile_enable: true, email_recipient: 'alice@example.org' });
  for (const phone of ['phone', 'tablet']) {
    await call('alice', 'android', 'pair', {
      package: 'BackupCenter', registration_id: pushBase + '/up/' + phone, uuid: phone,
      gcm: 'gcm-' + phone, app_version: '2.4', android_version: '14', name: phone,
    });
  }

  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  for (const child of children.reverse()) {
    child.removeAllListeners('exit');
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  }
  if (receiver) receiver.close();
});

test('a fired notification shows on the open page, lands in the Maildir and reaches each phone', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.locator('#login-view').getByLabel('Account').fill('alice');
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  await page.waitForFunction(() => document.body.dataset.live === 'yes');
  const loads = [];
  page.on('load', () => loads.push(page.url()));

  await call('admin', 'Event', 'fire', { package: 'BackupCenter', tag: 'BackupFailed', user: 'alice',
                                         extra_info: { TASK: 'nightly', REASON: 'disk full' } });

  const live = page.locator('#events-list li.event.new');
  await live.first().waitFor({ timeout: 10000 });
  assert.equal(await live.count(), 1);
  assert.equal(await live.locator('.event-title').innerText(), 'Backup failed');
  assert.match(await live.locator('.event-message').innerText(), /^Backup task nightly on .* failed: disk full$/);
  assert.equal(await live.locator('.badge-level').innerText(), 'Important');
  assert.deepEqual(loads, [], 'the page was not reloaded');
  const id = await live.getAttribute('data-id');

  const mails = await until('the mail', () => {
    const dir = path.join(maildir, 'new');
    const names = fs.existsSync(dir) ? fs.readdirSync(dir) : [];
    return names.length > 0 && names.map((name) => fs.readFileSync(path.join(dir, name), 'utf8'));
  });
  assert.equal(mails.length, 1);
  assert.match(mails[0], /^Subject: Backup failed\r?$/m);
  assert.match(mails[0], /^Delivered-To: alice@example.org\r?$/m);
  const body = Buffer.from(mails[0].split(/\r?\n\r?\n/)[1].replace(/\s/g, ''), 'base64').toString();
  assert.equal(body, await live.locator('.event-message').innerText());

  await until('a push to each phone', () => pushes.length >= 2);
  assert.deepEqual(pushes.map((p) => p.path).sort(), ['/up/phone', '/up/tablet']);
  assert.equal(new Set(pushes.map((p) => p.id)).size, 2);
  assert.equal(pushes[0].body, body);

  // A page opened again after it missed the event gets it from the stream's start again.
  const stream = await fetch(base + '/webapi/events', {
    headers: { 'X-Wexo-Sid': sids.get('alice'), 'Last-Event-ID': String(Number(id) - 1) },
  });
  assert.equal(stream.status, 200);
  assert.match(stream.headers.get('content-type'), /^text\/event-stream/);
  const reader = stream.body.getReader();
  let text = '';
  while (!text.includes('\n\n')) text += Buffer.from((await reader.read()).value).toString();
  await reader.cancel();
  assert.match(text, new RegExp('^id: ' + id + '\nevent: notification\ndata: \\{'));
  await context.close();
});

// One stream read as it arrives, over its own connection from `localAddress`.
function openStream(headers, localAddress = '127.0.0.1', query = '') {
  return new Promise((resolve, reject) => {
    const url = new URL(base + '/webapi/events' + query);
    const request = http.get({ host: url.hostname, port: url.port, path: url.pathname + url.search,
                               headers, localAddress }, (response) => {
      const stream = { status: response.statusCode, type: response.headers['content-type'],
                       text: '', ended: false, response };
      response.setEncoding('utf8');
      response.on('data', (chunk) => { stream.text += chunk; });
      response.on('end', () => { stream.ended = true; });
      response.on('error', () => { stream.ended = true; });
      resolve(stream);
    });
    request.on('error', reject);
  });
}

test('a stream needs a session and ends with it', async () => {
  const none = await openStream({});
  assert.equal(none.status, 401);
  await until('the answer', () => none.ended);
  assert.deepEqual(JSON.parse(none.text), { success: false, error: { code: 106 } });
  const wrong = await openStream({ 'X-Wexo-Sid': 'no-such-session' });
  assert.equal(wrong.status, 401);
  // A cookie needs its CSRF token in the query.
  const cookie = await openStream({ Cookie: 'id=' + sids.get('alice') });
  assert.equal(cookie.status, 401);

  const login = await fetch(base + '/webapi/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: 'bob', passwd: password }),
  });
  const { sid, csrf } = (await login.json()).data;
  const stream = await openStream({ Cookie: 'id=' + sid }, '127.0.0.1', '?csrf=' + encodeURIComponent(csrf));
  assert.equal(stream.status, 200);
  await fetch(base + '/webapi/logout', { method: 'POST', headers: { 'X-Wexo-Sid': sid } });
  await call('admin', 'Event', 'fire', { package: 'qor', user: 'bob' });
  await until('the end of the stream', () => stream.ended);
  assert.doesNotMatch(stream.text, /event: notification/);
});

test('hundreds of open streams each get a new notification once, and only its user\'s', async () => {
  const aliceSid = sids.get('alice');
  await call('bob', 'Settings', 'get', { package: 'qor' });  // bob's app session
  const streams = [];
  // 300 pages of alice and 20 of bob, from addresses of their own (32 at most per address).
  for (let i = 0; i < 320; ++i) {
    const address = '127.0.' + (1 + Math.floor(i / 30)) + '.' + (1 + (i % 30));
    streams.push(openStream({ 'X-Wexo-Sid': i < 300 ? aliceSid : sids.get('bob') }, address));
  }
  const open = await Promise.all(streams);
  assert.ok(open.every((s) => s.status === 200));
  const fired = await call('admin', 'Event', 'fire', { package: 'qor', user: 'alice' });
  assert.equal(fired, null);
  await until('every page of alice', () => open.slice(0, 300).every((s) => s.text.includes('event: notification')));
  for (const s of open.slice(0, 300)) {
    assert.equal(s.text.match(/event: notification/g).length, 1);
    assert.match(s.text, /"title":"Test message from Qorbox"/);
  }
  for (const s of open.slice(300)) assert.doesNotMatch(s.text, /event: notification/);
  for (const s of open) s.response.destroy();
});

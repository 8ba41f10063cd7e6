// The page of `wexo-webapi serve` in headless Chromium, inside the sandbox: run by CTest
// through the sandbox with WEXO_SANDBOX_PASSWORD set to a fresh random password. Every screen
// is checked at a desktop and a phone size (axe-core, nothing wider than the viewport, tap
// targets) and kept as a screenshot in <build>/artifacts/browser/.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchChromium, servedAt } = require('./support');
const axe = require('@axe-core/playwright');

const AxeBuilder = axe.AxeBuilder || axe.default;
const build = process.env.PN_BUILD_DIR || path.resolve(__dirname, '../../build');
const webapi = path.join(build, 'bin/wexo-webapi');
const artifacts = path.join(build, 'artifacts/browser');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';
const API = 'WEXO.Core.PersonalNotification.';
const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

let server;
let base;
let browser;
let historyRoute;  // whether the host answers GET /webapi/notifications

// An app's session and its calls, over HTTP like the page's own.
const sids = new Map();
async function appLogin(account) {
  if (sids.has(account)) return sids.get(account);
  const response = await fetch(base + '/webapi/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account, passwd: password }),
  });
  const answer = await response.json();
  assert.equal(answer.success, true, account + ': ' + JSON.stringify(answer));
  sids.set(account, answer.data.sid);
  return answer.data.sid;
}

async function call(user, api, method, params, again = true) {
  const response = await fetch(base + '/webapi/entry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': await appLogin(user) },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
  const answer = await response.json();
  if (again && !answer.success && answer.error.code === 106) {  // the host ended the session
    sids.delete(user);
    return call(user, api, method, params, false);
  }
  return answer;
}

async function succeed(user, api, method, params) {
  const answer = await call(user, api, method, params);
  assert.equal(answer.success, true, api + ' ' + method + ': ' + JSON.stringify(answer));
  return answer.data;
}

function pairDevice(user, uuid, name) {
  return succeed(user, 'android', 'pair', {
    package: 'qor', registration_id: 'reg-' + uuid, uuid, gcm: 'gcm-' + uuid,
    app_version: '2.4', android_version: '14', name,
  });
}

// --- checks of a screen ----------------------------------------------------------------

async function axeViolations(page) {
  const result = await new AxeBuilder({ page }).analyze();
  return result.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '));
}

// Elements that stick out of the viewport, and controls smaller than 24 x 24 px.
function layoutProblems(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const problems = [];
    const name = (el) => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
                         (el.className && typeof el.className === 'string' ? '.' + el.className.split(' ').join('.') : '');
    if (document.documentElement.scrollWidth > width) {
      problems.push('the page is ' + document.documentElement.scrollWidth + ' px wide in ' + width);
    }
    for (const el of document.querySelectorAll('body *')) {
      if (el.closest('.visually-hidden')) continue;
      const box = el.getBoundingClientRect();
      if (!box.width || !box.height) continue;
      if (box.left < -0.5 || box.right > width + 0.5) {
        problems.push(name(el) + ' spans ' + Math.round(box.left) + '..' + Math.round(box.right));
      }
      if (el.matches('button, select, input, nav a') && (box.width < 24 || box.height < 24)) {
        problems.push(name(el) + ' is ' + Math.round(box.width) + 'x' + Math.round(box.height));
      }
    }
    return problems.slice(0, 12);
  });
}

async function checkScreen(page, size, label, { fullPage = true } = {}) {
  await page.screenshot({ path: path.join(artifacts, size.name + '-' + label + '.png'), fullPage });
  assert.deepEqual(await layoutProblems(page), [], label + ' at ' + size.name);
  assert.deepEqual(await axeViolations(page), [], label + ' at ' + size.name);
}

// Waits for the feedback text and checks that it shows inside the viewport.
async function feedback(page, selector, text) {
  const node = page.locator(selector).filter({ hasText: text });
  await node.waitFor();
  const box = await node.evaluate((el) => {
    const { top, bottom, left, right, height } = el.getBoundingClientRect();
    return { top, bottom, left, right, height, width: window.innerWidth, tall: window.innerHeight };
  });
  assert.ok(box.height > 0 && box.top >= -1 && box.bottom <= box.tall + 1 && box.left >= -1 &&
            box.right <= box.width + 1, '"' + text + '" is outside the viewport: ' + JSON.stringify(box));
  return node;
}

// --- the page --------------------------------------------------------------------------

// The page has shown everything it loads after a login or a reload.
function ready(page) {
  return page.waitForFunction(() => document.body.dataset.ready === 'yes');
}

// prepare(context), when given, runs before the page opens (routes, permissions).
async function open(size, options = {}, prepare = null) {
  const context = await browser.newContext(Object.assign({ viewport: { width: size.width, height: size.height } }, options));
  if (prepare) await prepare(context);
  const page = await context.newPage();
  await page.goto(base + '/');
  return { context, page };
}

async function logIn(account, size = SIZES[0], options = {}, prepare = null) {
  const { context, page } = await open(size, options, prepare);
  await page.locator('#login-view').getByLabel('Account').fill(account);
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#whoami').filter({ hasText: 'Logged in as ' + account }).waitFor();
  await ready(page);
  return { context, page };
}

// The unread count that the heading shows, 0 when it shows none.
async function unreadInHeading(page) {
  const match = /\((\d+) unread\)/.exec(await page.locator('#events-title').innerText());
  return match ? Number(match[1]) : 0;
}

function historyIds(page) {
  return page.locator('#events-list li.event').evaluateAll((items) => items.map((i) => Number(i.dataset.id)));
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');
  fs.mkdirSync(artifacts, { recursive: true });
  server = spawn(webapi, ['serve', '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await servedAt(server);
  await pairDevice('alice', 'alice-phone', 'Alice phone');
  await pairDevice('alice', 'alice-tablet', 'Alice tablet');
  await pairDevice('bob', 'bob-phone', 'Bob phone');
  const probe = await fetch(base + '/webapi/notifications?limit=1',
                            { headers: { 'X-Wexo-Sid': await appLogin('alice') } });
  historyRoute = probe.status !== 404;

  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
});

for (const size of SIZES) {
  test(`the login refuses a wrong password in words (${size.name})`, async () => {
    const { context, page } = await open(size);
    await page.getByRole('button', { name: 'Log in' }).waitFor();
    await checkScreen(page, size, '01-login');
    await page.locator('#login-view').getByLabel('Account').fill('alice');
    await page.locator('#login-view').getByLabel('Password').fill(password + 'x');
    await page.getByRole('button', { name: 'Log in' }).click();
    await feedback(page, '#login-error', 'The account name or the password is wrong.');
    await checkScreen(page, size, '02-login-refused');
    assert.equal(await page.locator('#app-view').isHidden(), true);
    await context.close();
  });
}

// Admin has no notifications of their own until the history tests: the empty state.
for (const size of SIZES) {
  for (const account of ['admin', 'alice']) {
    test(`every section fits and passes axe, ${account} (${size.name})`, async () => {
      const { context, page } = await logIn(account, size);
      if (account === 'admin') {
        await page.locator('#events-empty').filter({ hasText: 'Send a test notification' }).waitFor();
        await page.locator('#filters-tables input[type=checkbox]').first().waitFor();
      } else {
        await page.locator('#filters-tables .tick').first().waitFor();
      }
      await checkScreen(page, size, '03-page-' + account);
      for (const section of ['events', 'settings', 'quiet', 'filters', 'devices']) {
        await page.locator('#' + section + '-section').screenshot(
          { path: path.join(artifacts, size.name + '-04-' + account + '-' + section + '.png') });
      }
      // The system shows under the appliance's name; a package without notifications of its
      // own has no settings.
      const apps = await page.locator('#settings-package option').allInnerTexts();
      assert.deepEqual(apps, ['Qorbox', 'Backup Center', 'Media Shelf']);
      assert.equal(await page.getByLabel('App', { exact: true }).count(), 1);
      await context.close();
    });
  }
}

for (const size of SIZES) {
  test(`quiet hours and the mail digest are saved and shown again (${size.name})`, async () => {
    const { context, page } = await logIn('bob', size);
    const section = page.locator('#quiet-section');
    assert.equal(await section.getByLabel('Hold notifications during quiet hours').isChecked(), false);
    assert.equal(await section.getByLabel('From').inputValue(), '22:00');
    assert.match(await page.locator('#quiet_zone-hint').innerText(), /appliance’s: \S+\./);
    await section.getByLabel('Hold notifications during quiet hours').check();
    await section.getByLabel('From').fill('21:30');
    await section.getByLabel('Until').fill('06:45');
    await section.getByLabel('pushes to my browsers').uncheck();
    await section.getByLabel('Time zone').fill('Mars/Olympus');
    await section.getByLabel('E-mail', { exact: true }).selectOption('daily');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Not saved: check the times');
    await checkScreen(page, size, '30-quiet-refused');
    await section.getByLabel('Time zone').fill('Europe/Berlin');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Quiet hours saved.');
    await checkScreen(page, size, '31-quiet-saved');

    await page.reload();
    await ready(page);
    assert.equal(await section.getByLabel('Hold notifications during quiet hours').isChecked(), true);
    assert.equal(await section.getByLabel('From').inputValue(), '21:30');
    assert.equal(await section.getByLabel('Until').inputValue(), '06:45');
    assert.equal(await section.getByLabel('pushes to my browsers').isChecked(), false);
    assert.equal(await section.getByLabel('pushes to my phones').isChecked(), true);
    assert.equal(await section.getByLabel('Time zone').inputValue(), 'Europe/Berlin');
    assert.equal(await section.getByLabel('E-mail', { exact: true }).inputValue(), 'daily');
    // Back as it was, for the other tests.
    await section.getByLabel('Hold notifications during quiet hours').uncheck();
    await section.getByLabel('From').fill('22:00');
    await section.getByLabel('Until').fill('07:00');
    await section.getByLabel('pushes to my browsers').check();
    await section.getByLabel('Time zone').fill('');
    await section.getByLabel('E-mail', { exact: true }).selectOption('off');
    await section.getByRole('button', { name: 'Save quiet hours' }).click();
    await feedback(page, '#quiet-status', 'Quiet hours saved.');
    await context.close();
  });
}

test('the narrowest phone (320 px) still fits every section', async () => {
  const size = { name: 'narrow', width: 320, height: 640 };
  for (const account of ['admin', 'alice']) {
    const { context, page } = await logIn(account, size);
    await page.screenshot({ path: path.join(artifacts, size.name + '-03-page-' + account + '.png'), fullPage: true });
    assert.deepEqual(await layoutProblems(page), [], account + ' at 320 px');
    await context.close();
  }
});

for (const size of SIZES) {
  test(`dark mode passes axe too (${size.name})`, async () => {
    for (const account of ['alice', 'admin']) {
      const { context, page } = await logIn(account, size, { colorScheme: 'dark' });
      await checkScreen(page, size, '05-dark-' + account);
      await context.close();
    }
  });
}

for (const size of SIZES) {
  test(`a user saves settings, is stopped without a recipient, and is asked before losing changes (${size.name})`, async () => {
    const { context, page } = await logIn('alice', size);
    await succeed('alice', 'Settings', 'set', { package: 'BackupCenter', email_enable: false, mobile_enable: false });
    const select = page.getByLabel('App', { exact: true });
    await select.selectOption('BackupCenter');
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    await page.getByLabel('by e-mail').check();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await feedback(page, '#settings-status', 'Not saved yet: e-mail needs a recipient.');
    await feedback(page, '#email_recipient-error', 'cannot be turned on without a recipient');
    assert.equal(await page.getByLabel('Recipient').getAttribute('aria-invalid'), 'true');
    await checkScreen(page, size, '06-settings-no-recipient');
    assert.equal((await succeed('alice', 'Settings', 'get', { package: 'BackupCenter' })).email_enable, false);

    await page.getByLabel('Recipient').fill('alice@example.com');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await feedback(page, '#settings-status', 'Settings saved for Backup Center.');
    assert.equal(await page.locator('#settings-status.ok').count(), 1);
    await checkScreen(page, size, '07-settings-saved');

    // Unsaved changes: switching apps asks; "Keep editing" stays, "Discard" switches.
    await page.getByLabel('to my mobile devices').check();
    await select.selectOption('qor');
    const dialog = page.getByRole('dialog', { name: 'Discard your changes?' });
    await dialog.waitFor();
    await checkScreen(page, size, '08-settings-unsaved', { fullPage: false });
    await dialog.getByRole('button', { name: 'Keep editing' }).click();
    await page.waitForFunction(() => document.getElementById('settings-package').value === 'BackupCenter');
    assert.equal(await page.getByLabel('to my mobile devices').isChecked(), true);
    await select.selectOption('qor');
    await dialog.getByRole('button', { name: 'Discard changes' }).click();
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    assert.equal(await page.getByLabel('by e-mail').isChecked(), false);

    await page.reload();
    await ready(page);
    await select.selectOption('BackupCenter');
    await page.waitForFunction(() => document.getElementById('email_recipient').value !== '');
    assert.equal(await page.getByLabel('by e-mail').isChecked(), true);
    assert.equal(await page.getByLabel('to my mobile devices').isChecked(), false);
    assert.equal(await page.getByLabel('Recipient').inputValue(), 'alice@example.com');
    await context.close();
  });
}

for (const size of SIZES) {
  test(`a test notification shows at the top, marked new (${size.name})`, async () => {
    const { context, page } = await logIn('alice', size);
    const before = await historyIds(page);
    const unread = await unreadInHeading(page);
    await page.getByRole('button', { name: 'Send a test notification' }).click();
    await feedback(page, '#events-status', 'A test notification was sent to you.');
    await page.waitForFunction((n) => document.querySelectorAll('#events-list li.event').length === n + 1,
                               Math.min(before.length, 19));
    const first = page.locator('#events-list li.event').first();
    assert.match(await first.innerText(), /test message/i);
    // A host that keeps read state keeps it unread until it is read; an older one shows it
    // new for this page load.
    assert.equal(await first.locator('.badge-new').innerText(), historyRoute ? 'Unread' : 'New');
    if (historyRoute) {
      await page.locator('#events-title', { hasText: '(' + (unread + 1) + ' unread)' }).waitFor();
    } else {
      assert.match(await page.locator('#events-title').innerText(), /\(1 new\)/);
    }
    assert.match(await first.locator('time').getAttribute('title'), /\d{4}/);
    assert.match(await first.locator('.event-app').innerText(), /Qorbox/);
    if (historyRoute) assert.equal(await first.locator('.badge-level').innerText(), 'Information');
    await checkScreen(page, size, '09-history-test-sent');
    await context.close();
  });
}

test('the history pages newest first, in all apps and per app', async () => {
  for (let i = 0; i < 22; ++i) await succeed('bob', 'Event', 'fire', { package: 'qor' });
  await succeed('admin', 'Event', 'fire', { package: 'BackupCenter', tag: 'BackupFailed', user: 'bob',
                                            extra_info: { TASK: 'nightly', REASON: 'disk full' } });
  for (const size of SIZES) {
    const { context, page } = await logIn('bob', size);
    const ids = await historyIds(page);
    assert.equal(ids.length, 20);
    assert.match(await page.locator('#events-list li.event').first().innerText(), /nightly/);
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#events-list li.event').length === 23);
    const all = await historyIds(page);
    assert.deepEqual(all.slice(0, 20), ids);
    assert.equal(new Set(all).size, 23);
    assert.equal(await page.getByRole('button', { name: 'Show more' }).isHidden(), true);
    await checkScreen(page, size, '10-history-all');

    await page.getByLabel('Show').selectOption('BackupCenter');
    await page.waitForFunction(() => document.querySelectorAll('#events-list li.event').length === 1);
    const only = page.locator('#events-list li.event');
    assert.match(await only.innerText(), /Backup task nightly .* failed: disk full/);
    assert.match(await only.locator('.event-app').innerText(), /Backup Center/);
    if (historyRoute) assert.equal(await only.locator('.badge-level').innerText(), 'Important');
    await checkScreen(page, size, '11-history-one-app');
    await context.close();
  }
});

test('without the history and event routes the page falls back to the pull API', async () => {
  const { context, page } = await logIn('bob', SIZES[1], {}, (c) => c.route(
    /\/webapi\/(notifications|events)/,
    (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: 'Not Found\n' })));
  assert.equal(await historyIds(page).then((ids) => ids.length), 20);
  assert.equal(await page.locator('#events-list .badge-level').count(), 0);
  await page.getByRole('button', { name: 'Show more' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#events-list li.event').length === 23);
  assert.equal(await page.evaluate(() => document.body.dataset.live), 'no');
  await checkScreen(page, SIZES[1], '17-history-without-routes');
  await page.getByRole('button', { name: 'Send a test notification' }).click();
  await feedback(page, '#events-status', 'A test notification was sent to you.');
  assert.equal(await page.locator('#events-list li.event.new').count(), 1);
  await context.close();
});

// The page's side of the history and event routes, with answers shaped as the host gives them:
// titles and levels, paging by id, and a live one marked new and shown by the browser.
for (const size of SIZES) {
  test(`history and live notifications as the host routes give them (${size.name})`, async () => {
    const made = (id, extra = {}) => Object.assign({ id, package: 'BackupCenter', tag: 'BackupDone',
      level: 'Information', title: 'Backup finished', message: 'Backup task t' + id + ' finished.',
      sent_time: Math.floor(Date.now() / 1000) - 3600 * (40 - id) }, extra);
    const stored = [];
    for (let id = 1; id <= 25; ++id) stored.unshift(made(id));
    const asked = [];
    let csrf = '';
    const { context, page } = await logIn('bob', size, {}, async (context) => {
      await context.grantPermissions(['notifications'], { origin: base });
      await context.addInitScript(() => {
        window.shown = [];
        window.Notification = class { constructor(title, options) { window.shown.push([title, options.body]); } };
        window.Notification.permission = 'granted';
        document.hasFocus = () => false;
      });
      await context.route(/\/webapi\/notifications/, (route) => {
        const query = new URL(route.request().url()).searchParams;
        asked.push(query.toString());
        const before = Number(query.get('before') || Infinity);
        const list = stored.filter((n) => n.id < before && (!query.get('package') || n.package === query.get('package')));
        const limit = Number(query.get('limit'));
        route.fulfill({ contentType: 'application/json',
                        body: JSON.stringify({ success: true, data: { list: list.slice(0, limit), more: list.length > limit } }) });
      });
      await context.route(/\/webapi\/events/, (route) => {
        csrf = new URL(route.request().url()).searchParams.get('csrf');
        const live = made(26, { level: 'Important', tag: 'BackupFailed', title: 'Backup failed',
                                message: 'Backup task nightly failed: disk full', sent_time: Math.floor(Date.now() / 1000) });
        route.fulfill({ contentType: 'text/event-stream',
                        body: 'retry: 60000\nid: 26\nevent: notification\ndata: ' + JSON.stringify(live) + '\n\n' });
      });
    });

    const newOne = page.locator('#events-list li.event.new[data-id="26"]');
    await newOne.waitFor();
    assert.equal(await newOne.locator('.badge-new').innerText(), 'New');
    assert.equal(await newOne.locator('.badge-level').innerText(), 'Important');
    assert.equal(await newOne.locator('.event-title').innerText(), 'Backup failed');
    assert.equal(await newOne.locator('.event-message').innerText(), 'Backup task nightly failed: disk full');
    assert.equal(await page.locator('#events-list li.event').first().getAttribute('data-id'), '26');
    assert.match(await page.locator('#events-title').innerText(), /\(1 new\)/);
    assert.deepEqual(await page.evaluate(() => window.shown), [['Backup failed', 'Backup task nightly failed: disk full']]);
    assert.ok(csrf.length > 0, 'the event stream carries the CSRF token');
    const older = page.locator('#events-list li.event[data-id="25"]');
    assert.equal(await older.locator('.event-app').innerText(), 'Backup Center');
    assert.equal(await older.locator('time').innerText(), '15 hours ago');
    assert.equal(await older.locator('.badge-new').count(), 0);
    await checkScreen(page, size, '16-history-live');

    await page.getByRole('button', { name: 'Show more' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#events-list li.event').length === 26);
    assert.equal(asked[asked.length - 1], 'limit=20&before=6');
    assert.equal(await page.getByRole('button', { name: 'Show more' }).isHidden(), true);
    // Seen once it has been in view for a while.
    await newOne.scrollIntoViewIfNeeded();
    await page.locator('#events-list li.event[data-id="26"]:not(.new)').waitFor({ timeout: 15000 });
    assert.doesNotMatch(await page.locator('#events-title').innerText(), /new/);
    await context.close();
  });
}

for (const size of SIZES) {
  test(`unpairing asks first, naming the devices (${size.name})`, async () => {
    await pairDevice('alice', 'alice-phone', 'Alice phone');
    await pairDevice('alice', 'alice-tablet', 'Alice tablet');
    const { context, page } = await logIn('alice', size);
    const names = () => page.locator('#devices-list .device-name').allInnerTexts();
    assert.deepEqual(await names(), ['Alice phone', 'Alice tablet']);  // never Bob's

    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    await feedback(page, '#devices-status', 'Select the devices to unpair first.');

    await page.getByLabel('Alice phone').check();
    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    const dialog = page.getByRole('dialog', { name: 'Unpair Alice phone?' });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Alice phone/);
    await checkScreen(page, size, '12-devices-unpair-asks', { fullPage: false });
    await dialog.getByRole('button', { name: 'Keep paired' }).click();
    await feedback(page, '#devices-status', 'Nothing was unpaired.');
    assert.equal((await succeed('alice', 'Device', 'list', {})).count, 2);

    await page.getByLabel('Alice tablet').check();
    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    const both = page.getByRole('dialog', { name: 'Unpair 2 devices?' });
    assert.deepEqual(await both.locator('li').allInnerTexts(), ['Alice phone', 'Alice tablet']);
    await both.getByRole('button', { name: 'Unpair devices' }).click();
    await feedback(page, '#devices-status', 'Unpaired Alice phone and Alice tablet.');
    await page.locator('#devices-empty').waitFor();
    await checkScreen(page, size, '13-devices-unpaired');
    assert.equal((await succeed('alice', 'Device', 'list', {})).count, 0);
    assert.equal((await succeed('bob', 'Device', 'list', {})).count, 1);
    await context.close();
  });
}

for (const size of SIZES) {
  test(`an ordinary user sees the filters read-only and an administrator changes one (${size.name})`, async () => {
    const alice = await logIn('alice', size);
    const ticks = alice.page.locator('#filters-tables .target[data-on]');
    await ticks.first().waitFor();
    assert.equal(await alice.page.locator('#filters-tables input').count(), 0);
    assert.equal(await alice.page.getByRole('button', { name: 'Save filters' }).isHidden(), true);
    await alice.page.getByText('Only administrators can change this').waitFor();

    const admin = await logIn('admin', size);
    const selector = '#filters-tables input[data-package="qor"][data-name="TestMail"][data-target="desktop"]';
    const box = admin.page.locator(selector);
    const was = await box.isChecked();
    await box.setChecked(!was);
    await admin.page.getByRole('button', { name: 'Save filters' }).click();
    await feedback(admin.page, '#filters-status', 'Filters saved: one change.');
    await checkScreen(admin.page, size, '14-filters-saved', { fullPage: false });
    await admin.page.reload();
    await ready(admin.page);
    assert.equal(await box.isChecked(), !was);

    // Filters are shared: the ordinary user sees the change, still read-only.
    await alice.page.reload();
    await ready(alice.page);
    const seen = alice.page.locator('#filters-tables .target[data-package="qor"][data-name="TestMail"][data-target="desktop"]');
    assert.equal(await seen.getAttribute('data-on'), String(!was));
    await alice.context.close();
    await admin.context.close();
  });
}

for (const size of SIZES) {
  test(`an ended session asks to log in again in place and keeps what was typed (${size.name})`, async () => {
    await succeed('alice', 'Settings', 'set', { package: 'MediaShelf', email_enable: false, mobile_enable: false });
    const { context, page } = await logIn('alice', size);
    await page.getByLabel('App', { exact: true }).selectOption('MediaShelf');
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    await page.getByLabel('to my mobile devices').check();
    await page.getByLabel('Recipient').fill('alice@media.example');
    // The session ends behind the page's back.
    await page.evaluate(() => fetch('/webapi/logout', { method: 'POST', headers: { 'X-Wexo-Csrf': state.csrf } }));
    await page.getByRole('button', { name: 'Save settings' }).click();
    const dialog = page.getByRole('dialog', { name: 'Your session has ended' });
    await dialog.waitFor();
    await checkScreen(page, size, '15-session-ended', { fullPage: false });
    await dialog.getByLabel('Password').fill(password);
    await dialog.getByRole('button', { name: 'Log in again' }).click();
    await feedback(page, '#settings-status', 'Settings saved for Media Shelf.');
    assert.equal(await page.getByLabel('Recipient').inputValue(), 'alice@media.example');
    const stored = await succeed('alice', 'Settings', 'get', { package: 'MediaShelf' });
    assert.equal(stored.email_recipient, 'alice@media.example');
    assert.equal(stored.mobile_enable, true);
    await context.close();
  });
}

test('logging out shows the login again', async () => {
  const { context, page } = await logIn('bob');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByText('You are logged out.').waitFor();
  await page.reload();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.locator('#app-view').isHidden(), true);
  await context.close();
});

test('a message of one\'s own shows its title and text as text, never as markup', async () => {
  const title = '<img src=x onerror="window.pwned=1">\r\nBcc: evil@example.org';
  const message = '<script>window.pwned=2</script><b>bold?</b> & more';
  await succeed('admin', 'Event', 'fire', { package: 'qor', tag: 'CustomMessage',
                                            extra_info: { title, message, level: 'Warning' } });
  const { context, page } = await logIn('admin');
  const item = page.locator('#events-list li.event').first();
  assert.equal(await item.locator('.event-title').evaluate((node) => node.textContent), title);
  assert.equal(await item.locator('.event-message').evaluate((node) => node.textContent), message);
  assert.equal(await page.locator('#events-list img, #events-list script, #events-list b').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  if (historyRoute) assert.equal(await item.locator('.badge-level').innerText(), 'Warning');

  // The page's own form sends one; without a title it has the category's.
  await page.getByLabel('Text', { exact: true }).fill('<i>Back at 3</i>');
  await page.getByLabel('Level', { exact: true }).selectOption('Important');
  await page.getByRole('button', { name: 'Send it to me' }).click();
  await feedback(page, '#own-status', 'Your message was sent to you.');
  const sent = page.locator('#events-list li.event').first();
  assert.equal(await sent.locator('.event-title').innerText(), 'Message of your own');
  assert.equal(await sent.locator('.event-message').innerText(), '<i>Back at 3</i>');
  if (historyRoute) assert.equal(await sent.locator('.badge-level').innerText(), 'Important');
  for (const size of SIZES) {
    const screen = await logIn('admin', size);
    await screen.page.locator('#own-form').scrollIntoViewIfNeeded();
    await checkScreen(screen.page, size, '16-own-message');
    await screen.context.close();
  }
  await context.close();
});

// Read state and deletion on two screens of one user: what one does, the other's open page
// follows through its stream, and a reload of either shows the same.
for (const size of SIZES) {
  test(`marking read and deleting reach the user's other screen (${size.name})`, async () => {
    const first = await logIn('alice', size);
    const page = first.page;
    // Nothing unread to begin with: marks of earlier tests are cleared here.
    await page.getByRole('button', { name: 'Mark all read' }).click();
    await page.waitForFunction(() => !/unread/.test(document.getElementById('events-title').textContent));
    for (let i = 0; i < 3; ++i) await succeed('alice', 'Event', 'fire', { package: 'qor' });
    const other = await logIn('alice', size);
    const screen = other.page;
    await screen.locator('#events-title', { hasText: '(3 unread)' }).waitFor();
    assert.equal(await screen.title(), '(3) Notifications');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await page.locator('#events-title', { hasText: '(3 unread)' }).waitFor();
    const ids = (await historyIds(page)).slice(0, 3);
    const item = (p, id) => p.locator('#events-list li.event[data-id="' + id + '"]');

    // One marked read by its button, one opened: both read on the other screen too.
    await item(page, ids[0]).getByRole('button', { name: 'Mark read' }).click();
    await item(screen, ids[0]).locator('.badge-new').waitFor({ state: 'detached' });
    await item(page, ids[1]).locator('.event-title').click();
    await item(screen, ids[1]).locator('.badge-new').waitFor({ state: 'detached' });
    await screen.locator('#events-title', { hasText: '(1 unread)' }).waitFor();
    assert.equal(await screen.title(), '(1) Notifications');
    await checkScreen(screen, size, '18-inbox-read-elsewhere');

    // Unread again, then all read.
    await item(screen, ids[0]).getByRole('button', { name: 'Mark unread' }).click();
    await item(page, ids[0]).locator('.badge-new').waitFor();
    await page.locator('#events-title', { hasText: '(2 unread)' }).waitFor();
    await screen.getByRole('button', { name: 'Mark all read' }).click();
    await feedback(screen, '#events-status', 'Marked 2 notifications read.');
    await page.waitForFunction(() => !/unread/.test(document.getElementById('events-title').textContent));
    assert.equal(await page.title(), 'Notifications');
    assert.equal(await page.locator('#events-list li.event.new').count(), 0);

    // Two selected and deleted, after the dialog asks; gone from both screens and the store.
    await item(page, ids[0]).getByRole('checkbox').check();
    await item(page, ids[2]).getByRole('checkbox').check();
    await page.getByRole('button', { name: 'Delete selected' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 2 notifications?' });
    await dialog.waitFor();
    await checkScreen(page, size, '19-inbox-delete-asks', { fullPage: false });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await feedback(page, '#events-status', 'Deleted 2 notifications.');
    for (const p of [page, screen]) {
      await item(p, ids[0]).waitFor({ state: 'detached' });
      await item(p, ids[2]).waitFor({ state: 'detached' });
    }
    assert.equal(await item(screen, ids[1]).count(), 1);
    await screen.reload();
    await ready(screen);
    const left = await historyIds(screen);
    assert.ok(left.includes(ids[1]) && !left.includes(ids[0]) && !left.includes(ids[2]), String(left));
    assert.equal(await screen.locator('#events-list li.event.new').count(), 0);
    await checkScreen(screen, size, '20-inbox-after-reload');
    await first.context.close();
    await other.context.close();
  });
}

// A token made on the page is shown once, with commands that work as copied; the list shows
// its use, and a revoked token is refused.
for (const size of SIZES) {
  test(`a token is made, shown once with working commands, and revoked (${size.name})`, async () => {
    const name = 'Nightly backup ' + size.name;
    const { context, page } = await logIn('alice', size, {}, (c) =>
      c.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base }));
    await page.getByLabel('Name', { exact: true }).fill(name);
    await page.getByLabel('What it may do').selectOption('all');
    await page.getByRole('button', { name: 'Make token' }).click();
    await feedback(page, '#token-status', 'Made “' + name + '”.');
    const token = await page.locator('#token-text').innerText();
    assert.match(token, /^wxt_[0-9a-f]{64}$/);
    await page.getByRole('button', { name: 'Copy token' }).click();
    await feedback(page, '#token-copy-status', 'The token is copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
    await checkScreen(page, size, '20-token-made');

    // The commands as shown, run by the shell.
    const commands = await page.locator('#token-examples pre').allInnerTexts();
    assert.equal(commands.length, 2);
    for (const command of commands) {
      assert.ok(command.includes(token) && command.includes(base), command);
      const out = require('node:child_process').execFileSync('sh', ['-c', command]).toString();
      assert.equal(JSON.parse(out).success, true, command + ' -> ' + out);
    }
    const item = page.locator('#tokens-list li.token').filter({ hasText: name });
    await item.waitFor();
    assert.match(await item.innerText(), /Everything you may do · made just now · never used/);

    // Shown once: a reload lists the token, never its text.
    await page.reload();
    await ready(page);
    assert.match(await item.innerText(), /last used just now/);
    assert.equal(await page.locator('#token-made').isHidden(), true);
    assert.ok(!(await page.content()).includes(token));
    await checkScreen(page, size, '21-tokens-listed');

    await item.getByRole('button', { name: 'Revoke ' + name }).click();
    const dialog = page.getByRole('dialog', { name: 'Revoke ' + name + '?' });
    await dialog.getByRole('button', { name: 'Revoke token' }).click();
    await feedback(page, '#tokens-status', 'Revoked “' + name + '”.');
    await item.waitFor({ state: 'detached' });
    const refused = await fetch(base + '/webapi/notifications', { headers: { Authorization: 'Bearer ' + token } });
    assert.equal((await refused.json()).error.code, 106);
    await context.close();
  });
}

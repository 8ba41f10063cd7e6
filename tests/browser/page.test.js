// The page of `wexo-webapi serve` in headless Chromium, inside the sandbox: run by CTest
// through the sandbox with WEXO_SANDBOX_PASSWORD set to a fresh random password. Screenshots
// of every screen go to <build>/artifacts/browser/.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const build = process.env.PN_BUILD_DIR || path.resolve(__dirname, '../../build');
const webapi = path.join(build, 'bin/wexo-webapi');
const artifacts = path.join(build, 'artifacts/browser');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';
const API = 'WEXO.Core.PersonalNotification.';

let server;
let base;
let browser;

function onPath(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) { /* next */ }
  }
  throw new Error(program + ' is not on PATH');
}

// An app's session and its calls, over HTTP like the page's own.
async function appLogin(account) {
  const response = await fetch(base + '/webapi/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account, passwd: password }),
  });
  const answer = await response.json();
  assert.equal(answer.success, true, account + ': ' + JSON.stringify(answer));
  return answer.data.sid;
}

async function call(user, api, method, params) {
  const response = await fetch(base + '/webapi/entry', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': await appLogin(user) },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
  return response.json();
}

async function pairDevice(user, uuid, name) {
  const answer = await call(user, 'android', 'pair', {
    package: 'qor', registration_id: 'reg-' + uuid, uuid, gcm: 'gcm-' + uuid,
    app_version: '2.4', android_version: '14', name,
  });
  assert.equal(answer.success, true, JSON.stringify(answer));
}

async function shot(page, name, locator) {
  const file = path.join(artifacts, name + '.png');
  if (locator) await page.locator(locator).screenshot({ path: file });
  else await page.screenshot({ path: file, fullPage: true });
}

// The page has shown everything it loads after a login or a reload.
function ready(page) {
  return page.waitForFunction(() => document.body.dataset.ready === 'yes');
}

async function logIn(account) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.getByLabel('Account').fill(account);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#whoami').filter({ hasText: 'Logged in as ' + account }).waitFor();
  await ready(page);
  return { context, page };
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');
  fs.mkdirSync(artifacts, { recursive: true });
  server = spawn(webapi, ['serve', '--listen', '127.0.0.1:0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (match) resolve(match[0]);
    });
    server.on('exit', (code) => reject(new Error('serve ended with ' + code)));
  });
  await pairDevice('alice', 'alice-phone', 'Alice phone');
  await pairDevice('alice', 'alice-tablet', 'Alice tablet');
  await pairDevice('bob', 'bob-phone', 'Bob phone');

  const root = process.getuid() === 0;
  browser = await chromium.launch({
    executablePath: onPath('chromium'),
    headless: true,
    chromiumSandbox: !root,  // Chromium's own sandbox does not run as root
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'].concat(root ? ['--no-sandbox'] : []),
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
});

test('a wrong password is refused in words', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(base + '/');
  await shot(page, '01-login');
  await page.getByLabel('Account').fill('alice');
  await page.getByLabel('Password').fill(password + 'x');
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('alert').filter({ hasText: 'The account name or the password is wrong.' }).waitFor();
  await shot(page, '02-login-refused');
  assert.equal(await page.locator('#app-view').isHidden(), true);
  await context.close();
});

test('a user changes a setting and sees it after a reload', async () => {
  const { context, page } = await logIn('alice');
  await page.getByLabel('Package').first().selectOption('BackupCenter');
  await page.getByLabel('by e-mail').check();
  await page.getByLabel('Recipient').fill('alice@example.com');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('#settings-status').filter({ hasText: 'Settings saved for Backup Center.' }).waitFor();
  await shot(page, '03-settings-saved', '#settings-section');

  await page.reload();
  await ready(page);
  await page.getByLabel('Package').first().selectOption('BackupCenter');
  await page.waitForFunction(() => document.getElementById('email_recipient').value !== '');
  assert.equal(await page.getByLabel('by e-mail').isChecked(), true);
  assert.equal(await page.getByLabel('to my mobile devices').isChecked(), false);
  assert.equal(await page.getByLabel('Recipient').inputValue(), 'alice@example.com');
  // Another package keeps its own settings.
  await page.getByLabel('Package').first().selectOption('qor');
  await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
  assert.equal(await page.getByLabel('by e-mail').isChecked(), false);
  await context.close();
});

test('a user sends a test notification and sees it listed', async () => {
  const { context, page } = await logIn('alice');
  const list = page.locator('#events-list li');
  const before = await list.count();
  await page.getByRole('button', { name: 'Send a test notification' }).click();
  await page.locator('#events-status').filter({ hasText: 'A test notification was sent.' }).waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('#events-list li').length === n + 1, before);
  assert.match(await list.first().innerText(), /test message/i);
  await shot(page, '04-notifications', '#events-section');
  await context.close();
});

test('a user unpairs a device', async () => {
  const { context, page } = await logIn('alice');
  const rows = page.locator('#devices-table tbody tr');
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tbody tr').length === 2);
  assert.deepEqual(await page.locator('#devices-table tbody td:nth-child(2)').allInnerTexts(),
                   ['Alice phone', 'Alice tablet']);  // never Bob's
  await shot(page, '05-devices', '#devices-section');
  await page.getByLabel('Select Alice phone').check();
  await page.getByRole('button', { name: 'Unpair selected devices' }).click();
  await page.locator('#devices-status').filter({ hasText: 'One device was unpaired.' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#devices-table tbody tr').length === 1);
  assert.deepEqual(await rows.locator('td:nth-child(2)').allInnerTexts(), ['Alice tablet']);
  await shot(page, '06-devices-unpaired', '#devices-section');
  const listed = await call('alice', 'Device', 'list', {});
  assert.deepEqual(listed.data.list.map((d) => d.device_name), ['Alice tablet']);
  assert.equal((await call('bob', 'Device', 'list', {})).data.count, 1);
  await context.close();
});

test('an ordinary user sees the filters read-only and an administrator changes one', async () => {
  const alice = await logIn('alice');
  const boxes = alice.page.locator('#filters-tables input[type=checkbox]');
  await boxes.first().waitFor();
  assert.ok(await boxes.count() > 0);
  for (const box of await boxes.all()) assert.equal(await box.isDisabled(), true);
  assert.equal(await alice.page.getByRole('button', { name: 'Save filters' }).isHidden(), true);
  await alice.page.getByText('Only administrators can change the filters').waitFor();
  await shot(alice.page, '07-filters-read-only', '#filters-section');

  const admin = await logIn('admin');
  const box = admin.page.locator('#filters-tables input[data-package="qor"][data-name="TestMail"][data-target="desktop"]');
  await box.waitFor();
  assert.equal(await box.isDisabled(), false);
  const was = await box.isChecked();
  await box.setChecked(!was);
  await admin.page.getByRole('button', { name: 'Save filters' }).click();
  await admin.page.locator('#filters-status').filter({ hasText: 'Filters saved.' }).waitFor();
  await shot(admin.page, '08-filters-admin', '#filters-section');
  await admin.page.reload();
  await ready(admin.page);
  assert.equal(await box.isChecked(), !was);

  // Filters are shared: the ordinary user sees the change, still read-only.
  await alice.page.reload();
  await ready(alice.page);
  const seen = alice.page.locator('#filters-tables input[data-package="qor"][data-name="TestMail"][data-target="desktop"]');
  await seen.waitFor();
  assert.equal(await seen.isChecked(), !was);
  assert.equal(await seen.isDisabled(), true);
  await shot(admin.page, '09-whole-page-admin');
  await alice.context.close();
  await admin.context.close();
});

test('logging out shows the login again', async () => {
  const { context, page } = await logIn('bob');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByText('You are logged out.').waitFor();
  await page.reload();
  await page.getByRole('button', { name: 'Log in' }).waitFor();
  assert.equal(await page.locator('#app-view').isHidden(), true);
  await context.close();
});

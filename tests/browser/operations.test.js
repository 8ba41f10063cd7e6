// The administrators' delivery section of the page in headless Chromium, inside the sandbox,
// with a real delivery process: its counts and latest failures, a retry, and a test mail with
// the relay's answer; axe-core and the layout at a desktop and a phone size. A user who is no
// administrator never sees it.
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
const artifacts = path.join(build, 'artifacts/browser');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';
const API = 'WEXO.Core.PersonalNotification.';
const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

let server;
let notifyd;
let base;
let browser;

async function appCall(user, api, method, params) {
  const login = await fetch(base + '/webapi/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: user, passwd: password }),
  });
  const sid = (await login.json()).data.sid;
  const response = await fetch(base + '/webapi/entry', {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': sid },
    body: JSON.stringify({ api: API + api, version: 1, method, params }),
  });
  const answer = await response.json();
  assert.equal(answer.success, true, method + ': ' + JSON.stringify(answer));
}

async function logIn(account, size) {
  const context = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.locator('#login-view').getByLabel('Account').fill(account);
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  return { context, page };
}

async function checkScreen(page, size, label) {
  await page.screenshot({ path: path.join(artifacts, size.name + '-' + label + '.png'), fullPage: true });
  const wide = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(wide <= 0, label + ' at ' + size.name + ' is ' + wide + ' px too wide');
  const result = await new AxeBuilder({ page }).analyze();
  assert.deepEqual(result.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')),
                   [], label + ' at ' + size.name);
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');
  fs.mkdirSync(artifacts, { recursive: true });
  // A relay where nothing listens: its refusal is the answer the page shows.
  fs.writeFileSync('/usr/wexo/etc/notification/delivery.conf', JSON.stringify({
    poll_ms: 20,
    mail: { relays: { office: { host: '127.0.0.1', port: 9, sender: 'appliance@example.org' } } },
  }));
  server = spawn(path.join(build, 'bin/wexo-webapi'), ['serve', '--listen', '127.0.0.1:0'],
                 { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await servedAt(server);
  notifyd = spawn(path.join(build, 'bin/wexo-notifyd'), [], { stdio: ['ignore', 'ignore', 'inherit'] });
  // A phone whose URL may not be reached (plain http): its deliveries fail at once.
  await appCall('alice', 'Settings', 'set', { package: 'BackupCenter', email_enable: false, mobile_enable: true });
  await appCall('alice', 'android', 'pair', {
    package: 'BackupCenter', registration_id: 'http://push.invalid/device?token=s3cret', uuid: 'phone',
    gcm: 'g', app_version: '1', android_version: '14', name: 'Alice phone',
  });
  for (let i = 0; i < 2; ++i) await appCall('alice', 'Event', 'fire', { package: 'BackupCenter' });
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [notifyd, server]) {
    if (child) {
      child.removeAllListeners('exit');
      child.kill('SIGTERM');
    }
  }
});

for (const size of SIZES) {
  test(`an administrator sees the failures, retries one and sends a test mail (${size.name})`, async () => {
    const { context, page } = await logIn('admin', size);
    const failures = page.locator('#delivery-failures li');
    // The deliveries end in the delivery process meanwhile: the section shows them once asked.
    for (let tries = 0; await failures.count() < 2 && tries < 600; ++tries) {
      await page.getByRole('button', { name: 'Refresh' }).last().click();
      await page.waitForFunction(() => document.body.dataset.delivery === 'ready');
      if (await failures.count() < 2) await page.waitForTimeout(100);
    }
    assert.ok(await failures.count() >= 2);
    const row = page.locator('#delivery-counts tr').filter({ hasText: 'Phones' });
    const counts = await row.locator('td').allTextContents();
    assert.equal(counts.length, 5);
    assert.deepEqual(counts.slice(0, 2).concat(counts[3]), ['0', '0', '0']);  // waiting, sent
    assert.ok(Number(counts[2]) >= 2 && Number(counts[4]) >= 2, counts.join(' '));
    assert.match(await failures.first().innerText(), /Phones to push\.invalid, for alice/);
    assert.match(await failures.first().innerText(), /a device URL must be https/);
    assert.doesNotMatch(await page.locator('#delivery-section').innerText(), /s3cret/);
    await checkScreen(page, size, 'delivery-admin');

    await failures.first().getByRole('button', { name: /Try delivery \d+ again/ }).click();
    await page.locator('#delivery-status').filter({ hasText: /Delivery \d+ is tried again now\./ }).waitFor();

    await page.getByLabel('Relay').selectOption('office');
    await page.getByLabel('To', { exact: true }).fill('admin@example.org');
    await page.getByRole('button', { name: 'Send a test mail' }).click();
    await page.locator('#test-mail-status').filter({ hasText: 'The relay refused it: ' }).waitFor();
    await checkScreen(page, size, 'delivery-test-mail');
    await context.close();
  });

  test(`a user who is no administrator has no delivery section (${size.name})`, async () => {
    const { context, page } = await logIn('alice', size);
    assert.equal(await page.locator('#delivery-section').isHidden(), true);
    assert.equal(await page.getByRole('link', { name: 'Delivery' }).count(), 0);
    await context.close();
  });
}

// The page as a Web Push client in headless Chromium, inside the sandbox: its service worker
// and manifest, a push delivered to the worker through the DevTools protocol (the machines
// reach no push service) shown as a notification (as the worker has the browser show it), a click on one bringing the page to it,
// and the subscription flow as far as an offline browser goes, ending as a device that the
// page lists and unpairs. Run by CTest with WEXO_SANDBOX_PASSWORD set.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { launchChromium, servedAt } = require('./support');

const build = process.env.PN_BUILD_DIR || path.resolve(__dirname, '../../build');
const webapi = path.join(build, 'bin/wexo-webapi');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';
const API = 'WEXO.Core.PersonalNotification.';
const KEY_FILE = '/usr/wexo/var/notification/vapid_public.txt';
// A name Chromium reaches over plain HTTP, which makes the page no secure context.
const PLAIN_HOST = 'appliance.test';

let server;
let base;
let browser;

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

function writeKey() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  fs.writeFileSync(KEY_FILE, b64url(ecdh.getPublicKey()) + '\n', { mode: 0o644 });
}

// A subscription of the form PushSubscription.toJSON() gives, of a push service never reached.
function madeUpSubscription(tag) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return { endpoint: 'https://push.invalid/send/' + tag, expirationTime: null,
           keys: { p256dh: b64url(ecdh.getPublicKey()), auth: b64url(crypto.randomBytes(16)) } };
}

const sids = new Map();
async function call(user, api, method, params = {}) {
  if (!sids.has(user)) {
    const response = await fetch(base + '/webapi/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: user, passwd: password }),
    });
    sids.set(user, (await response.json()).data.sid);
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

// The user's browser devices, as the host lists them beside the module's phones.
async function browsers(user) {
  await call(user, 'Device', 'list');  // logs in
  const response = await fetch(base + '/webapi/push/devices', { headers: { 'X-Wexo-Sid': sids.get(user) } });
  const answer = await response.json();
  assert.equal(answer.success, true, 'push devices: ' + JSON.stringify(answer));
  return answer.data;
}

async function logIn(account, { url = base, permissions = ['notifications'], on = browser } = {}) {
  const context = await on.newContext({ viewport: { width: 1280, height: 800 } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: url });
  const page = await context.newPage();
  await page.goto(url + '/');
  await page.locator('#login-view').getByLabel('Account').fill(account);
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  return { context, page };
}

// The page's service worker, once it is active.
async function activeWorker(context, page) {
  const scriptURL = await page.evaluate(async () => (await navigator.serviceWorker.ready).active.scriptURL);
  assert.equal(scriptURL, base + '/sw.js');
  return context.serviceWorkers().find((w) => w.url() === scriptURL) ||
         context.waitForEvent('serviceworker', (w) => w.url() === scriptURL);
}

// The DevTools registration id of the page's worker.
async function registrationId(cdp) {
  const found = new Promise((resolve) => {
    cdp.on('ServiceWorker.workerRegistrationUpdated', ({ registrations }) => {
      const mine = registrations.find((r) => r.scopeURL === base + '/' && !r.isDeleted);
      if (mine) resolve(mine.registrationId);
    });
  });
  await cdp.send('ServiceWorker.enable');
  return found;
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

// Records in the worker each notification it has the browser show, once shown: what
// getNotifications() would list, without its lag (headless Chromium may leave a shown
// notification out of that list for a while).
function recordShown(worker) {
  return worker.evaluate(() => {
    self.shownForTest = [];
    const show = self.registration.showNotification.bind(self.registration);
    self.registration.showNotification = async (title, options = {}) => {
      await show(title, options);
      const shown = { title, body: options.body, tag: options.tag, data: options.data };
      if (options.requireInteraction) shown.requireInteraction = true;
      if (options.silent) shown.silent = true;
      self.shownForTest.push(shown);
    };
  });
}

function shownNotification(worker, title) {
  return until('the notification "' + title + '"', () => worker.evaluate(
    (wanted) => self.shownForTest.find((n) => n.title === wanted) || null, title));
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');
  server = spawn(webapi, ['serve', '--listen', '127.0.0.1:0', '--allow-host', '127.0.0.1',
                          '--allow-host', PLAIN_HOST], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await servedAt(server);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
});

test('the page registers its service worker at the root and links an installable manifest', async () => {
  const { context, page } = await logIn('alice');
  const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
  assert.equal(scope, base + '/');
  await activeWorker(context, page);

  const cdp = await context.newCDPSession(page);
  const manifest = await cdp.send('Page.getAppManifest');
  assert.equal(manifest.url, base + '/manifest.webmanifest');
  assert.deepEqual(manifest.errors, []);
  const data = JSON.parse(manifest.data);
  assert.equal(data.display, 'standalone');
  assert.equal(data.start_url, '/');
  assert.ok(data.theme_color);
  assert.deepEqual(data.icons.map((i) => i.sizes).sort(), ['192x192', '512x512']);
  // Each icon is a PNG of its size, as the browser decodes it.
  for (const icon of data.icons) {
    const size = await page.evaluate(async (src) => {
      const image = new Image();
      image.src = src;
      await image.decode();
      return image.naturalWidth + 'x' + image.naturalHeight;
    }, icon.src);
    assert.equal(size, icon.sizes);
  }
  await context.close();
});

test('a push is shown by the worker as a notification, and a click brings the page to it', async () => {
  for (let i = 0; i < 25; ++i) await call('alice', 'Event', 'fire', { package: 'qor' });
  const listed = await fetch(base + '/webapi/notifications?limit=100', { headers: { 'X-Wexo-Sid': sids.get('alice') } });
  const oldest = (await listed.json()).data.list.at(-1);  // beyond the page's first 20

  const { context, page } = await logIn('alice');
  const worker = await activeWorker(context, page);
  const cdp = await context.newCDPSession(page);
  const id = await registrationId(cdp);
  const payload = { id: oldest.id, package: 'qor', tag: 'TestMail', title: 'Sauvegarde terminée',
                    message: 'La tâche « nuit » est finie.', sent_time: oldest.sent_time };
  await recordShown(worker);
  await cdp.send('ServiceWorker.deliverPushMessage', { origin: base, registrationId: id, data: JSON.stringify(payload) });
  const shown = await shownNotification(worker, payload.title);
  assert.deepEqual(shown, { title: payload.title, body: payload.message, tag: 'pn-' + oldest.id,
                            data: { url: '/#event-' + oldest.id, id: oldest.id } });
  // An important one stays until it is seen, an informational one comes without a sound.
  for (const [level, shownAs] of [['Important', { requireInteraction: true }], ['Information', { silent: true }]]) {
    const leveled = Object.assign({}, payload, { title: level + ' one', level });
    await cdp.send('ServiceWorker.deliverPushMessage', { origin: base, registrationId: id, data: JSON.stringify(leveled) });
    assert.deepEqual(await shownNotification(worker, leveled.title),
                     Object.assign({ title: leveled.title, body: payload.message, tag: 'pn-' + oldest.id,
                                     data: { url: '/#event-' + oldest.id, id: oldest.id } }, shownAs));
  }
  // A push without a payload it can read still shows something.
  await cdp.send('ServiceWorker.deliverPushMessage', { origin: base, registrationId: id, data: 'not json' });
  assert.match((await shownNotification(worker, 'Notifications')).body, /new notification/);

  // What a click on it does, run in the worker: the open page brings that notification into view.
  assert.equal(await page.locator('#events-list li.event[data-id="' + oldest.id + '"]').count(), 0);
  await worker.evaluate((data) => openAt(data), shown.data);
  const item = page.locator('#events-list li.event.shown');
  await item.waitFor();
  assert.equal(await item.getAttribute('data-id'), String(oldest.id));
  assert.equal(await page.evaluate(() => location.hash), '#event-' + oldest.id);
  assert.ok(await item.evaluate((el) => el === document.activeElement));
  await context.close();

  // A page opened at that address shows it too.
  const again = await browser.newContext({ viewport: { width: 390, height: 844 } });
  const opened = await again.newPage();
  await opened.goto(base + '/#event-' + oldest.id);
  await opened.locator('#login-view').getByLabel('Account').fill('alice');
  await opened.locator('#login-view').getByLabel('Password').fill(password);
  await opened.getByRole('button', { name: 'Log in' }).click();
  await opened.locator('#events-list li.event.shown[data-id="' + oldest.id + '"]').waitFor();
  await again.close();
});

test('"Notify me in this browser" explains what stops it, and a subscription becomes a device that unpairs', async () => {
  fs.rmSync(KEY_FILE, { force: true });
  const { context, page } = await logIn('bob');
  const button = page.getByRole('button', { name: 'Notify me in this browser' });
  const status = page.locator('#push-status');
  await button.click();
  await status.filter({ hasText: 'Push notifications are not set up on this appliance' }).waitFor();

  writeKey();
  await button.click();
  // Offline, the browser's push service cannot be reached: the page says so (or, were it
  // reached, pairs the browser).
  await status.filter({ hasText: /could not reach its push service|now gets your notifications/ }).waitFor({ timeout: 60000 });

  // The rest as the page does it with a subscription the browser would have given; the
  // browser's push manager hands it out as this browser's own.
  const made = madeUpSubscription('bob-1');
  await page.evaluate(async (subscription) => {
    window.unsubscribed = [];
    PushManager.prototype.getSubscription = async () => ({
      endpoint: subscription.endpoint,
      unsubscribe: async () => window.unsubscribed.push(subscription.endpoint) > 0,
    });
    const { loadDevices, postSubscription } = await import('/devices.js');
    await postSubscription(subscription);
    await loadDevices();
  }, made);
  const device = page.locator('#devices-list .device');
  await device.filter({ hasText: 'Web browser · this one' }).waitFor();
  const name = await device.locator('.device-name').innerText();
  assert.match(name, /^\S+ on Linux$/);
  // Device list knows the phones' kinds only: the browser is the host's to list.
  assert.equal((await call('bob', 'Device', 'list')).count, 0);
  let stored = await browsers('bob');
  assert.equal(stored.count, 1);
  assert.deepEqual(stored.list[0], { id: stored.list[0].id, package: 'browser', device_name: name,
                                     identity: JSON.stringify({ endpoint: made.endpoint }) });
  // The same browser again replaces its device; another browser is a device of its own.
  await page.evaluate(async (subscription) => (await import('/devices.js')).postSubscription(subscription), made);
  const other = await fetch(base + '/webapi/push/subscribe', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': sids.get('bob') },
    body: JSON.stringify(Object.assign(madeUpSubscription('bob-2'), { name: 'Firefox on Windows' })),
  });
  assert.equal((await other.json()).success, true);
  assert.equal((await browsers('bob')).count, 2);
  await page.evaluate(async () => (await import('/devices.js')).loadDevices());

  const unpair = async (device) => {
    await page.getByLabel(device).check();
    await page.getByRole('button', { name: 'Unpair selected devices' }).click();
    await page.getByRole('dialog', { name: 'Unpair ' + device + '?' }).getByRole('button', { name: 'Unpair device' }).click();
    await page.locator('#devices-status').filter({ hasText: 'Unpaired ' + device + '.' }).waitFor();
  };
  // Unpairing another browser leaves this one's subscription; unpairing this one ends it.
  await unpair('Firefox on Windows');
  assert.deepEqual(await page.evaluate(() => window.unsubscribed), []);
  await device.filter({ hasText: 'Web browser · this one' }).waitFor();
  await unpair(name);
  await page.locator('#devices-empty').waitFor();
  assert.deepEqual(await page.evaluate(() => window.unsubscribed), [made.endpoint]);
  stored = await browsers('bob');
  assert.equal(stored.count, 0);
  await context.close();

  // A browser that is not allowed to show notifications.
  const refused = await logIn('bob', { permissions: [] });
  await refused.page.getByRole('button', { name: 'Notify me in this browser' }).click();
  await refused.page.locator('#push-status').filter({ hasText: /set to block notifications|not allowed to show notifications/ }).waitFor();
  assert.equal(await refused.page.locator('#push-status.error').count(), 1);
  await refused.context.close();
});

test('over plain HTTP off localhost the page says that push needs HTTPS', async () => {
  const port = new URL(base).port;
  const plain = await launchChromium(['--host-resolver-rules=MAP ' + PLAIN_HOST + ' 127.0.0.1']);
  try {
    const { page } = await logIn('alice', { url: 'http://' + PLAIN_HOST + ':' + port, permissions: [], on: plain });
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
    await page.getByRole('button', { name: 'Notify me in this browser' }).click();
    await page.locator('#push-status').filter({ hasText: 'only to a page opened over HTTPS' }).waitFor();
  } finally {
    await plain.close();
  }
});

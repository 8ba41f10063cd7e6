// What the page's tests share: a host and a headless Chromium per file (start, stop), an app's
// calls, the checks of a screen (kept in <build>/artifacts/browser/), and logging in.
'use strict';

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

// Starts the host and Chromium, with the devices the tests expect paired; returns the host's
// address and whether it answers GET /webapi/notifications.
async function start() {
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
  return { base, historyRoute };
}

async function stop() {
  if (browser) await browser.close();
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
}

module.exports = {
  SIZES, artifacts, password, succeed, pairDevice, layoutProblems, checkScreen, feedback, ready,
  open, logIn, unreadInHeading, historyIds, start, stop,
};

// The page's search of the history and its "Delete all of this app", in headless Chromium
// inside the sandbox (run by CTest with WEXO_SANDBOX_PASSWORD set), at a desktop and a phone
// size: axe-core and the layout checked on each screen, screenshots in
// <build>/artifacts/browser/.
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
const SIZES = [
  { name: 'desktop', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];

let server;
let base;
let browser;
let sid;

async function api(route, body) {
  const response = await fetch(base + route, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Wexo-Sid': sid },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  assert.equal(answer.success, true, route + ': ' + JSON.stringify(answer));
  return answer.data;
}

function fire(tag, pkg, extra) {
  return api('/webapi/entry', {
    api: 'WEXO.Core.PersonalNotification.Event', version: 1, method: 'fire',
    params: Object.assign({ package: pkg }, tag ? { tag } : {}, extra ? { extra_info: extra } : {}),
  });
}

async function checkScreen(page, size, label, { fullPage = true } = {}) {
  await page.screenshot({ path: path.join(artifacts, size.name + '-' + label + '.png'), fullPage });
  const problems = await page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const found = [];
    if (document.documentElement.scrollWidth > width) found.push('the page is wider than ' + width);
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (!box.width || !box.height || el.closest('.visually-hidden')) continue;
      const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '');
      if (box.left < -0.5 || box.right > width + 0.5) found.push(name + ' sticks out');
      if (el.matches('button, select, input') && (box.width < 24 || box.height < 24)) found.push(name + ' is small');
    }
    return found.slice(0, 12);
  });
  assert.deepEqual(problems, [], label + ' at ' + size.name);
  const result = await new AxeBuilder({ page }).analyze();
  assert.deepEqual(result.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')),
                   [], label + ' at ' + size.name);
}

async function logIn(size) {
  const context = await browser.newContext({ viewport: { width: size.width, height: size.height } });
  const page = await context.newPage();
  await page.goto(base + '/');
  await page.locator('#login-view').getByLabel('Account').fill('alice');
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  return { context, page };
}

function listed(page) {
  return page.locator('#events-list li.event').evaluateAll((items) => items.map((i) => Number(i.dataset.id)));
}

// The list once it shows exactly `ids`, in that order.
async function shows(page, ids) {
  await page.waitForFunction((wanted) => {
    const list = [...document.querySelectorAll('#events-list li.event')].map((i) => Number(i.dataset.id));
    return JSON.stringify(list) === JSON.stringify(wanted);
  }, ids);
}

async function search(page, words) {
  await page.getByRole('searchbox', { name: 'Search' }).fill(words);
  await page.getByRole('button', { name: 'Search', exact: true }).click();
}

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  fs.mkdirSync(artifacts, { recursive: true });
  // The tests fire more than a person's burst.
  server = spawn(webapi, ['serve', '--listen', '127.0.0.1:0', '--fire-burst', '500'],
                 { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await servedAt(server);
  const response = await fetch(base + '/webapi/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: 'alice', passwd: password }),
  });
  sid = (await response.json()).data.sid;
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
  test(`the search finds what alice reads, filters and pages it, and clearing it shows the history (${size.name})`, async () => {
    const word = 'photos' + size.name;
    await fire('BackupDone', 'BackupCenter', { TASK: word });
    await fire('BackupFailed', 'BackupCenter', { TASK: word, REASON: 'disk full' });
    for (let i = 0; i < 22; ++i) await fire(null, 'qor');
    const history = (await api('/webapi/notifications?limit=100')).list;
    const tests = history.filter((n) => n.package === 'qor').map((n) => n.id);
    const backups = history.filter((n) => n.package === 'BackupCenter' && n.message.includes(word));
    assert.deepEqual(backups.map((n) => n.level), ['Important', 'Information']);
    const [failed, done] = backups.map((n) => n.id);

    const { context, page } = await logIn(size);
    const before = await listed(page);

    // Two words, the last one a prefix, in the title and the text.
    await search(page, 'backup ' + word.slice(0, -2));
    await shows(page, [failed, done]);
    await page.locator('#events-status', { hasText: '2 notifications match' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Mark all read' }).isVisible(), false);
    await checkScreen(page, size, '30-search-found');

    // Its level, then its read state: the failed one is Important and unread.
    await page.getByLabel('Importance').selectOption('Important');
    await shows(page, [failed]);
    await page.getByLabel('Read state').selectOption('read');
    await page.locator('#search-empty').waitFor();
    await page.locator('#events-status', { hasText: 'No notifications match' }).waitFor();
    await checkScreen(page, size, '31-search-none');
    await page.getByLabel('Read state').selectOption('unread');
    await shows(page, [failed]);
    await page.getByLabel('Importance').selectOption('');
    await page.getByLabel('Read state').selectOption('all');

    // Pages of 20 like the history, newest first.
    await search(page, 'test message');
    const newest = tests.slice(0, 20);
    await shows(page, newest);
    await page.getByRole('button', { name: 'Show more' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#events-list li.event').length > 20);
    const more = await listed(page);
    assert.deepEqual(more.slice(0, 20), newest);
    assert.ok(more.length > 20, String(more));
    assert.ok(more.every((id) => tests.includes(id)), String(more));

    // Words that are no words are refused in words.
    await search(page, '-- ...');
    await page.locator('#events-status', { hasText: 'Search for one or more words' }).waitFor();

    // Typing alone searches, after a pause; clearing returns to the history.
    await page.getByRole('searchbox', { name: 'Search' }).fill(word);
    await shows(page, [failed, done]);
    await page.getByRole('button', { name: 'Clear search' }).click();
    await shows(page, before);
    assert.equal(await page.locator('#search-empty').isVisible(), false);
    await context.close();
  });

  test(`"Delete all of this app" asks first and deletes only that app's notifications (${size.name})`, async () => {
    for (let i = 0; i < 3; ++i) await fire('BackupDone', 'BackupCenter', { TASK: 'gone' + i });
    await fire(null, 'qor');
    const kept = (await api('/webapi/notifications?limit=1')).list[0].id;
    const { context, page } = await logIn(size);
    const deleteApp = page.getByRole('button', { name: 'Delete all of this app' });
    assert.equal(await deleteApp.isVisible(), false);  // all apps shown
    await page.getByLabel('Show').selectOption({ label: 'Backup Center' });
    await deleteApp.waitFor();

    await deleteApp.click();
    let dialog = page.getByRole('dialog', { name: 'Delete all notifications of Backup Center?' });
    await dialog.waitFor();
    await checkScreen(page, size, '32-delete-app-asks', { fullPage: false });
    await dialog.getByRole('button', { name: 'Keep' }).click();
    await page.locator('#events-status', { hasText: 'Nothing was deleted.' }).waitFor();
    assert.ok((await api('/webapi/notifications?package=BackupCenter&limit=100')).list.length >= 3);

    await deleteApp.click();
    dialog = page.getByRole('dialog', { name: 'Delete all notifications of Backup Center?' });
    await dialog.getByRole('button', { name: 'Delete all' }).click();
    await page.locator('#events-status', { hasText: /Deleted \d+ notifications of Backup Center\./ }).waitFor();
    await page.locator('#events-empty').waitFor();
    assert.equal(await deleteApp.isVisible(), false);
    await checkScreen(page, size, '33-delete-app-done');
    assert.deepEqual((await api('/webapi/notifications?package=BackupCenter')).list, []);
    assert.deepEqual((await api('/webapi/notifications/search?q=gone0')).list, []);
    const left = (await api('/webapi/notifications?limit=100')).list.map((n) => n.id);
    assert.ok(left.includes(kept), String(left));

    // One that arrives on the open page brings the button back.
    await fire('BackupDone', 'BackupCenter', { TASK: 'new' });
    await page.locator('#events-list li.event').waitFor();
    await deleteApp.waitFor();
    await context.close();
  });
}

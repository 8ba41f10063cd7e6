// The page's history: a test notification, paging per app, the pull API's fall-back, live ones,
// a message of one's own shown as text, and read state and deletion on the user's other screen.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fixture = require('./page_fixture');

const {
  SIZES, succeed, checkScreen, feedback, ready, logIn, unreadInHeading, historyIds,
} = fixture;

let base;
let historyRoute;

before(async () => {
  ({ base, historyRoute } = await fixture.start());
});
after(fixture.stop);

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

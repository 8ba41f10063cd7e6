// Every section of the page for an administrator and an ordinary user at a desktop and a phone
// size, on the narrowest phone and in dark mode: within the viewport, tap targets, axe-core.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fixture = require('./page_fixture');

const { SIZES, artifacts, layoutProblems, checkScreen, logIn } = fixture;

before(fixture.start);
after(fixture.stop);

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

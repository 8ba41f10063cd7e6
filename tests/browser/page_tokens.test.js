// The page's access tokens: made, shown once with commands that work as copied, listed with
// their use, and revoked.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fixture = require('./page_fixture');

const { SIZES, checkScreen, feedback, ready, logIn } = fixture;

let base;

before(async () => {
  ({ base } = await fixture.start());
});
after(fixture.stop);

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

// The page's login and sessions: a wrong password refused in words, a session that ends
// behind the page's back (logged in again in place, nothing typed lost), and logging out.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fixture = require('./page_fixture');

const { SIZES, password, succeed, checkScreen, feedback, open, logIn } = fixture;

before(fixture.start);
after(fixture.stop);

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

for (const size of SIZES) {
  test(`an ended session asks to log in again in place and keeps what was typed (${size.name})`, async () => {
    await succeed('alice', 'Settings', 'set', { package: 'MediaShelf', email_enable: false, mobile_enable: false });
    const { context, page } = await logIn('alice', size);
    await page.getByLabel('App', { exact: true }).selectOption('MediaShelf');
    await page.waitForFunction(() => document.getElementById('email_recipient').value === '');
    await page.getByLabel('to my mobile devices').check();
    await page.getByLabel('Recipient').fill('alice@media.example');
    // The session ends behind the page's back.
    await page.evaluate(async () => {
      const { state } = await import('/shared.js');
      await fetch('/webapi/logout', { method: 'POST', headers: { 'X-Wexo-Csrf': state.csrf } });
    });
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

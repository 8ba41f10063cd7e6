// A person's browser on the installed host: headless Chromium that trusts only the certificate
// the package made (by its key's SPKI hash), the page over HTTPS, a login through the form and
// the history the page reads from the module once logged in. Run by boot_test in the booted
// system's network:
//
//   WEXO_LOGIN_PASSWORD=... node page_login.js URL ACCOUNT SPKI_HASH
//
// Exits non-zero (with the reason on stderr) on any failure.
'use strict';

const assert = require('node:assert/strict');
const { launchChromium } = require('../browser/support');

const [url, account, spki] = process.argv.slice(2);
const password = process.env.WEXO_LOGIN_PASSWORD || '';

async function withBrowser(hash, body) {
  const browser = await launchChromium(['--ignore-certificate-errors-spki-list=' + hash]);
  try {
    const context = await browser.newContext();
    await body(await context.newPage());
  } finally {
    await browser.close();
  }
}

async function main() {
  assert.ok(url && account && spki && password, 'usage: WEXO_LOGIN_PASSWORD=... page_login.js URL ACCOUNT SPKI_HASH');

  // A browser that trusts another key refuses the host: the hash is what lets the one below in.
  await withBrowser('AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=', async (page) => {
    await assert.rejects(page.goto(url, { timeout: 30000 }), /ERR_CERT/);
  });

  await withBrowser(spki, async (page) => {
    const calls = [];
    page.on('response', (response) => {
      if (response.url().endsWith('/webapi/entry')) calls.push(response);
    });
    await page.goto(url, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.isSecureContext), true);
    await page.locator('#login-view').getByLabel('Account').fill(account);
    await page.locator('#login-view').getByLabel('Password').fill(password);
    await page.getByRole('button', { name: 'Log in' }).click();
    await page.locator('#whoami').filter({ hasText: 'Logged in as ' + account }).waitFor({ timeout: 30000 });
    await page.waitForFunction(() => document.body.dataset.ready === 'yes', null, { timeout: 30000 });
    // The account was sent a notification before: the history shows it.
    await page.locator('#events-list li.event').first().waitFor({ timeout: 30000 });
    assert.ok(calls.length > 0, 'the page made no module call');
    for (const response of calls) {
      assert.equal(response.status(), 200, response.url());
      assert.equal((await response.json()).success, true, response.url());
    }
  });
}

main().then(() => console.log('page_login: ok'), (error) => {
  console.error('page_login: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});

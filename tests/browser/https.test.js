// The page over HTTPS in headless Chromium, inside the sandbox: the host with a certificate
// made here, its plain listener sending the browser on to https, the login form and the calls
// the page makes once logged in.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launchChromium, servedAt } = require('./support');

const build = process.env.PN_BUILD_DIR || path.resolve(__dirname, '../../build');
const webapi = path.join(build, 'bin/wexo-webapi');
const password = process.env.WEXO_SANDBOX_PASSWORD || '';

let server;
let browser;
let dir;

before(async () => {
  assert.ok(password, 'WEXO_SANDBOX_PASSWORD is not set');
  assert.equal(process.env.WEXO_SANDBOX, '1', 'run inside the sandbox');
  // A self-signed pair; the key readable by the HTTP process's group, as installed.
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'https-test-'));
  fs.chmodSync(dir, 0o755);
  const cert = path.join(dir, 'host.crt');
  const key = path.join(dir, 'host.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost'], { stdio: 'ignore' });
  execFileSync('chgrp', ['nogroup', key]);
  fs.chmodSync(key, 0o640);
  server = spawn(webapi, ['serve', '--listen', '127.0.0.1:0', '--redirect-listen', '127.0.0.1:0',
    '--tls-cert', cert, '--tls-key', key], { stdio: ['ignore', 'pipe', 'inherit'] });
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.removeAllListeners('exit');
    server.kill('SIGTERM');
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a user opens the plain address, lands on https and logs in', async () => {
  const { https, plain } = await servedAt(server, ['https', 'http']);
  // The certificate is the test's own, not one of a CA the browser knows.
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  const calls = [];
  page.on('response', (response) => {
    if (response.url().endsWith('/webapi/entry')) calls.push(response);
  });
  await page.goto(plain + '/');
  assert.equal(new URL(page.url()).origin, https);
  assert.equal(await page.evaluate(() => window.isSecureContext), true);

  await page.locator('#login-view').getByLabel('Account').fill('alice');
  await page.locator('#login-view').getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#whoami').filter({ hasText: 'Logged in as alice' }).waitFor();
  await page.waitForFunction(() => document.body.dataset.ready === 'yes');
  assert.ok(calls.length > 0, 'the page made no module call');
  for (const response of calls) {
    assert.equal(response.status(), 200);
    assert.equal((await response.json()).success, true, response.url());
  }
  const [cookie] = (await context.cookies()).filter((c) => c.name === 'id');
  assert.equal(cookie.secure, true);
  assert.equal(cookie.httpOnly, true);
  await context.close();
});

// What the browser tests share: programs on PATH, the host's address once `serve` prints it,
// and headless Chromium as the sandbox can run it.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

function onPath(program) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (e) { /* next */ }
  }
  throw new Error(program + ' is not on PATH');
}

// The base URL that a `wexo-webapi serve --listen 127.0.0.1:0` child prints when it listens.
function servedAt(server) {
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const match = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (match) resolve(match[0]);
    });
    server.on('exit', (code) => reject(new Error('serve ended with ' + code)));
  });
}

// `extraArgs`: more of Chromium's switches (e.g. host resolver rules).
function launchChromium(extraArgs = []) {
  const root = process.getuid() === 0;
  return chromium.launch({
    executablePath: onPath('chromium'),
    headless: true,
    chromiumSandbox: !root,  // Chromium's own sandbox does not run as root
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'].concat(root ? ['--no-sandbox'] : [], extraArgs),
  });
}

module.exports = { onPath, servedAt, launchChromium };

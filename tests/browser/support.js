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
// With `schemes` (such as ['https', 'http'] for HTTPS and its redirecting listener), an object
// of the URL of each, in the order the host prints them.
function servedAt(server, schemes = null) {
  const wanted = schemes || ['http'];
  return new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const found = [...out.matchAll(/(https?):\/\/127\.0\.0\.1:\d+/g)];
      if (found.length < wanted.length) return;
      const urls = {};
      wanted.forEach((scheme, i) => {
        if (found[i][1] !== scheme) reject(new Error('serve printed ' + out));
        urls[scheme === 'http' && wanted.includes('https') ? 'plain' : scheme] = found[i][0];
      });
      resolve(schemes ? urls : urls.http);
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

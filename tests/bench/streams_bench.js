// Fire-to-stream latency of the HTTP host: STREAMS open streams (`/webapi/events`) spread over
// USERS accounts, each of which fires to herself in turn through the host; the time from
// sending a fire to its event arriving on each of that user's streams is one sample. Fires
// go one at a time, the next once every stream of the last one's user has its event. Run by
// scripts/bench-streams inside the sandbox, never by CTest.
//
//   node streams_bench.js URL PASSWORD STREAMS USERS FIRES
'use strict';

const http = require('node:http');

const [url, password, streamsText, usersText, firesText] = process.argv.slice(2);
const streams = Number(streamsText);
const users = Number(usersText);
const fires = Number(firesText);
const API = 'WEXO.Core.PersonalNotification.';
const { hostname, port } = new URL(url);
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

function post(path, form, headers = {}) {
  const body = new URLSearchParams(form).toString();
  return new Promise((resolve, reject) => {
    const request = http.request(
      { hostname, port, path, method: 'POST', agent,
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers } },
      (response) => {
        let text = '';
        response.on('data', (chunk) => { text += chunk; });
        response.on('end', () => resolve(JSON.parse(text)));
      });
    request.on('error', reject);
    request.end(body);
  });
}

function userName(i) { return users === 1 ? 'alice' : `bench${String(i).padStart(3, '0')}`; }

// Calls onEvent(id) for each event of the stream; resolves once the stream is open.
function open(sid, onEvent) {
  return new Promise((resolve, reject) => {
    const request = http.get(
      { hostname, port, path: '/webapi/events', headers: { 'X-Wexo-Sid': sid }, agent: false },
      (response) => {
        if (response.statusCode !== 200) return reject(new Error(`stream: ${response.statusCode}`));
        let text = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => {
          text += chunk;
          for (let end; (end = text.indexOf('\n\n')) >= 0; text = text.slice(end + 2)) {
            if (text.startsWith('id: ')) onEvent(Number(text.slice(4, text.indexOf('\n'))));
          }
        });
        resolve(request);
      });
    request.on('error', reject);
  });
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

async function main() {
  const sids = [];
  for (let i = 0; i < users; ++i) {
    const answer = await post('/webapi/login', { account: userName(i), passwd: password });
    if (!answer.success) throw new Error(`login of ${userName(i)} failed`);
    sids.push(answer.data.sid);
  }
  // The fire under way: its user, when it was sent, and the streams still waiting for it.
  let current = null;
  const samples = [];
  const open_ = [];
  for (let s = 0; s < streams; ++s) {
    const user = s % users;
    open_.push(await open(sids[user], () => {
      if (current === null || current.user !== user || current.seen.has(s)) return;
      current.seen.add(s);
      if (current.record) samples.push(Number(process.hrtime.bigint() - current.sent) / 1e6);
      if (current.seen.size === current.expected) current.done();
    }));
  }
  const perUser = (user) => Math.floor(streams / users) + (user < streams % users ? 1 : 0);
  const warmup = Math.min(20, fires);
  for (let f = 0; f < warmup + fires; ++f) {
    const user = f % users;
    await new Promise((resolve, reject) => {
      const timeout = setTimeout(() => reject(new Error(`fire ${f} did not reach its streams`)), 30000);
      current = { user, seen: new Set(), expected: perUser(user), record: f >= warmup,
                  sent: process.hrtime.bigint(),
                  done: () => { clearTimeout(timeout); resolve(); } };
      post('/webapi/entry',
           { api: `${API}Event`, version: '1', method: 'fire', package: 'BackupCenter',
             tag: 'BackupFailed' },
           { 'X-Wexo-Sid': sids[user] })
        .then((answer) => { if (!answer.success) reject(new Error(JSON.stringify(answer))); },
              reject);
    });
  }
  samples.sort((a, b) => a - b);
  console.log(`${String(streams).padStart(5)} streams of ${String(users).padStart(3)} users: ` +
              `p50 ${percentile(samples, 50).toFixed(2)} ms  p99 ${percentile(samples, 99).toFixed(2)} ms` +
              `  (${samples.length} samples)`);
  for (const request of open_) request.destroy();
  agent.destroy();
}

main().catch((error) => { console.error(`streams_bench: ${error.message}`); process.exit(1); });

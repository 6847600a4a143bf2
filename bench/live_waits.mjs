// What 200 screens each holding a wait for news cost the server: its
// resident memory and CPU time with no screen waiting, then with all 200
// waiting (each waits again as soon as its wait is answered, as a player
// does), and how long one publish takes to answer all 200.
//
// The server runs on the largest state the limits allow, with every screen
// on one building (gen_state_tool --one-building), so one publish is news to
// all of them. Memory is VmRSS from /proc; CPU is the server's user and
// system time over a quiet window, in percent of one core.
//
// Usage: node bench/live_waits.mjs
//   DIRECTORY_EXE    the executable (default build/directory)
//   GEN_STATE_TOOL   the state generator (default: gen_state_tool beside it)
//   PUBLISHES        publishes measured (default 5)
// Needs the browser tests' packages: (cd tests/browser && npm ci).

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { execFileAsync, exePath, freePort, OwnerClient, waitFor } from '../tests/browser/harness.mjs';

const publishes = Number(process.env.PUBLISHES || 5);
const kQuietMs = 10000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

// User plus system time in clock ticks (100 per second on Linux).
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

async function cpuPercent(pid, ms) {
  const before = cpuTicks(pid);
  await sleep(ms);
  return ((cpuTicks(pid) - before) / 100 / (ms / 1000)) * 100;
}

const work = await mkdtemp(join(tmpdir(), 'live-waits-'));
const password = `live-waits-${Math.random().toString(16).slice(2)}`;
const dataDir = join(work, 'data');
const tool = process.env.GEN_STATE_TOOL || join(dirname(exePath()), 'gen_state_tool');
await execFileAsync(tool, ['--one-building', dataDir, work, password]);
const tokens = (await readFile(join(work, 'tokens.txt'), 'utf8')).trim().split('\n');

const port = await freePort();
const origin = `http://127.0.0.1:${port}`;
const server = spawn(exePath(), ['serve', '-data', dataDir, '-listen', `127.0.0.1:${port}`, '-public-url', origin],
  { stdio: 'ignore' });
const exited = new Promise((resolve) => server.on('exit', resolve));
let stopping = false;

try {
  await waitFor(async () => (await fetch(origin + '/healthz')).ok, 'the server to answer');
  const login = await fetch(origin + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'owner', password }),
  });
  if (login.status !== 200) throw new Error(`login: ${login.status}`);
  const cookie = (login.headers.get('set-cookie') || '').split(';')[0];
  const session = await (await fetch(origin + '/api/session', { headers: { Cookie: cookie } })).json();
  const owner = new OwnerClient(origin, cookie, session.csrf);
  const building = (await owner.state()).buildings[0];
  let revision = building.published.revision;

  await sleep(1000);
  const idleRss = rssKiB(server.pid);
  const idleCpu = await cpuPercent(server.pid, kQuietMs);

  // Each screen waits again as soon as it is answered; every answer is
  // stamped so that a publish can be timed to its last one.
  const answeredAt = new Array(tokens.length).fill(0);
  const answeredWith = new Array(tokens.length).fill(0);
  let failures = 0;
  const screen = async (i) => {
    while (!stopping) {
      try {
        const r = await fetch(origin + '/api/player/wait', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${tokens[i]}` },
          body: JSON.stringify({ revision }),
        });
        const reply = await r.json();
        if (r.status !== 200) throw new Error(`${r.status} ${JSON.stringify(reply)}`);
        if (reply.changed) {
          answeredAt[i] = performance.now();
          answeredWith[i] = reply.revision;
        }
      } catch (e) {
        if (stopping) return;
        failures++;
        if (failures === 1) console.log(`a wait failed: ${e.message}`);
        await sleep(1000);
      }
    }
  };
  const screens = tokens.map((_, i) => screen(i));
  await sleep(2000);
  const waitingRss = rssKiB(server.pid);
  const waitingCpu = await cpuPercent(server.pid, kQuietMs);

  const times = [];
  const replies = [];
  for (let n = 0; n < publishes; n++) {
    const draft = (await owner.state()).buildings.find((b) => b.id === building.id);
    const saved = await owner.call('POST', `/api/buildings/${building.id}/save`, {
      version: draft.draftVersion, directory: draft.draft,
    });
    const start = performance.now();
    const snapshot = await owner.call('POST', `/api/buildings/${building.id}/publish`, { version: saved.version });
    const replied = performance.now();
    revision = snapshot.revision;
    await waitFor(async () => answeredWith.every((r) => r === snapshot.revision), 'every screen to hear of it');
    times.push(Math.max(...answeredAt) - start);
    replies.push(replied - start);
    await sleep(1000);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const sortedReplies = [...replies].sort((a, b) => a - b);

  const mib = (kib) => (kib / 1024).toFixed(1);
  console.log(`server with ${tokens.length} screens on one building (state ${tokens.length} screens, 20 buildings)`);
  console.log(`  resident memory: idle ${mib(idleRss)} MiB, with ${tokens.length} waiting ${mib(waitingRss)} MiB, ` +
    `growth ${mib(waitingRss - idleRss)} MiB (goal: at most 10 MB)`);
  console.log(`  CPU over ${kQuietMs / 1000} s: idle ${idleCpu.toFixed(1)} %, with ${tokens.length} waiting ` +
    `${waitingCpu.toFixed(1)} % of one core`);
  const median = (v) => v[Math.ceil(v.length / 2) - 1].toFixed(1);
  console.log(`  publish request to the last of ${tokens.length} screens answered, ${publishes} publishes: ` +
    `median ${median(sorted)} ms, max ${sorted.at(-1).toFixed(1)} ms (goal: within 1 s)`);
  console.log(`    of which the publish itself (the state written and synced to disk): ` +
    `median ${median(sortedReplies)} ms, max ${sortedReplies.at(-1).toFixed(1)} ms`);
  console.log(`  failed waits: ${failures}`);
  stopping = true;
  server.kill('SIGTERM');
  await Promise.allSettled(screens);
} finally {
  stopping = true;
  server.kill('SIGTERM');
  await exited;
  await rm(work, { recursive: true, force: true });
}

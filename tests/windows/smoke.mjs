// Smoke test of the Windows build: directory.exe under Wine runs `version`,
// pairs with the Linux server on loopback and plays as `player`, whose
// display API then serves the building's published directory.
//
// Usage: node tests/windows/smoke.mjs <linux directory> <directory.exe>
// Wine comes from PATH; WINEPREFIX and WINEDEBUG are taken from the
// environment. Exits 0 on success, 1 with a message on failure.
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { seedWithoutWeather } from '../browser/harness.mjs';

const [serverExe, windowsExe] = process.argv.slice(2).map((p) => p && resolve(p));
if (!serverExe || !windowsExe) {
  console.error('usage: node smoke.mjs <linux directory> <directory.exe>');
  process.exit(2);
}
// Wine starts slowly, the first time in a fresh prefix most of all.
const kStartTimeoutMs = 120000;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs a command; resolves to the child with out, err and exited (a promise
// of the exit status).
function launch(cmd, args, { cwd, stdin } = {}) {
  const child = spawn(cmd, args, { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '' };
  child.stdout.on('data', (d) => (proc.out += d));
  child.stderr.on('data', (d) => (proc.err += d));
  proc.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve(code ?? signal)));
  if (stdin !== undefined) child.stdin.end(stdin);
  return proc;
}

const wine = (args, options) => launch('wine', [windowsExe, ...args], options);

async function waitFor(check, what) {
  const deadline = Date.now() + kStartTimeoutMs;
  while (Date.now() < deadline) {
    try {
      if (await check()) return;
    } catch {
      // Not answering yet.
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function expectExit(proc, what) {
  const status = await proc.exited;
  if (status !== 0) throw new Error(`${what} exited with ${status}: ${proc.err}`);
}

async function json(r, what) {
  if (r.status < 200 || r.status > 299) throw new Error(`${what}: ${r.status} ${await r.text()}`);
  return r.json();
}

const work = await mkdtemp(join(tmpdir(), 'directory-windows-smoke-'));
const running = [];
let failed = false;
try {
  // version
  const version = wine(['version']);
  await expectExit(version, 'directory.exe version');
  if (version.out !== '0.1.0\n' && version.out !== '0.1.0\r\n') {
    throw new Error(`directory.exe version printed ${JSON.stringify(version.out)}`);
  }
  console.log('version: ok');

  // The Linux server with an owner and a registered screen.
  const serverPort = await freePort();
  const origin = `http://127.0.0.1:${serverPort}`;
  await seedWithoutWeather(join(work, 'server'), serverExe);
  const server = launch(serverExe, ['serve', '-data', join(work, 'server'),
    '-listen', `127.0.0.1:${serverPort}`, '-public-url', origin]);
  running.push(server);
  await waitFor(async () => (await fetch(origin + '/healthz')).ok, 'the server');
  const key = (await readFile(join(work, 'server', 'setup-key.txt'), 'utf8')).trim();
  const setup = await fetch(origin + '/api/setup', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ key, username: 'owner', password: 'correct horse battery staple' }),
  });
  await json(setup, 'setup');
  const cookie = (setup.headers.get('set-cookie') || '').split(';')[0];
  const session = await json(await fetch(origin + '/api/session', { headers: { Cookie: cookie } }),
    'session');
  const state = await json(await fetch(origin + '/api/state', { headers: { Cookie: cookie } }),
    'state');
  const building = state.buildings[0];
  const { code } = await json(await fetch(origin + '/api/devices', {
    method: 'POST',
    headers: { Cookie: cookie, 'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf },
    body: JSON.stringify({ buildingId: building.id, name: 'Lobby' }),
  }), 'register screen');

  // pair, with the code typed as on a Windows console (CR LF).
  const pair = wine(['pair', '-data', 'player-data', '-server', origin],
    { cwd: work, stdin: `${code}\r\n` });
  await expectExit(pair, 'directory.exe pair');
  if (!pair.out.includes('Screen paired. Credentials saved locally.')) {
    throw new Error(`directory.exe pair printed ${JSON.stringify(pair.out)}`);
  }
  console.log('pair: ok');

  // player, until its display API serves the published revision.
  const playerPort = await freePort();
  const local = `http://127.0.0.1:${playerPort}`;
  const player = wine(['player', '-data', 'player-data', '-listen', `127.0.0.1:${playerPort}`],
    { cwd: work });
  running.push(player);
  player.exited.then((status) => {
    if (running.includes(player)) console.error(`player exited early (${status}): ${player.err}`);
  });
  const revision = building.published.revision;
  await waitFor(async () => {
    const screen = await (await fetch(local + '/api/screen')).json();
    return screen.snapshot?.revision === revision;
  }, `the player to serve revision ${revision}`);
  const page = await fetch(local + '/display.html');
  if (page.status !== 200) throw new Error(`display.html: ${page.status}`);
  const health = await json(await fetch(local + '/healthz'), 'player health');
  console.log(`player: ok (revision ${revision}, ${JSON.stringify(health)})`);
} catch (e) {
  failed = true;
  console.error(`windows smoke test failed: ${e.message}`);
  for (const p of running) console.error(`--- log:\n${p.err}`);
} finally {
  for (const p of running.splice(0)) {
    p.child.kill('SIGTERM');
    await Promise.race([p.exited, new Promise((r) => setTimeout(r, 10000))]);
  }
  await rm(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

// Shared set-up of the browser tests: starts the real `directory` executable as
// central server and as screen player on free loopback ports, each on a fresh
// temporary data directory, drives the server's JSON API as the owner, and
// launches Debian's Chromium through playwright-core.
//
// Every process started here is also recorded in a module-level set and
// killed when the test process exits, so a failing test file leaks nothing
// even when its `after` hook never runs. Callers still stop what they start
// (in `after` or `finally`). Not meant to be shared between concurrently
// running test files: each file starts its own server and player.

import { execFile, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

// Runs a program to its end; rejects, with its stderr, unless it exits 0.
export const execFileAsync = promisify(execFile);
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

// How long a started process may take to answer its health check.
const kStartTimeoutMs = 20000;
// How long a stopped process may take to exit after SIGTERM before SIGKILL.
const kStopTimeoutMs = 10000;

export const kOwnerUsername = 'owner';
export const kOwnerPassword = 'correct horse battery staple';

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      child.kill('SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

// The built executable: $DIRECTORY_EXE, else build/directory in the repo.
export function exePath() {
  return process.env.DIRECTORY_EXE || join(repoRoot, 'build', 'directory');
}

// A loopback port that was free a moment ago.
export async function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

// Starts the executable with args; keeps its output for error messages.
function launch(args, { stdin } = {}) {
  const child = spawn(exePath(), args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => (proc.out += d));
  child.stderr.on('data', (d) => (proc.err += d));
  proc.exited = new Promise((resolveExit) => {
    child.on('error', (e) => {
      proc.err += String(e);
      running.delete(child);
      resolveExit(-1);
    });
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolveExit(code ?? signal);
    });
  });
  running.add(child);
  if (stdin !== undefined) child.stdin.end(stdin);
  else child.stdin.end();
  return proc;
}

// Ends a process with SIGTERM, or SIGKILL when it does not exit in time.
async function terminate(proc) {
  if (proc.child.exitCode !== null || proc.child.signalCode !== null) return;
  proc.child.kill('SIGTERM');
  let timer;
  const late = new Promise((r) => (timer = setTimeout(() => r('late'), kStopTimeoutMs)));
  const outcome = await Promise.race([proc.exited, late]);
  clearTimeout(timer);
  if (outcome === 'late') {
    proc.child.kill('SIGKILL');
    await proc.exited;
  }
}

// Polls origin + '/healthz' until it answers 200; throws with the process's
// standard error when it exits first or does not answer in time.
async function waitHealthy(origin, proc, what) {
  const deadline = Date.now() + kStartTimeoutMs;
  let exitCode = null;
  proc.exited.then((c) => (exitCode = c));
  while (Date.now() < deadline) {
    if (exitCode !== null) throw new Error(`${what} exited (${exitCode}): ${proc.err}`);
    try {
      const r = await fetch(origin + '/healthz');
      if (r.ok) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not answer /healthz within ${kStartTimeoutMs} ms: ${proc.err}`);
}

// Writes the seed state into dataDir (through `reset-admin`, which also
// writes the setup key) with weather switched off in every building, so that
// the server never asks the outside weather service for a forecast.
export async function seedWithoutWeather(dataDir, exe = exePath()) {
  await execFileAsync(exe, ['reset-admin', '-data', dataDir]);
  const file = join(dataDir, 'state.json');
  const state = JSON.parse(await readFile(file, 'utf8'));
  for (const b of state.buildings) {
    b.draft.weatherEnabled = false;
    b.published.directory.weatherEnabled = false;
  }
  await writeFile(file, JSON.stringify(state, null, 2), { mode: 0o600 });
}

// Starts `directory serve` on a fresh data directory and a free port.
// Resolves to { origin, port, dataDir, setupKey(), stop(), log() } once
// /healthz answers. publicUrl defaults to the listen origin; a function is
// given the port (for a public URL on "localhost", which passkeys need).
export async function startServer({ publicUrl } = {}) {
  const dataDir = await mkdtemp(join(tmpdir(), 'directory-server-'));
  await seedWithoutWeather(dataDir);
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const proc = launch([
    'serve', '-data', dataDir, '-listen', `127.0.0.1:${port}`, '-public-url',
    (typeof publicUrl === 'function' ? publicUrl(port) : publicUrl) ?? origin,
  ]);
  const stop = async () => {
    await terminate(proc);
    await rm(dataDir, { recursive: true, force: true });
  };
  try {
    await waitHealthy(origin, proc, 'server');
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    origin,
    port,
    dataDir,
    // The first-owner setup key that the server wrote at start.
    setupKey: async () => (await readFile(join(dataDir, 'setup-key.txt'), 'utf8')).trim(),
    stop,
    log: () => proc.err,
  };
}

// Pairs a player with `code` against `server` (`directory pair`, the code on
// standard input), awaits `afterPair()` when given (for example to stop the
// server, so that the player starts with an empty cache), then starts
// `directory player` on a free port. Resolves to
// { origin, port, dataDir, stop(), restart(), log() } once its /healthz
// answers. `restart({ dropCache })` stops the player and starts it again on
// the same port and data directory (without its cache.json when `dropCache`),
// which makes it sync at once; it resolves once /healthz answers again.
export async function startPlayer({ server, code, afterPair }) {
  const dataDir = await mkdtemp(join(tmpdir(), 'directory-player-'));
  const cleanup = () => rm(dataDir, { recursive: true, force: true });
  const pair = launch(['pair', '-data', dataDir, '-server', server.origin], { stdin: code + '\n' });
  const paired = await pair.exited;
  if (paired !== 0) {
    await cleanup();
    throw new Error(`pair exited (${paired}): ${pair.err}`);
  }
  if (afterPair) {
    try {
      await afterPair();
    } catch (e) {
      await cleanup();
      throw e;
    }
  }
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const run = () => launch(['player', '-data', dataDir, '-listen', `127.0.0.1:${port}`]);
  let proc = run();
  const stop = async () => {
    await terminate(proc);
    await cleanup();
  };
  const restart = async ({ dropCache = false } = {}) => {
    await terminate(proc);
    if (dropCache) await rm(join(dataDir, 'cache.json'), { force: true });
    proc = run();
    await waitHealthy(origin, proc, 'player');
  };
  try {
    await waitHealthy(origin, proc, 'player');
  } catch (e) {
    await stop();
    throw e;
  }
  return { origin, port, dataDir, stop, restart, log: () => proc.err };
}

// Debian's Chromium, headless, on a fresh profile.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// The owner's side of the JSON API, as a same-origin browser would call it:
// JSON bodies, the session cookie and the CSRF token. Made by signInOwner.
export class OwnerClient {
  constructor(origin, cookie, csrf) {
    this.origin = origin;
    this.cookie = cookie;
    this.csrf = csrf;
  }

  // Resolves to { status, body } with the body parsed as JSON (or the text
  // when it is not JSON). Never throws on an HTTP error status.
  async request(method, path, body) {
    const headers = { Cookie: this.cookie };
    if (method !== 'GET') {
      headers['Content-Type'] = 'application/json';
      headers['X-CSRF-Token'] = this.csrf;
    }
    const r = await fetch(this.origin + path, {
      method,
      headers,
      body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
    });
    const text = await r.text();
    let parsed = text;
    try {
      parsed = JSON.parse(text);
    } catch {
      // Not JSON: keep the text.
    }
    return { status: r.status, body: parsed };
  }

  // Like request, but throws unless the status is 2xx; resolves to the body.
  async call(method, path, body) {
    const r = await this.request(method, path, body);
    if (r.status < 200 || r.status > 299) {
      throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(r.body)}`);
    }
    return r.body;
  }

  state() {
    return this.call('GET', '/api/state');
  }

  // Saves `directory` as the draft of building `id` and publishes it.
  // Resolves to the new Snapshot.
  async publish(id, directory) {
    const building = (await this.state()).buildings.find((b) => b.id === id);
    if (!building) throw new Error(`no building ${id}`);
    const saved = await this.call('POST', `/api/buildings/${id}/save`, {
      version: building.draftVersion,
      directory,
    });
    return this.call('POST', `/api/buildings/${id}/publish`, { version: saved.version });
  }

  // Registers a screen for building `buildingId`; resolves to the reply
  // ({ code, expires, id, server }).
  registerScreen(buildingId, name = 'Lobby') {
    return this.call('POST', '/api/devices', { buildingId, name });
  }
}

// Creates the owner account with the server's setup key and signs in.
// Resolves to an OwnerClient.
export async function signInOwner(server, { username = kOwnerUsername, password = kOwnerPassword } = {}) {
  return ownerSession(server, '/api/setup', { key: await server.setupKey(), username, password });
}

// Signs the existing owner in (a session of its own, beside any other).
// Resolves to an OwnerClient.
export function logInOwner(server, { username = kOwnerUsername, password = kOwnerPassword } = {}) {
  return ownerSession(server, '/api/login', { username, password });
}

async function ownerSession(server, path, body) {
  const r = await fetch(server.origin + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (r.status !== 200) throw new Error(`${path}: ${r.status} ${await r.text()}`);
  const cookie = (r.headers.get('set-cookie') || '').split(';')[0];
  const s = await fetch(server.origin + '/api/session', { headers: { Cookie: cookie } });
  const session = await s.json();
  if (!session.signedIn) throw new Error(`setup left no session: ${JSON.stringify(session)}`);
  return new OwnerClient(server.origin, cookie, session.csrf);
}

// Starts a server, signs in the owner, optionally publishes `directory` to
// the first building, registers a screen for it and starts a paired player.
// Resolves to { server, owner, building, player, stop() } once the player
// holds the building's published revision.
export async function startScreen({ directory } = {}) {
  const server = await startServer();
  let player = null;
  const stop = async () => {
    if (player) await player.stop();
    await server.stop();
  };
  try {
    const owner = await signInOwner(server);
    const building = (await owner.state()).buildings[0];
    const revision = directory
      ? (await owner.publish(building.id, directory)).revision
      : building.published.revision;
    const { code } = await owner.registerScreen(building.id);
    player = await startPlayer({ server, code });
    await waitFor(async () => {
      const screen = await (await fetch(player.origin + '/api/screen')).json();
      return screen.snapshot?.revision === revision;
    }, `player to hold revision ${revision}`);
    return { server, owner, building, player, revision, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Polls check() every 50 ms until it resolves truthy; throws after timeoutMs.
// For waiting on the real processes, which run on real time.
export async function waitFor(check, what, timeoutMs = kStartTimeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {
      // Not yet.
    }
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Takes a picture of `page` for the README: written as `name` into the
// folder $DIRECTORY_SCREENSHOTS (scripts/screenshots.sh sets it to docs/)
// when it is set, else taken and dropped, so that an ordinary test run
// writes nothing under the repository.
export async function picture(page, name) {
  const folder = process.env.DIRECTORY_SCREENSHOTS;
  if (!folder) {
    await page.screenshot();
    return;
  }
  await mkdir(resolve(folder), { recursive: true });
  await page.screenshot({ path: join(resolve(folder), name) });
}

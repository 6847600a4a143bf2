// Player updates where the player lives: three Windows players of one
// building under Wine, the first as the service under Wine's service manager
// (sc.exe), take releases that the Linux server offers.
//
//   - refusals, with the canary still running its version: a bad signature,
//     a wrong SHA-256, a truncated file, an older version, an expired manifest
//     and a key that is not the built-in one, each swapped in by a proxy
//     between the players and the server, as a compromised server or network
//     would serve them (a real server keeps and offers none of them);
//   - the update window: closed, nothing is fetched; opened, the update goes;
//   - a new version that exits at start, and one that runs but whose page
//     never reports a render, each undone by the supervisor within the bound;
//   - a staged roll-out: the canary (the service) first, the others after it
//     ran the release and rendered for the proving time;
//   - power cuts (every process of a player killed) at each step of a switch,
//     after each of which the player starts and serves its cached directory.
//
// Newer versions are copies of the built directory.exe with another version
// behind its "directory-version:" marker, signed as a release would be.
//
// Usage: node tests/windows/update.mjs <linux directory> <directory.exe> <key dir>
// The key dir holds the pair the Windows build trusts (release-private.pem,
// release-public.pem). Wine comes from PATH; WINEPREFIX from the environment,
// with a persistent wineserver (see test-windows.sh).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash, createPublicKey, generateKeyPairSync, sign } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const [serverExe, windowsExe, keyDir] = process.argv.slice(2).map((p) => p && resolve(p));
if (!serverExe || !windowsExe || !keyDir || !process.env.WINEPREFIX) {
  console.error('usage: WINEPREFIX=... node update.mjs <linux directory> <directory.exe> <key dir>');
  process.exit(2);
}
process.env.DIRECTORY_EXE = serverExe;
// The server was built without a key: it checks releases with the test's.
process.env.DIRECTORY_RELEASE_PUBLIC_KEY = join(keyDir, 'release-public.pem');
const { freePort, signInOwner, startServer, waitFor } = await import('../browser/harness.mjs');
const { kService, kWineTimeoutMs, queryService, wine, winPath } = await import('./wine.mjs');
const run = promisify(execFile);

const kPlatform = 'windows-amd64';
// The supervisor's trial bound for the player that tests it (the program's
// default is five minutes).
const kTrialSeconds = 20;

// ---- Releases

// A copy of bytes (a build of directory.exe) that says it is version, which
// must have as many characters as the built one.
function stamped(bytes, version) {
  const marker = Buffer.from('directory-version:');
  const copy = Buffer.from(bytes);
  let at = copy.indexOf(marker);
  assert.ok(at >= 0, 'the build carries its version marker');
  // Every copy of it, should the build keep one in its debugging data too.
  for (; at >= 0; at = copy.indexOf(marker, at + 1)) {
    const from = at + marker.length;
    assert.equal(copy.indexOf(0, from) - from, version.length, `version ${version} fits the marker`);
    copy.write(version, from, 'latin1');
  }
  return copy;
}

const keyId = (publicKey) =>
  createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex')
    .slice(0, 16);

// A manifest as scripts/sign-release.sh writes it, signed with privatePem,
// for crafted cases the script will not make (an expiry in the past).
function manifestFor(privatePem, bytes, version, { expires } = {}) {
  const payload = Buffer.from(JSON.stringify({
    product: 'directory', version, platform: kPlatform, file: 'directory.exe',
    size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex'),
    expires: (expires ?? new Date(Date.now() + 90 * 86400000)).toISOString()
      .replace(/\.\d{3}Z$/, 'Z'),
  }));
  return JSON.stringify({
    key: keyId(createPublicKey(privatePem)),
    payload: payload.toString('base64'),
    signature: sign('sha256', payload, privatePem).toString('base64'),
  }) + '\n';
}

// ---- A proxy between the players and the server

// Passes every request on. Update checks are answered with a 10-second pace
// (the shortest the player takes) so that the test need not wait for the
// server's; for a screen whose token is in `tamper`, the offer's manifest and
// version or the release file's bytes are swapped, and its downloads counted.
async function startProxy(upstream) {
  const tamper = new Map();
  const downloads = new Map();
  const server = createServer(async (req, res) => {
    try {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      const headers = { ...req.headers };
      for (const h of ['host', 'connection', 'content-length']) delete headers[h];
      const up = await fetch(upstream + req.url, {
        method: req.method,
        headers,
        body: req.method === 'GET' || req.method === 'HEAD' ? undefined : Buffer.concat(chunks),
      });
      let body = Buffer.from(await up.arrayBuffer());
      const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      const swap = tamper.get(token);
      if (req.url === '/api/player/update' && up.status === 200) {
        const reply = JSON.parse(body);
        reply.checkSeconds = 10;
        if (swap?.manifest && reply.offer) {
          reply.offer.manifest = swap.manifest;
          reply.offer.version = swap.version;
        }
        body = Buffer.from(JSON.stringify(reply));
      } else if (req.url.startsWith('/api/player/release/')) {
        downloads.set(token, (downloads.get(token) ?? 0) + 1);
        if (swap?.file && up.status === 200) body = swap.file;
      }
      const out = {};
      up.headers.forEach((v, k) => {
        if (!['content-length', 'content-encoding', 'transfer-encoding', 'connection'].includes(k)) {
          out[k] = v;
        }
      });
      res.writeHead(up.status, out);
      res.end(body);
    } catch (e) {
      res.writeHead(502);
      res.end(String(e));
    }
  });
  const port = await freePort();
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  return {
    origin: `http://127.0.0.1:${port}`,
    tamper,
    downloads,
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

// ---- Players

// One Windows player: its data folder, local port and token. Started as a
// plain process (start) or as the service (startService).
class Player {
  constructor(name, data, port) {
    this.name = name;
    this.data = data;
    this.port = port;
    this.local = `http://127.0.0.1:${port}`;
    this.rendering = true;  // whether the render pump draws for it
    this.proc = null;
  }

  async pair(origin, code) {
    const r = await wine([winPath(windowsExe), 'pair', '-data', winPath(this.data), '-server', origin],
      { stdin: `${code}\r\n` });
    assert.equal(r.status, 0, r.out + r.err);
    this.token = JSON.parse(await readFile(join(this.data, 'player.json'), 'utf8')).token;
    assert.ok(this.token);
  }

  start(env = {}) {
    const child = spawn('wine', [winPath(windowsExe), 'player', '-data', winPath(this.data),
      '-listen', `127.0.0.1:${this.port}`], { stdio: 'ignore', env: { ...process.env, ...env } });
    this.proc = child;
  }

  // Every process of this player (the supervisor and its child) killed at
  // once, as a power cut would.
  async powerCut() {
    await run('pkill', ['-KILL', '-f', winPath(this.data).replaceAll('\\', '\\\\')])
      .catch(() => {});
    this.proc = null;
    await waitFor(async () => {
      try {
        await fetch(this.local + '/healthz');
        return false;
      } catch {
        return true;
      }
    }, `${this.name} to be gone`);
  }

  async health() {
    return (await fetch(this.local + '/healthz')).json();
  }

  async version() {
    try {
      return (await this.health()).version;
    } catch {
      return null;
    }
  }

  // Serves the building's published revision from its cache.
  async waitServing(revision) {
    await waitFor(async () => (await (await fetch(this.local + '/api/screen')).json())
      .snapshot?.revision === revision, `${this.name} to serve revision ${revision}`,
    kWineTimeoutMs);
  }

  waitVersion(version) {
    return waitFor(async () => (await this.version()) === version,
      `${this.name} to run ${version}`, kWineTimeoutMs);
  }

  record() {
    const file = join(this.data, 'update.json');
    return existsSync(file) ? readFile(file, 'utf8').then(JSON.parse) : Promise.resolve({});
  }
}

const serviceState = async () => (await queryService())?.state ?? null;

async function removeService() {
  if (await serviceState()) {
    await wine(['sc.exe', 'stop', kService]);
    await waitFor(async () => (await serviceState()) !== 'RUNNING', 'the service to stop',
      kWineTimeoutMs).catch(() => {});
    await wine(['sc.exe', 'delete', kService]);
  }
}

// ---- The run

const work = await mkdtemp(join(tmpdir(), 'directory-windows-update-'));
const built = await readFile(windowsExe);
const pinnedPrivate = await readFile(join(keyDir, 'release-private.pem'), 'utf8');
const otherPrivate = generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey
  .export({ type: 'pkcs8', format: 'pem' });
const server = await startServer();
const proxy = await startProxy(server.origin);
let owner;
let building;
let revision;
const players = [];
let pump;

// Signs bytes as version with the project's script and hands the release to
// the server with the `release` command, as the README says.
async function release(version, bytes) {
  const dir = join(work, 'releases', version);
  await mkdir(dir, { recursive: true });
  const file = join(dir, 'directory.exe');
  await writeFile(file, bytes);
  const script = join(import.meta.dirname, '..', '..', 'scripts', 'sign-release.sh');
  await run('bash', [script, join(keyDir, 'release-private.pem'), file, version, kPlatform]);
  await run(serverExe, ['release', '-data', server.dataDir, `${file}.manifest`, file]);
  return readFile(`${file}.manifest`, 'utf8');
}

const updates = () => owner.call('GET', '/api/updates');
async function rollout() {
  return (await updates()).plans.find((p) => p.buildingId === building.id)?.rollout;
}
async function outcomeOf(player) {
  return (await updates()).screens.find((s) => s.deviceId === player.id)?.outcome ?? null;
}

// "HH:MM" on the building's clock, minutes from now.
function buildingTime(minutes) {
  const parts = new Intl.DateTimeFormat('en-GB', {
    timeZone: building.published.directory.timezone, hour: '2-digit', minute: '2-digit',
    hourCycle: 'h23',
  }).formatToParts(new Date(Date.now() + minutes * 60000));
  const get = (t) => parts.find((p) => p.type === t).value;
  return `${get('hour')}:${get('minute')}`;
}

async function plan(canary, { open = true, provingMinutes = 1 } = {}) {
  await owner.call('POST', `/api/updates/${building.id}/plan`, {
    canary: canary.id,
    windowStart: open ? buildingTime(-60) : buildingTime(60),
    windowEnd: open ? buildingTime(60) : buildingTime(120),
    provingMinutes,
  });
}

const startRollout = (version) =>
  owner.call('POST', `/api/updates/${building.id}/start`, { platform: kPlatform, version });

async function waitPhase(phase, what) {
  let last;
  await waitFor(async () => (last = await rollout())?.phase === phase,
    `${what}: the roll-out to reach ${phase}`, kWineTimeoutMs)
    .catch((e) => assert.fail(`${e.message}; it is ${JSON.stringify(last)}`));
  return last;
}

test.after(async () => {
  clearInterval(pump);
  // The service is stopped as the service manager would: a service process
  // killed behind its back stays RUNNING in Wine's books.
  await removeService();
  for (const p of players.slice(1)) await p.powerCut();
  await proxy.close();
  await server.stop();
  await rm(work, { recursive: true, force: true });
  // Connections kept alive for reuse must not hold the run open.
  setTimeout(() => process.exit(), 5000).unref();
});

test('set up: three paired players serve the directory, the first as the service', async () => {
  await removeService();
  owner = await signInOwner(server);
  building = (await owner.state()).buildings[0];
  revision = building.published.revision;
  for (const name of ['Canary', 'East', 'West']) {
    const player = new Player(name, join(work, name), await freePort());
    const { code } = await owner.registerScreen(building.id, name);
    await player.pair(proxy.origin, code);
    players.push(player);
  }
  const devices = (await owner.state()).devices;
  for (const p of players) p.id = devices.find((d) => d.name === p.name).id;

  // The pages: each reports a render every second, as the display page does
  // after it drew, unless the test holds it back.
  pump = setInterval(() => {
    for (const p of players.filter((q) => q.rendering)) {
      fetch(p.local + '/api/heartbeat', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Origin: p.local },
        body: JSON.stringify({ revision }),
      }).catch(() => {});
    }
  }, 1000);

  const [canary, east, west] = players;
  const create = await wine(['sc.exe', 'create', kService, 'binPath=',
    `"${winPath(windowsExe)}" service -data "${winPath(canary.data)}" -listen ` +
    `127.0.0.1:${canary.port}`, 'start=', 'demand', 'DisplayName=', 'Directory player']);
  assert.equal(create.status, 0, create.out + create.err);
  assert.equal((await wine(['sc.exe', 'start', kService])).status, 0);
  east.start();
  west.start({ DIRECTORY_TRIAL_SECONDS: String(kTrialSeconds) });
  for (const p of players) {
    await p.waitServing(revision);
    assert.equal(await p.version(), '0.1.0');
  }
});

test('refusals: each leaves the canary on its version and stops the roll-out with the reason',
  async () => {
    const [, east] = players;
    const good = stamped(built, '0.3.0');
    await release('0.3.0', good);
    const expired = new Date(Date.now() - 86400000);
    const flipped = (b, at) => {
      const c = Buffer.from(b);
      c[at] ^= 0xff;
      return c;
    };
    const badSignature = JSON.parse(manifestFor(pinnedPrivate, good, '0.3.0'));
    badSignature.signature = flipped(Buffer.from(badSignature.signature, 'base64'), 20)
      .toString('base64');
    const cases = [
      { name: 'a bad signature', version: '0.3.0', manifest: JSON.stringify(badSignature),
        reason: /signature|DER/ },
      { name: 'a wrong SHA-256', version: '0.3.0', manifest: manifestFor(pinnedPrivate, good, '0.3.0'),
        file: flipped(good, good.length >> 1), reason: /SHA-256 does not match/ },
      { name: 'a truncated file', version: '0.3.0', manifest: manifestFor(pinnedPrivate, good, '0.3.0'),
        file: good.subarray(0, good.length - 4096), reason: /release file is/ },
      { name: 'an older version', version: '0.0.9',
        manifest: manifestFor(pinnedPrivate, stamped(built, '0.0.9'), '0.0.9'), reason: /older/ },
      { name: 'an expired manifest', version: '0.3.0',
        manifest: manifestFor(pinnedPrivate, good, '0.3.0', { expires: expired }), reason: /expired/ },
      { name: 'another key', version: '0.3.0', manifest: manifestFor(otherPrivate, good, '0.3.0'),
        reason: /signed with key/ },
    ];

    // The window closed: the canary is not offered the release; nothing is
    // fetched and the roll-out waits. Then each refusal, window open.
    await plan(east, { open: false });
    await startRollout('0.3.0');
    await new Promise((r) => setTimeout(r, 12000));  // past one of the canary's checks
    assert.equal((await rollout()).phase, 'canary');
    assert.equal(proxy.downloads.get(east.token) ?? 0, 0);
    assert.equal(await east.version(), '0.1.0');

    await plan(east);
    try {
      for (const c of cases) {
        proxy.tamper.set(east.token, c);
        await startRollout('0.3.0');
        if (c.version === '0.3.0') {
          const failed = await waitPhase('failed', c.name);
          assert.match(failed.reason, /^the canary refused release 0\.3\.0/, c.name);
        } else {
          // Offered as another version than the roll-out's, which the server
          // never offered: the refusal is reported all the same.
          await waitFor(async () => (await outcomeOf(east))?.version === c.version,
            `${c.name}: the refusal`, kWineTimeoutMs);
        }
        const outcome = await outcomeOf(east);
        assert.equal(outcome?.result, 'refused', c.name);
        assert.match(outcome.reason, c.reason, `${c.name}: ${outcome.reason}`);
        assert.equal(await east.version(), '0.1.0', c.name);
        await east.waitServing(revision);
      }
    } finally {
      proxy.tamper.delete(east.token);
    }
    assert.equal(existsSync(join(east.data, 'versions', '0.3.0')), false, 'nothing refused is kept');
  });

test('a new version that exits at start, and one that never renders, are undone within the bound',
  async () => {
    const [, , west] = players;
    // A program that ends at once with exit code 3, signed like any release.
    const source = join(work, 'exits.c');
    await writeFile(source, 'int main(void) { return 3; }\n');
    await run('x86_64-w64-mingw32-gcc', ['-O2', '-s', '-o', join(work, 'exits.exe'), source]);
    await release('0.2.1', await readFile(join(work, 'exits.exe')));
    await release('0.2.2', stamped(built, '0.2.2'));

    await plan(west);
    await startRollout('0.2.1');
    const exited = await waitPhase('failed', 'exits at start');
    assert.match(exited.reason, /undid release 0\.2\.1: it stopped with exit code 3/);
    assert.equal(await west.version(), '0.1.0');
    await west.waitServing(revision);

    // Runs and serves, but its page never reports a render.
    west.rendering = false;
    const started = Date.now();
    await startRollout('0.2.2');
    await west.waitVersion('0.2.2');
    const silent = await waitPhase('failed', 'never renders');
    west.rendering = true;
    assert.match(silent.reason,
      new RegExp(`undid release 0\\.2\\.2: it did not show the directory within ${kTrialSeconds} seconds`));
    await west.waitVersion('0.1.0');
    await west.waitServing(revision);
    const took = (Date.now() - started) / 1000;
    assert.ok(took < kTrialSeconds + 60, `undone after ${took} s`);
    assert.deepEqual((await west.record()).failed, ['0.2.1', '0.2.2']);
  });

test('a staged roll-out: the canary (the service) first, the others once it proved itself',
  async () => {
    const [canary, east, west] = players;
    // Kept again: the shelf keeps two releases, and 0.2.1 and 0.2.2 came since.
    await release('0.3.0', stamped(built, '0.3.0'));
    await plan(canary);
    await startRollout('0.3.0');
    await canary.waitVersion('0.3.0');
    await waitPhase('proving', 'the canary renders');
    // The others wait while the canary proves itself.
    assert.equal(await east.version(), '0.1.0');
    assert.equal(await west.version(), '0.1.0');
    await waitPhase('all', 'proven after a minute');
    await east.waitVersion('0.3.0');
    await west.waitVersion('0.3.0');
    for (const p of players) {
      await p.waitServing(revision);
      await waitFor(async () => (await outcomeOf(p))?.result === 'installed',
        `${p.name} to report the update installed`, kWineTimeoutMs);
    }
    assert.equal(await serviceState(), 'RUNNING');
    // The service's own program never changed; the new one runs beside it.
    assert.ok(existsSync(join(canary.data, 'versions', '0.3.0', 'directory.exe')));
  });

test('power cuts at each step of a switch leave a player that starts and serves its directory',
  async () => {
    const [, east] = players;
    await release('0.4.0', stamped(built, '0.4.0'));
    await plan(east);
    // No renders until the cuts are over, so that no start proves itself
    // before the step after it is reached.
    east.rendering = false;
    await startRollout('0.4.0');
    // Each step: the moment it is seen, every process of the player is
    // killed; started again, it serves the cached directory and goes on.
    const steps = [
      ['the release kept, not yet current', async () =>
        existsSync(join(east.data, 'versions', '0.4.0', 'manifest.json'))],
      ['switched, the new version not yet started', async () => {
        const r = await east.record();
        return r.current === '0.4.0' && r.step === 'trial';
      }],
      ['the new version on trial', async () => (await east.version()) === '0.4.0'],
    ];
    for (const [name, reached] of steps) {
      await waitFor(reached, name, kWineTimeoutMs);
      await east.powerCut();
      east.start();
      await east.waitServing(revision);
    }
    east.rendering = true;
    await east.waitVersion('0.4.0');
    await waitFor(async () => !(await east.record()).step, 'the trial to settle', kWineTimeoutMs);
    await waitPhase('proving', 'the canary proves itself after the cuts');
  });

// The Windows player under Wine's service control manager, paired with the
// Linux server on loopback:
//   - the hand steps of README.txt: `sc.exe create TavrelDirectory`, start,
//     RUNNING with the local API serving the published directory and
//     player.log written, `sc.exe stop`, STOPPED with exit code 0, delete;
//   - the release archive's setup-screen.bat, answered by arguments and on
//     standard input: pairing, the service with automatic start (started by
//     Wine's service manager itself after a power cut), the start-up entry
//     for the kiosk browser; run again with an empty answer, which keeps the
//     pairing and replaces the program; a wrong code, refused without
//     touching the running service; then uninstall-screen.bat, which leaves
//     nothing behind.
// Wine's service manager takes `sc.exe failure` without storing it and has
// no `sc.exe failureflag`, so the restart on failure is not tested here.
//
// Usage: node tests/windows/service.mjs <linux directory> <unpacked archive>
// The archive folder holds directory.exe and the batch files. Wine comes from
// PATH and WINEPREFIX from the environment, whose wineserver should be
// persistent (wineserver -p): when it exits, its next start starts the
// auto-start service anew, as a boot would. The test registers and removes
// the service, C:\Program Files\Directory and C:\ProgramData\Directory in
// that prefix, so it wants a prefix of its own (build-windows/wine).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const [serverExe, archive] = process.argv.slice(2).map((p) => p && resolve(p));
if (!serverExe || !archive || !process.env.WINEPREFIX) {
  console.error('usage: WINEPREFIX=... node service.mjs <linux directory> <unpacked archive>');
  process.exit(2);
}
process.env.DIRECTORY_EXE = serverExe;
const { freePort, signInOwner, startServer, waitFor } = await import('../browser/harness.mjs');
const { kService, kWineTimeoutMs, queryService, wine, winPath } = await import('./wine.mjs');

const prefix = process.env.WINEPREFIX;
const driveC = (...parts) => join(prefix, 'drive_c', ...parts);
const installDir = driveC('Program Files', 'Directory');
const dataDir = driveC('ProgramData', 'Directory');
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
// Where the set-up looks first for the system's browser; a stand-in file,
// since only its path goes into the start-up entry.
const edge = driveC('Program Files (x86)', 'Microsoft', 'Edge', 'Application', 'msedge.exe');

// Runs a command without its output and waits for it.
function quietly(cmd, args) {
  return new Promise((resolveRun, reject) => {
    const child = spawn(cmd, args, { stdio: 'ignore' });
    child.on('error', reject);
    child.on('close', resolveRun);
  });
}

// Ends Wine without stopping anything, as a power cut ends Windows, and
// starts it again as a boot would. The first program starts Wine's own
// processes (the service manager among them), which keep its standard
// output: a program run here, so that they hold none of the test's pipes.
async function powerCycle() {
  await quietly('wineserver', ['-k']);
  await quietly('wineserver', ['-p']);
  await quietly('wine', ['cmd', '/c', 'exit']);
}

// A batch file of the archive through cmd, as a double click would run it.
const batch = (name, args, options) => wine(['cmd', '/c', winPath(join(archive, name)), ...args],
  options);

const waitState = (state) =>
  waitFor(async () => (await queryService())?.state === state, `${kService} ${state}`, kWineTimeoutMs);

// The values of a registry key, by name: { name: data }; null when the key
// or the value asked for is missing.
async function regValues(key, value) {
  const r = await wine(['reg', 'query', key, ...(value ? ['/v', value] : [])]);
  if (r.status !== 0) return null;
  const values = {};
  for (const line of r.out.split('\n')) {
    const m = line.match(/^ {4}(.+?) {4}(REG_\w+) {4}(.*)$/);
    if (m) values[m[1]] = m[3];
  }
  return values;
}

// The player on `port` serves `revision` of the building.
async function waitServing(port, revision) {
  const local = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    const screen = await (await fetch(local + '/api/screen')).json();
    return screen.snapshot?.revision === revision;
  }, `the service's player to serve revision ${revision}`, kWineTimeoutMs);
  const health = await (await fetch(local + '/healthz')).json();
  assert.equal(health.cached, true, JSON.stringify(health));
}

// Removes what an earlier, interrupted run may have left in the prefix.
async function clean() {
  if (await queryService()) {
    await wine(['sc.exe', 'stop', kService]);
    await waitFor(async () => (await queryService())?.state !== 'RUNNING', 'the old service to stop',
      kWineTimeoutMs).catch(() => {});
    await wine(['sc.exe', 'delete', kService]);
  }
  await wine(['reg', 'delete', runKey, '/v', 'Directory display', '/f']);
  await rm(installDir, { recursive: true, force: true });
  await rm(dataDir, { recursive: true, force: true });
}

const server = await startServer();
const work = await mkdtemp(join(tmpdir(), 'directory-windows-service-'));
let owner;
let building;
test.after(async () => {
  await clean();
  await rm(edge, { force: true });
  await server.stop();
  await rm(work, { recursive: true, force: true });
});

test('set up', async () => {
  await clean();
  owner = await signInOwner(server);
  building = (await owner.state()).buildings[0];
});

test('the service by hand with sc.exe: create, start, RUNNING, stop, STOPPED with 0, delete', async () => {
  const { code } = await owner.registerScreen(building.id, 'Service by hand');
  const data = join(work, 'player-data');
  const exe = winPath(join(archive, 'directory.exe'));
  const pair = await wine([exe, 'pair', '-data', winPath(data), '-server', server.origin],
    { stdin: `${code}\r\n` });
  assert.equal(pair.status, 0, pair.out + pair.err);

  const port = await freePort();
  const create = await wine(['sc.exe', 'create', kService, 'binPath=',
    `"${exe}" service -data "${winPath(data)}" -listen 127.0.0.1:${port}`,
    'start=', 'auto', 'DisplayName=', 'Directory player']);
  assert.equal(create.status, 0, create.out + create.err);
  assert.equal((await queryService())?.state, 'STOPPED');

  const start = await wine(['sc.exe', 'start', kService]);
  assert.equal(start.status, 0, start.out + start.err);
  await waitState('RUNNING');
  await waitServing(port, building.published.revision);
  // Written by the service process itself: its log went to the file.
  const log = await readFile(join(data, 'player.log'), 'utf8');
  assert.match(log, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /m, `player.log: ${JSON.stringify(log)}`);

  const stop = await wine(['sc.exe', 'stop', kService]);
  assert.equal(stop.status, 0, stop.out + stop.err);
  await waitState('STOPPED');
  assert.deepEqual(await queryService(), { state: 'STOPPED', exitCode: 0, serviceExitCode: 0 });
  await assert.rejects(fetch(`http://127.0.0.1:${port}/healthz`));

  const del = await wine(['sc.exe', 'delete', kService]);
  assert.equal(del.status, 0, del.out + del.err);
  assert.equal(await queryService(), null);
});

test('setup-screen.bat pairs, registers and starts the service, adds the kiosk browser at sign-in',
  async () => {
    await mkdir(join(edge, '..'), { recursive: true });
    await writeFile(edge, '');
    const { code } = await owner.registerScreen(building.id, 'Set-up script');
    const port = await freePort();
    // The server address as an argument, the code typed at the prompt. One
    // answer, ended by LF: Wine's `set /p` takes all that a pipe holds and
    // keeps a CR.
    const setup = await batch('setup-screen.bat', [`/port:${port}`, server.origin],
      { stdin: `${code}\n` });
    assert.equal(setup.status, 0, setup.out + setup.err);
    assert.match(setup.out, /Screen paired\. Credentials saved locally\./);
    assert.match(setup.out, /Service TavrelDirectory is running/);
    assert.match(setup.out, /At sign-in, .+ sees http:\/\/127\.0\.0\.1:\d+\/display\.html full screen/,
      setup.out + setup.err);

    assert.equal((await queryService())?.state, 'RUNNING');
    await waitServing(port, building.published.revision);
    assert.ok((await stat(join(installDir, 'directory.exe'))).size > 0);
    assert.ok((await stat(join(dataDir, 'player.log'))).size > 0);

    const service = await regValues(`HKLM\\System\\CurrentControlSet\\Services\\${kService}`);
    assert.equal(service.ImagePath, '"C:\\Program Files\\Directory\\directory.exe" service -data ' +
      `"C:\\ProgramData\\Directory" -listen 127.0.0.1:${port}`);
    assert.equal(service.Start, '0x2', 'automatic start');
    assert.equal(service.ObjectName, 'LocalSystem');
    assert.equal(service.DisplayName, 'Directory player');

    const run = await regValues(runKey, 'Directory display');
    assert.ok(run, `the start-up entry: ${setup.out}`);
    assert.match(run['Directory display'], new RegExp(
      '^"C:\\\\Program Files \\(x86\\)\\\\Microsoft\\\\Edge\\\\Application\\\\msedge\\.exe" ' +
      `--kiosk http://127\\.0\\.0\\.1:${port}/display\\.html --edge-kiosk-type=fullscreen ` +
      '--no-first-run --user-data-dir="C:\\\\users\\\\[^"]+\\\\Directory\\\\kiosk"$'));

    // After a power cut the service manager starts the service by itself.
    await powerCycle();
    await waitState('RUNNING');
    await waitServing(port, building.published.revision);

    // Again, keeping the pairing (an empty server address): the program is
    // replaced under a stopped service, which then runs again.
    const before = await readFile(join(dataDir, 'player.json'), 'utf8');
    const again = await batch('setup-screen.bat', [`/port:${port}`], { stdin: '\n' });
    assert.equal(again.status, 0, again.out + again.err);
    assert.match(again.out, /already paired/);
    assert.doesNotMatch(again.out, /Screen paired/);
    assert.equal(await readFile(join(dataDir, 'player.json'), 'utf8'), before);
    assert.equal((await queryService())?.state, 'RUNNING');
    await waitServing(port, building.published.revision);
  });

test('setup-screen.bat refuses a wrong code and leaves the service as it was', async () => {
  const port = await freePort();
  const before = await readFile(join(dataDir, 'player.json'), 'utf8');
  const setup = await batch('setup-screen.bat', [`/port:${port}`, server.origin, 'NOT-A-CODE']);
  assert.equal(setup.status, 1, setup.out + setup.err);
  assert.match(setup.out, /pairing failed/);
  assert.equal((await queryService())?.state, 'RUNNING');
  assert.equal(await readFile(join(dataDir, 'player.json'), 'utf8'), before);
});

test('uninstall-screen.bat removes the service, the start-up entry, the program and the data',
  async () => {
    const r = await batch('uninstall-screen.bat', [], { stdin: 'y\n' });
    assert.equal(r.status, 0, r.out + r.err);
    assert.equal(await queryService(), null);
    assert.equal(await regValues(runKey, 'Directory display'), null);
    assert.equal(existsSync(installDir), false);
    assert.equal(existsSync(dataDir), false);
    // Nothing left to do the second time.
    const again = await batch('uninstall-screen.bat', ['/keep-data']);
    assert.equal(again.status, 0, again.out + again.err);
  });

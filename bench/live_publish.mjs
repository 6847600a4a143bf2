// How soon a publish shows in the lobby and in the console: three real
// players with their display pages open in headless Chromium, and the
// signed-in console on the building's Screens figures, over PUBLISHES
// publishes. For each publish it takes the time from the publish reply to
// every page having drawn the new revision (the heartbeat each page sends
// right after drawing it), and to the console's publish bar saying that
// every screen shows it. Prints the median and the 95th percentile, straight
// at the server and through each of the shipped proxies (nginx, Caddy)
// that is installed.
//
// The proxies run the shipped configurations from packaging/ with their
// timeouts, limits and buffering, but listen on plain HTTP on loopback: the
// players trust only the system's roots, and TLS is not what is measured.
//
// Goals: pages within 2 s and the console within 3 s at the 95th percentile
// straight at the server; within 5 s through a proxy.
//
// Usage: node bench/live_publish.mjs [direct] [nginx] [caddy]
//   DIRECTORY_EXE    the executable (default build/directory)
//   PUBLISHES        publishes per front (default 20)
// Needs the browser tests' packages: (cd tests/browser && npm ci).

import { execFileSync, spawn } from 'node:child_process';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  freePort, launchBrowser, signInOwner, startPlayer, startServer, waitFor,
} from '../tests/browser/harness.mjs';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const publishes = Number(process.env.PUBLISHES || 20);
const kScreens = 3;
const fronts = process.argv.slice(2).length ? process.argv.slice(2) : ['direct', 'nginx', 'caddy'];

const installed = (cmd) => {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};

// The shipped nginx site in front of 127.0.0.1:backend on plain HTTP at
// 127.0.0.1:port: the redirect block and the TLS lines are left out.
async function startNginx(work, backend, port) {
  const shipped = await readFile(join(repoRoot, 'packaging/nginx-directory.conf'), 'utf8');
  const blocks = shipped.split(/^server \{$/m);
  const site = [blocks[0], ...blocks.slice(1).filter((b) => !/listen 80;/.test(b)).map((b) => 'server {' + b)]
    .join('')
    .split('\n')
    .filter((line) => !/^\s*(listen \[::\]|ssl_)/.test(line))
    .join('\n')
    .replace('listen 443 ssl;', `listen 127.0.0.1:${port};`)
    .replace(/server_name .*;/, 'server_name localhost;')
    .replaceAll('127.0.0.1:9870', `127.0.0.1:${backend}`);
  await mkdir(join(work, 'nginx'), { recursive: true });
  await writeFile(join(work, 'nginx', 'site.conf'), site);
  await writeFile(join(work, 'nginx', 'nginx.conf'), `worker_processes 1;
pid ${work}/nginx/nginx.pid;
error_log ${work}/nginx/error.log;
${process.getuid && process.getuid() === 0 ? 'user root;' : ''}
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path ${work}/nginx/body;
  proxy_temp_path ${work}/nginx/proxy;
  fastcgi_temp_path ${work}/nginx/fastcgi;
  uwsgi_temp_path ${work}/nginx/uwsgi;
  scgi_temp_path ${work}/nginx/scgi;
  include ${work}/nginx/site.conf;
}
`);
  return spawn('nginx', ['-p', join(work, 'nginx'), '-c', join(work, 'nginx', 'nginx.conf'), '-g', 'daemon off;'],
    { stdio: 'ignore' });
}

// The shipped Caddyfile in front of 127.0.0.1:backend on plain HTTP at
// 127.0.0.1:port, without its admin API.
async function startCaddy(work, backend, port) {
  const shipped = await readFile(join(repoRoot, 'packaging/Caddyfile'), 'utf8');
  const conf = shipped
    .replace(/^\{$/m, '{\n\tadmin off\n\tauto_https off')
    .replace(/^directory\.example\.org \{$/m, `http://127.0.0.1:${port} {\n\tbind 127.0.0.1`)
    .replaceAll('127.0.0.1:9870', `127.0.0.1:${backend}`);
  await mkdir(join(work, 'caddy'), { recursive: true });
  await writeFile(join(work, 'caddy', 'Caddyfile'), conf);
  return spawn('caddy', ['run', '--adapter', 'caddyfile', '--config', join(work, 'caddy', 'Caddyfile')], {
    stdio: 'ignore',
    env: { ...process.env, XDG_DATA_HOME: join(work, 'caddy'), XDG_CONFIG_HOME: join(work, 'caddy') },
  });
}

const percentile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};

async function measure(browser, front) {
  const work = await mkdtemp(join(tmpdir(), 'live-publish-'));
  const frontPort = front === 'direct' ? 0 : await freePort();
  const publicUrl = front === 'direct' ? undefined : `http://127.0.0.1:${frontPort}`;
  const server = await startServer({ publicUrl });
  const stops = [() => server.stop(), () => rm(work, { recursive: true, force: true })];
  try {
    let origin = server.origin;
    if (front !== 'direct') {
      const proxy = await (front === 'nginx' ? startNginx : startCaddy)(work, server.port, frontPort);
      const exited = new Promise((r) => proxy.on('exit', r));
      stops.unshift(async () => {
        proxy.kill('SIGTERM');
        await exited;
      });
      origin = publicUrl;
      await waitFor(async () => (await fetch(origin + '/healthz')).ok, `${front} to answer`);
    }
    const owner = await signInOwner(server);
    owner.origin = origin;
    const building = (await owner.state()).buildings[0];
    const players = [];
    for (let i = 0; i < kScreens; i++) {
      const { code } = await owner.registerScreen(building.id, `Lobby ${i + 1}`);
      const player = await startPlayer({ server: { origin }, code });
      stops.unshift(() => player.stop());
      players.push(player);
    }

    // The console, signed in through the front, on the building's Screens tab.
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    stops.unshift(() => context.close());
    const [name, value] = owner.cookie.split('=');
    await context.addCookies([{ name, value, url: origin }]);
    const console_ = await context.newPage();
    await console_.goto(origin + '/');
    await console_.waitForSelector('#tenant-rows input:not([disabled])');

    // Each page's heartbeat follows its drawing of a revision.
    const drawn = players.map(() => new Map());  // revision -> time drawn
    for (const [i, player] of players.entries()) {
      const page = await context.newPage();
      page.on('request', (req) => {
        if (!req.url().endsWith('/api/heartbeat')) return;
        const revision = JSON.parse(req.postData() || '{}').revision;
        if (!drawn[i].has(revision)) drawn[i].set(revision, performance.now());
      });
      await page.goto(player.origin + '/display.html');
    }
    await waitFor(async () => drawn.every((d) => d.has(building.published.revision)), 'every page to draw');

    const pageTimes = [];
    const consoleTimes = [];
    for (let n = 0; n < publishes; n++) {
      const current = (await owner.state()).buildings.find((b) => b.id === building.id);
      const directory = structuredClone(current.draft);
      directory.title = `Lobby directory ${n + 1}`;
      const saved = await owner.call('POST', `/api/buildings/${building.id}/save`,
        { version: current.draftVersion, directory });
      const snapshot = await owner.call('POST', `/api/buildings/${building.id}/publish`, { version: saved.version });
      const replied = performance.now();
      const expected = `${kScreens} of ${kScreens} screens show revision ${snapshot.revision} · every screen is up to date`;
      const consoleSeen = console_.waitForFunction(
        (text) => (document.getElementById('publish-reach')?.textContent || '').startsWith(text)
          || (document.getElementById('screens-reach')?.textContent || '').startsWith(text),
        expected, { timeout: 60000, polling: 20 }).then(() => performance.now());
      await waitFor(async () => drawn.every((d) => d.has(snapshot.revision)), 'every page to draw it', 60000);
      pageTimes.push(Math.max(...drawn.map((d) => d.get(snapshot.revision))) - replied);
      consoleTimes.push((await consoleSeen) - replied);
    }
    const f = (v) => `${(v / 1000).toFixed(2)} s`;
    console.log(`${front === 'direct' ? 'straight at the server' : `through ${front}`}, ${kScreens} screens, ${publishes} publishes`);
    console.log(`  every page drawn:        median ${f(percentile(pageTimes, 0.5))}   p95 ${f(percentile(pageTimes, 0.95))}   max ${f(Math.max(...pageTimes))}`);
    console.log(`  console says all show:   median ${f(percentile(consoleTimes, 0.5))}   p95 ${f(percentile(consoleTimes, 0.95))}   max ${f(Math.max(...consoleTimes))}`);
  } finally {
    for (const stop of stops) await stop().catch(() => {});
  }
}

const browser = await launchBrowser();
try {
  for (const front of fronts) {
    if (front !== 'direct' && !installed(front)) {
      console.log(`${front} skipped: not installed`);
      continue;
    }
    await measure(browser, front);
  }
} finally {
  await browser.close();
}

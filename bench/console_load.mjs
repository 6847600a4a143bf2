// Owner console load figures: the time from the start of the page load to an
// editable draft (the editor shown with the selected building's tenant rows
// in place), and to the first drawing of the live preview, in headless
// Chromium against the real server on loopback.
//
// Two states: the seed state of a fresh server (one building), and, when
// gen_state_tool is built, the largest state the limits allow (20 published
// buildings of 42 tenants with full histories, 200 screens), whose complete
// state reply is about 2 MB; the console asks for it without the histories,
// and the figures name the size of what it asks for. Times are taken inside
// the page from its navigation start (performance.now()), so the test
// driver's own overhead is not counted. Prints the median, 95th percentile and extremes of RUNS
// loads (default 20) after two warm-up loads, with the steps on the way:
// the script received, the page parsed, the session and state replies.
//
// Each state is also loaded from an anchor in the same run: nginx on another
// loopback port serving copies of the very page files and of the replies the
// page preloads (the session, and the state in the form the console asks
// for) as static files under the same paths, to the same browser;
// the ratio of the two medians (server / nginx) tells what the server adds
// to what loading that page with those bytes costs on this machine now.
//
// Usage: node bench/console_load.mjs
//   DIRECTORY_EXE    the executable (default build/directory)
//   GEN_STATE_TOOL   the state generator (default: gen_state_tool beside it)
//   RUNS             loads per state
//   CPU_SLOWDOWN     slows the page's CPU by this factor (Chromium's own
//                    throttling), to see the figures a slower PC would give
// Needs the browser tests' packages: (cd tests/browser && npm ci).

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import {
  execFileAsync, exePath, freePort, launchBrowser, signInOwner, startServer, waitFor,
} from '../tests/browser/harness.mjs';

const runs = Number(process.env.RUNS || 20);
const slowdown = Number(process.env.CPU_SLOWDOWN || 1);
const kWarmUp = 2;

// Records, inside the page, when the draft becomes editable and when the
// preview first reports its layout.
const kProbe = () => {
  window.__marks = {};
  const mark = (name) => {
    if (!(name in window.__marks)) window.__marks[name] = performance.now();
  };
  new MutationObserver(() => {
    const app = document.getElementById('app');
    const row = document.querySelector('#tenant-rows input:not([disabled])');
    if (app && !app.hidden && row) mark('editable');
  }).observe(document, { subtree: true, childList: true, attributes: true });
  window.addEventListener('message', (e) => {
    if (e.data && e.data.type === 'directory-fit') mark('preview');
  });
};

// The seed state: a fresh server and its first-owner setup.
async function seedState() {
  const server = await startServer();
  const owner = await signInOwner(server);
  return { name: 'seed state (1 building)', origin: server.origin, cookie: owner.cookie, stop: server.stop };
}

// The largest state, written by gen_state_tool, served by a server started
// here on it; null when the tool is not built.
async function largestState() {
  const tool = process.env.GEN_STATE_TOOL || join(dirname(exePath()), 'gen_state_tool');
  if (!existsSync(tool)) return null;
  const work = await mkdtemp(join(tmpdir(), 'console-load-'));
  const password = `console-load-${Math.random().toString(16).slice(2)}`;
  const dataDir = join(work, 'data');
  await execFileAsync(tool, [dataDir, work, password]);
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const server = spawn(exePath(), ['serve', '-data', dataDir, '-listen', `127.0.0.1:${port}`, '-public-url', origin],
    { stdio: 'ignore' });
  const exited = new Promise((resolve) => server.on('exit', resolve));
  const stop = async () => {
    server.kill('SIGTERM');
    await exited;
    await rm(work, { recursive: true, force: true });
  };
  try {
    await waitFor(async () => (await fetch(origin + '/healthz')).ok, 'the server to answer');
    const r = await fetch(origin + '/api/login', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'owner', password }),
    });
    if (r.status !== 200) throw new Error(`login: ${r.status} ${await r.text()}`);
    const cookie = (r.headers.get('set-cookie') || '').split(';')[0];
    return { name: 'largest state (20 buildings, 200 screens)', origin, cookie, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// The URLs the page preloads (its session and state replies, the state
// in the form the console asks for), from its index.html at origin.
async function preloads(origin) {
  const html = await (await fetch(origin + '/')).text();
  return [...html.matchAll(/<link rel="preload" href="([^"]+)"/g)].map(([, href]) => href);
}

// The page's files and the replies it preloads, as the scenario's server
// sends them, served by nginx from a temporary folder under the same paths
// (nginx maps a URL to its file without the query), with the same caching
// headers and cursor. Resolves to { origin, stop() }.
async function nginxAnchor(scenario) {
  const work = await mkdtemp(join(tmpdir(), 'console-load-nginx-'));
  const www = join(work, 'www');
  await mkdir(join(www, 'api'), { recursive: true });
  const files = [
    ['/', 'index.html'], ['/admin.css'], ['/admin.js'], ['/display.html'], ['/display.css'], ['/display.js'],
    ...(await preloads(scenario.origin)).map((url) => [url, new URL(url, scenario.origin).pathname.slice(1)]),
  ];
  if (!files.some(([, name]) => name === 'api/state')) throw new Error('index.html preloads no state');
  const cacheControl = {};
  let eventsCursor = null;
  for (const [path, name = path.slice(1)] of files) {
    const r = await fetch(scenario.origin + path, { headers: { Cookie: scenario.cookie } });
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    cacheControl[name] = r.headers.get('cache-control');
    if (name === 'api/state') eventsCursor = r.headers.get('x-events-cursor');
    await writeFile(join(www, name), Buffer.from(await r.arrayBuffer()));
  }
  const headers = (name) => (cacheControl[name] ? `add_header Cache-Control "${cacheControl[name]}";` : '');
  const port = await freePort();
  const conf = join(work, 'nginx.conf');
  await writeFile(conf, `worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
${process.getuid && process.getuid() === 0 ? 'user root;' : ''}
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; text/css css; text/javascript js; }
  default_type application/json;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  server {
    listen 127.0.0.1:${port};
    root ${www};
    index index.html;
    location = / { ${headers('index.html')} try_files /index.html =404; }
    location ~ \\.(css|js|html)$ { ${headers('admin.js')} }
    location /api/ {
      ${headers('api/state')}
      ${eventsCursor ? `add_header X-Events-Cursor "${eventsCursor}";` : ''}
    }
  }
}
`);
  await chmod(work, 0o755);
  const nginx = spawn('nginx', ['-p', work, '-c', conf, '-g', 'daemon off;'], { stdio: 'ignore' });
  const exited = new Promise((resolve) => nginx.on('exit', resolve));
  const origin = `http://127.0.0.1:${port}`;
  const stop = async () => {
    nginx.kill('SIGQUIT');
    await exited;
    await rm(work, { recursive: true, force: true });
  };
  try {
    await waitFor(async () => (await fetch(origin + '/api/state')).ok, 'nginx to answer');
    return { name: 'nginx anchor', origin, cookie: '', stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.ceil(values.length / 2) - 1];

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const f = (v) => v.toFixed(1).padStart(7);
  return `median ${f(at(0.5))} ms   p95 ${f(at(0.95))} ms   min ${f(sorted[0])} ms   max ${f(sorted.at(-1))} ms`;
}

// Loads the console kWarmUp + runs times; prints the figures and resolves to
// the loads' times to an editable draft.
async function measure(browser, scenario) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    if (scenario.cookie) {
      const [name, value] = scenario.cookie.split('=');
      await context.addCookies([{ name, value, url: scenario.origin }]);
    }
    await context.addInitScript(kProbe);
    // The state as the page asks for it (preloads it).
    const stateUrl = (await preloads(scenario.origin))
      .find((url) => new URL(url, scenario.origin).pathname === '/api/state');
    const stateBytes = (await (await fetch(scenario.origin + stateUrl, {
      headers: { Cookie: scenario.cookie },
    })).arrayBuffer()).byteLength;
    const steps = { script: [], parsed: [], session: [], state: [] };
    const editable = [];
    const preview = [];
    for (let i = 0; i < kWarmUp + runs; i++) {
      const page = await context.newPage();
      if (slowdown > 1) {
        const cdp = await context.newCDPSession(page);
        await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
      }
      await page.goto(scenario.origin + '/');
      await page.waitForFunction(() => window.__marks.editable && window.__marks.preview, null, { timeout: 30000 });
      const marks = await page.evaluate(() => {
        const end = (path) => performance.getEntriesByType('resource')
          .find((e) => new URL(e.name).pathname === path)?.responseEnd ?? NaN;
        const [nav] = performance.getEntriesByType('navigation');
        return {
          ...window.__marks,
          script: end('/admin.js'),
          session: end('/api/session'),
          state: end('/api/state'),
          parsed: nav ? nav.domContentLoadedEventEnd : NaN,
        };
      });
      await page.close();
      if (i < kWarmUp) continue;
      editable.push(marks.editable);
      preview.push(marks.preview);
      for (const step of Object.keys(steps)) steps[step].push(marks[step]);
    }
    console.log(`${scenario.name}, state reply ${stateUrl} ${(stateBytes / 1024).toFixed(0)} KiB, ${runs} loads${
      slowdown > 1 ? `, page CPU slowed ${slowdown}×` : ''}`);
    console.log(`  admin.js received:       ${summary(steps.script)}`);
    console.log(`  page parsed:             ${summary(steps.parsed)}`);
    console.log(`  session answered:        ${summary(steps.session)}`);
    console.log(`  state answered:          ${summary(steps.state)}`);
    console.log(`  load to editable draft:  ${summary(editable)}`);
    console.log(`  load to preview drawn:   ${summary(preview)}`);
    return editable;
  } finally {
    await context.close();
  }
}

const browser = await launchBrowser();
try {
  for (const make of [seedState, largestState]) {
    const scenario = await make();
    if (!scenario) {
      console.log('largest state skipped: gen_state_tool not built (cmake --build <dir> --target gen_state_tool)');
      continue;
    }
    try {
      const server = await measure(browser, scenario);
      const anchor = await nginxAnchor(scenario);
      try {
        const nginx = await measure(browser, anchor);
        console.log(`  ratio to the anchor (load to editable draft, medians): ${
          (median(server) / median(nginx)).toFixed(2)}`);
      } finally {
        await anchor.stop();
      }
    } finally {
      await scenario.stop();
    }
  }
} finally {
  await browser.close();
}

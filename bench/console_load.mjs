// Owner console load figures: the time from the start of the page load to an
// editable draft (the editor shown with the selected building's tenant rows
// in place), and to the first drawing of the live preview, in headless
// Chromium against the real server on loopback.
//
// Two states: the seed state of a fresh server (one building), and, when
// gen_state_tool is built, the largest state the limits allow (20 published
// buildings of 42 tenants with full histories, 200 screens), whose state
// reply is several megabytes. Times are taken inside the page from its
// navigation start (performance.now()), so the test driver's own overhead
// is not counted. Prints the median, 95th percentile and extremes of RUNS
// loads (default 20) after two warm-up loads, with the steps on the way:
// the script received, the page parsed, the session and state replies.
//
// Usage: node bench/console_load.mjs
//   DIRECTORY_EXE    the executable (default build/directory)
//   GEN_STATE_TOOL   the state generator (default: gen_state_tool beside it)
//   RUNS             loads per state
// Needs the browser tests' packages: (cd tests/browser && npm ci).

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import {
  exePath, freePort, launchBrowser, signInOwner, startServer, waitFor,
} from '../tests/browser/harness.mjs';

const runs = Number(process.env.RUNS || 20);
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

function run(cmd, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`${cmd}: ${code} ${err}`))));
  });
}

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
  await run(tool, [dataDir, work, password]);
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

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  const f = (v) => v.toFixed(1).padStart(7);
  return `median ${f(at(0.5))} ms   p95 ${f(at(0.95))} ms   min ${f(sorted[0])} ms   max ${f(sorted.at(-1))} ms`;
}

async function measure(browser, scenario) {
  const [name, value] = scenario.cookie.split('=');
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  try {
    await context.addCookies([{ name, value, url: scenario.origin }]);
    await context.addInitScript(kProbe);
    const stateBytes = (await (await fetch(scenario.origin + '/api/state', {
      headers: { Cookie: scenario.cookie },
    })).arrayBuffer()).byteLength;
    const steps = { script: [], parsed: [], session: [], state: [] };
    const editable = [];
    const preview = [];
    for (let i = 0; i < kWarmUp + runs; i++) {
      const page = await context.newPage();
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
    console.log(`${scenario.name}, state reply ${(stateBytes / 1024).toFixed(0)} KiB, ${runs} loads`);
    console.log(`  admin.js received:       ${summary(steps.script)}`);
    console.log(`  page parsed:             ${summary(steps.parsed)}`);
    console.log(`  session answered:        ${summary(steps.session)}`);
    console.log(`  state answered:          ${summary(steps.state)}`);
    console.log(`  load to editable draft:  ${summary(editable)}`);
    console.log(`  load to preview drawn:   ${summary(preview)}`);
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
      await measure(browser, scenario);
    } finally {
      await scenario.stop();
    }
  }
} finally {
  await browser.close();
}

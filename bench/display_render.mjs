// Display page rendering figures: how long the page takes, in headless
// Chromium at 1080 x 1920, to draw a 42-row directory with its fit check.
//
// Starts the built server (DIRECTORY_EXE, else build/directory) on a free
// loopback port, opens its /display.html?preview=1 and times
// DirectoryDisplay.inspect inside the page, which renders exactly as the
// page does for a new snapshot: rows rebuilt, fit check, time, date,
// weather, rescale. Then times the same call up to the next painted frame.
//
// Run from the repository, after `npm ci` in tests/browser:
//   node bench/display_render.mjs [rounds]
// Target: under 100 ms for a rendering.

import { launchBrowser, startServer } from '../tests/browser/harness.mjs';

const rounds = Number(process.argv[2] ?? 50);

function directory(names, title) {
  return {
    title,
    timezone: 'America/Chicago',
    background: '#1f3a4d',
    foreground: '#f2efe6',
    weatherLabel: 'Downtown',
    latitude: 41.8781,
    longitude: -87.6298,
    weatherEnabled: true,
    tenants: names.map((name, i) => ({ suite: String(100 + i * 10), name })),
  };
}

const words = ['Harbor', 'Cedar', 'Summit', 'Granite', 'Willow', 'Meridian', 'Copper', 'Prairie'];
const kinds = ['Dental Group', 'Law Offices', 'Capital Partners', 'Design Studio', 'Engineering'];
const typical = Array.from({ length: 42 }, (_, i) => `${words[i % 8]} ${kinds[i % 5]} ${i}`);
// Every name overflows and shrinks step by step to the 12 px floor.
const worst = Array.from({ length: 42 }, (_, i) => `${'W'.repeat(76)}${String(i).padStart(4, '0')}`);

const cases = [
  { name: '42 typical rows, new directory each time', make: (i) => directory(typical, `Lakeview Commons ${i}`) },
  { name: '42 typical rows, unchanged (fit check only)', make: () => directory(typical, 'Lakeview Commons') },
  { name: '42 rows all shrinking to 12 px (worst case)', make: (i) => directory(worst, `Lakeview Commons ${i}`) },
];

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}

const server = await startServer();
let browser;
try {
  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 1080, height: 1920 } });
  await page.goto(`${server.origin}/display.html?preview=1`);
  console.log(`display rendering, ${rounds} rounds per case, headless Chromium ${browser.version()}`);
  for (const c of cases) {
    const inputs = Array.from({ length: rounds + 1 }, (_, i) => c.make(i));
    const { inspect, frame, problems } = await page.evaluate(async (list) => {
      const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      window.DirectoryDisplay.inspect(list[0]); // warm-up
      await nextFrame();
      const inspectMs = [];
      const frameMs = [];
      let problems = 0;
      for (const d of list.slice(1)) {
        const t0 = performance.now();
        problems = window.DirectoryDisplay.inspect(d).length;
        inspectMs.push(performance.now() - t0);
        await nextFrame();
        frameMs.push(performance.now() - t0);
      }
      return { inspect: inspectMs, frame: frameMs, problems };
    }, inputs);
    console.log(`${c.name} (${problems} fit problems):`);
    console.log(`  render with fit check: ${summary(inspect)}`);
    console.log(`  up to the next frame:  ${summary(frame)}`);
  }
} finally {
  await browser?.close();
  await server.stop();
}

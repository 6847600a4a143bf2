// The display page in Chromium. Screen mode runs against a real player that
// was paired with a real server and holds the published directory; preview
// mode runs in a frame of a page on the server's origin. Time is the page's
// fake clock throughout: polls, ticks and minute changes are driven by
// page.clock, never waited for; only the player's answer to the page's held
// /api/wait comes on real time.
//
// The server's weather feed has no source here, so weather records are put
// into the player's real /api/screen reply on its way to the page.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, picture, signInOwner, startPlayer, startScreen, startServer, waitFor,
} from './harness.mjs';

// 9:05:10 AM in New York, 8:05 AM in Chicago, 11:05 PM in Tokyo.
const kStart = Date.parse('2026-03-04T14:05:10Z');
const kTooLong = ' is too long to read comfortably. Shorten it before publishing.';

const kNames = [
  'Abernathy & Cole Architects', 'Acorn Pediatric Dentistry', 'Birchwood Financial Planning',
  'Blue Heron Yoga Studio', 'Brightline Physical Therapy', 'Calloway Insurance Group',
  'Cedar & Stone Law Offices', 'Clearwater Environmental', 'Copperleaf Marketing',
  'Delgado Family Chiropractic', 'Evergreen Tax Services', 'Fairmont Title Company',
  'Foxglove Design Studio', 'Granite Peak Consulting', 'Harbor Point Management Office',
  'Hartwell Engineering', 'Ironwood Capital Partners', 'Juniper Health Clinic',
  'Kessler & Park CPAs', 'Lakeshore Staffing', 'Lindqvist Orthodontics', 'Maple Row Realty',
  'Meridian Software', 'Oakline Mortgage', 'Parkside Counseling Center', 'Prairie Wind Energy',
  'Quill & Ink Publishing', 'Redwood Legal Aid', 'Riverbend Dental Group',
  'Sable Creek Recruiting', 'Summit Vision Care', 'Thornton Wealth Advisors',
  'Union Street Notary', 'Willowbrook Pharmacy', 'Zephyr Coworking',
  'Zeller Partners', 'Émile Roux Design', 'Northwind Labs', 'NORTHWIND LABS',
  'Vantage Point Imaging', 'Westgate Travel', 'Yardley Analytics',
];

// 42 tenants. Two of them differ only in case, and their suites sort
// differently by bytes (as the server sorts) than by locale (as the page
// does); an accented name sorts last by bytes but not by locale.
function fullDirectory() {
  const tenants = kNames.map((name, i) => ({ suite: String(100 + i * 10), name }));
  tenants.find((t) => t.name === 'Northwind Labs').suite = 'B14';
  tenants.find((t) => t.name === 'NORTHWIND LABS').suite = 'b12';
  return {
    title: 'Lakeview Commons',
    timezone: 'America/New_York',
    background: '#1f3a4d',
    foreground: '#f2efe6',
    weatherLabel: 'Downtown Chicago',
    latitude: 41.8781,
    longitude: -87.6298,
    weatherEnabled: true,
    tenants,
  };
}

function weatherFor(directory, overrides = {}) {
  return {
    temperature: 72,
    unit: 'F',
    description: 'Sunny',
    validUntil: new Date(kStart + 60 * 60 * 1000).toISOString(),
    latitude: directory.latitude,
    longitude: directory.longitude,
    ...overrides,
  };
}

// What the page shows, read in one go.
function readSign(page) {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return el.hidden ? null : el.textContent;
    };
    return {
      waiting: shown('waiting'),
      signShown: !document.getElementById('sign').hidden,
      title: document.getElementById('title').textContent,
      rows: [...document.querySelectorAll('.tenant')].map((r) => [
        r.querySelector('.suite').textContent, r.querySelector('.name').textContent]),
      clock: document.getElementById('clock').textContent,
      date: document.getElementById('date').textContent,
      weather: document.getElementById('weather').hidden ? null : [
        document.getElementById('conditions').textContent,
        document.getElementById('location').textContent,
        document.getElementById('attribution').textContent,
      ],
    };
  });
}

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// A page on `url` with the fake clock paused at kStart, in `timezoneId`.
// `edit`, when given, changes each /api/screen reply of the player before
// the page sees it; without `live`, /api/wait answers 404, as a player of an
// earlier version does. Resolves once the first poll's cycle is over: its
// reply handled and, when `heartbeat`, its heartbeat answered. `events`
// lists 'poll', 'poll-done', 'beat', 'beat-done', 'wait' and 'wait-done' as
// they happen; `heartbeats` the bodies posted.
async function openScreen(url, {
  viewport = { width: 1080, height: 1920 }, timezoneId = 'Asia/Tokyo', edit, heartbeat = true, live = true,
} = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-US', timezoneId });
  const page = await context.newPage();
  const s = { context, page, events: [], heartbeats: [], errors: [] };
  const kind = (r) => ({ '/api/screen': 'poll', '/api/heartbeat': 'beat', '/api/wait': 'wait' })[new URL(r.url()).pathname];
  page.on('pageerror', (e) => s.errors.push(e));
  page.on('request', (r) => {
    if (!kind(r)) return;
    s.events.push(kind(r));
    if (kind(r) === 'beat') s.heartbeats.push(JSON.parse(r.postData()));
  });
  for (const event of ['response', 'requestfailed']) {
    page.on(event, (r) => {
      const request = event === 'response' ? r.request() : r;
      if (kind(request)) s.events.push(`${kind(request)}-done`);
    });
  }
  if (!live) {
    await page.route((u) => u.pathname === '/api/wait', (route) => route.fulfill({ status: 404, json: { error: 'Not found.' } }));
  }
  if (edit) {
    await page.route('**/api/screen', async (route) => {
      const response = await route.fetch();
      const cache = await response.json();
      await route.fulfill({ response, json: edit(cache) ?? cache });
    });
  }
  await page.clock.install({ time: kStart - 60000 });
  await page.clock.pauseAt(kStart);
  // Counts the page's 15-second timers (over the fake clock's setTimeout).
  await page.addInitScript(() => {
    const schedule = window.setTimeout;
    window.pollsScheduled = 0;
    window.setTimeout = function (callback, delay, ...rest) {
      if (delay === 15000) window.pollsScheduled++;
      return schedule.call(this, callback, delay, ...rest);
    };
  });
  await page.goto(url);
  await waitFor(() => count(s, 'poll-done') > 0 && (!heartbeat || count(s, 'beat-done') > 0),
    'the first poll to finish');
  await page.evaluate(() => 0);
  return s;
}

const count = (s, event) => s.events.filter((e) => e === event).length;

// The most requests of `kind` that were open at once.
function mostAtOnce(s, kind) {
  let open = 0;
  let most = 0;
  for (const e of s.events) {
    if (e === kind) most = Math.max(most, ++open);
    else if (e === `${kind}-done`) open--;
  }
  return most;
}

// Waits until the page has scheduled its next poll, checks that the fake
// clock must run the full 15 s for it, and waits for that poll's cycle.
async function nextPoll(s, { heartbeat = true } = {}) {
  const polls = count(s, 'poll');
  const beats = count(s, 'beat-done');
  await waitFor(() => s.page.evaluate((n) => window.pollsScheduled >= n, polls), 'the next poll to be scheduled');
  await s.page.clock.runFor(14500);
  await s.page.evaluate(() => 0);
  assert.equal(count(s, 'poll'), polls, 'polled before 15 s');
  await s.page.clock.runFor(500);
  await waitFor(() => count(s, 'poll-done') > polls && (!heartbeat || count(s, 'beat-done') > beats), 'the poll to finish');
}

describe('display page in screen mode', () => {
  let screen;

  before(async () => {
    screen = await startScreen({ directory: fullDirectory() });
  });

  after(async () => {
    await screen?.stop();
  });

  const url = () => screen.player.origin + '/display.html';

  test('draws the player\'s directory with 42 rows that fill the column, and reports it', async () => {
    const s = await openScreen(url());
    try {
      const shown = await readSign(s.page);
      assert.equal(shown.waiting, null);
      assert.ok(shown.signShown);
      assert.equal(shown.title, 'Lakeview Commons');
      assert.equal(shown.rows.length, 42);

      const box = await s.page.evaluate(() => {
        const list = document.getElementById('tenants').getBoundingClientRect();
        const rows = [...document.querySelectorAll('.tenant')].map((r) => r.getBoundingClientRect());
        return {
          listTop: list.top, listHeight: list.height,
          firstTop: rows[0].top, lastBottom: rows[rows.length - 1].bottom,
          heights: rows.map((r) => r.height),
          background: getComputedStyle(document.getElementById('sign')).backgroundColor,
          color: getComputedStyle(document.getElementById('sign')).color,
        };
      });
      assert.equal(box.listHeight, 1488);
      assert.ok(Math.abs(box.firstTop - box.listTop) < 0.05, `first row at ${box.firstTop}`);
      assert.ok(Math.abs(box.lastBottom - (box.listTop + 1488)) < 0.5, `last row ends at ${box.lastBottom}`);
      for (const h of box.heights) assert.ok(Math.abs(h - 1488 / 42) < 0.05, `row height ${h}`);
      assert.equal(box.background, 'rgb(31, 58, 77)');
      assert.equal(box.color, 'rgb(242, 239, 230)');

      assert.deepEqual(s.heartbeats, [{ revision: screen.revision }]);
      const health = await (await fetch(screen.player.origin + '/healthz')).json();
      assert.notEqual(health.rendererSeen, '0001-01-01T00:00:00Z');
      assert.deepEqual(s.errors, []);
    } finally {
      await s.context.close();
    }
  });

  test('orders names by their upper-case form, then by suite, with the locale\'s comparison', async () => {
    const s = await openScreen(url());
    try {
      await s.page.waitForSelector('.tenant');
      const names = (await readSign(s.page)).rows.map(([, name]) => name);
      const cache = await (await fetch(screen.player.origin + '/api/screen')).json();
      const received = cache.snapshot.directory.tenants.map((t) => t.name);
      const at = (list, name) => list.indexOf(name);
      // The player's list is in byte order; the page orders on its own.
      assert.ok(at(received, 'Northwind Labs') < at(received, 'NORTHWIND LABS'));
      assert.equal(at(names, 'NORTHWIND LABS') + 1, at(names, 'Northwind Labs'));
      assert.ok(at(received, 'Zeller Partners') < at(received, 'Émile Roux Design'));
      assert.equal(at(names, 'Émile Roux Design') + 1, at(names, 'Evergreen Tax Services'));
      assert.equal(names[0], 'Abernathy & Cole Architects');
      assert.deepEqual([...names].sort(), [...received].sort());
    } finally {
      await s.context.close();
    }
  });

  test('shows the time and date of the directory\'s zone and follows the minutes', async () => {
    const s = await openScreen(url());
    try {
      await s.page.waitForSelector('.tenant');
      let shown = await readSign(s.page);
      assert.equal(shown.clock, '9:05 AM');
      assert.equal(shown.date, 'Wednesday, March 4');
      await s.page.clock.runFor(49000); // 14:05:59
      assert.equal((await readSign(s.page)).clock, '9:05 AM');
      await s.page.clock.runFor(1000); // 14:06:00
      shown = await readSign(s.page);
      assert.equal(shown.clock, '9:06 AM');
    } finally {
      await s.context.close();
    }
  });

  test('uses America/Chicago without a zone, and the screen\'s own zone for "Local" or a zone the browser refuses', async () => {
    const cases = [
      { timezone: '', clock: '8:05 AM', date: 'Wednesday, March 4' },
      { timezone: 'Local', clock: '11:05 PM', date: 'Wednesday, March 4' },
      { timezone: 'Mars/Olympus_Mons', clock: '11:05 PM', date: 'Wednesday, March 4' },
      { timezone: 'Pacific/Auckland', clock: '3:05 AM', date: 'Thursday, March 5' },
    ];
    for (const c of cases) {
      const s = await openScreen(url(), {
        timezoneId: 'Asia/Tokyo',
        edit: (cache) => {
          cache.snapshot.directory.timezone = c.timezone;
        },
      });
      try {
        await s.page.waitForSelector('.tenant');
        await s.page.clock.runFor(1000);
        const shown = await readSign(s.page);
        assert.deepEqual([shown.clock, shown.date], [c.clock, c.date], `zone "${c.timezone}"`);
        assert.deepEqual(s.errors, [], `zone "${c.timezone}"`);
      } finally {
        await s.context.close();
      }
    }
  });

  test('shows weather only when enabled, fresh and for the directory\'s coordinates', async () => {
    const directory = fullDirectory();
    const shown = ['72°F · Sunny', 'Downtown Chicago', 'National Weather Service · hourly forecast'];
    const cases = [
      { name: 'fresh, same place', weather: weatherFor(directory), want: shown },
      { name: 'nanosecond time with offset', weather: weatherFor(directory, { validUntil: '2026-03-04T09:30:00.123456789-05:00' }), want: shown },
      { name: 'just within the coordinates', weather: weatherFor(directory, { latitude: directory.latitude + 0.00009, longitude: directory.longitude - 0.00009 }), want: shown },
      { name: 'latitude 0.0001 away', weather: weatherFor(directory, { latitude: directory.latitude + 0.0001 }), want: null },
      { name: 'longitude 0.0001 away', weather: weatherFor(directory, { longitude: directory.longitude - 0.0001 }), want: null },
      { name: 'expired', weather: weatherFor(directory, { validUntil: new Date(kStart - 1000).toISOString() }), want: null },
      { name: 'weather disabled', weather: weatherFor(directory), disable: true, want: null },
      { name: 'no weather', weather: null, want: null },
    ];
    for (const c of cases) {
      const s = await openScreen(url(), {
        edit: (cache) => {
          cache.weather = c.weather;
          if (c.disable) cache.snapshot.directory.weatherEnabled = false;
        },
      });
      try {
        await s.page.waitForSelector('.tenant');
        assert.deepEqual((await readSign(s.page)).weather, c.want, c.name);
      } finally {
        await s.context.close();
      }
    }
  });

  test('drops the weather within a second of its end', async () => {
    const directory = fullDirectory();
    const s = await openScreen(url(), {
      edit: (cache) => {
        cache.weather = weatherFor(directory, { validUntil: new Date(kStart + 5000).toISOString() });
      },
    });
    try {
      await s.page.waitForSelector('.tenant');
      assert.notEqual((await readSign(s.page)).weather, null);
      await s.page.clock.runFor(4000); // kStart + 4 s
      assert.notEqual((await readSign(s.page)).weather, null);
      await s.page.clock.runFor(1000); // kStart + 5 s: no longer after the present
      assert.equal((await readSign(s.page)).weather, null);
    } finally {
      await s.context.close();
    }
  });

  test('keeps the rows of an unchanged directory, but takes a new weather record and revision', async () => {
    let weather = null;
    let revision = null;
    const s = await openScreen(url(), {
      edit: (cache) => {
        cache.weather = weather;
        if (revision !== null) cache.snapshot.revision = revision;
      },
    });
    try {
      await s.page.evaluate(() => {
        window.firstRow = document.querySelector('.tenant');
      });
      await nextPoll(s);
      assert.ok(await s.page.evaluate(() => document.querySelector('.tenant') === window.firstRow));
      assert.deepEqual(s.heartbeats, [{ revision: screen.revision }, { revision: screen.revision }]);

      weather = weatherFor(fullDirectory(), { temperature: 65, description: 'Cloudy' });
      revision = screen.revision + 7;
      await nextPoll(s);
      assert.ok(await s.page.evaluate(() => document.querySelector('.tenant') === window.firstRow));
      assert.equal((await readSign(s.page)).weather[0], '65°F · Cloudy');
      assert.deepEqual(s.heartbeats.at(-1), { revision: screen.revision + 7 });
    } finally {
      await s.context.close();
    }
  });

  test('keeps the last rendering through failed polls and polls again 15 s later', async () => {
    let mode = 'pass';
    const s = await openScreen(url(), {
      edit: (cache) => (mode === 'empty' ? { snapshot: null, weather: null, syncedAt: cache.syncedAt } : cache),
    });
    try {
      const drawing = async () => ({ ...(await readSign(s.page)), clock: 'ticks on' });
      const before = await drawing();
      await s.page.route('**/api/screen', async (route) => {
        if (mode === 'status') await route.fulfill({ status: 503, json: { error: 'down' } });
        else if (mode === 'json') await route.fulfill({ status: 200, contentType: 'application/json', body: '{"snapshot":' });
        else if (mode === 'abort') await route.abort('connectionrefused');
        else await route.fallback();
      });
      for (mode of ['status', 'json', 'abort']) {
        await nextPoll(s, { heartbeat: false });
        assert.deepEqual(await drawing(), before, mode);
      }
      assert.equal(s.heartbeats.length, 1);
      // A reply without a snapshot leaves the rendering too, and the
      // heartbeat reports what is still shown.
      mode = 'empty';
      await nextPoll(s);
      assert.deepEqual(await drawing(), before);
      assert.deepEqual(s.heartbeats, [{ revision: screen.revision }, { revision: screen.revision }]);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.context.close();
    }
  });

  test('shows tenant names that hold markup as text', async () => {
    const markup = ['<img src="/x" id="injected">', '<b>Bold</b> & Co', '&amp; <script>window.ran=1</script>'];
    const s = await openScreen(url(), {
      edit: (cache) => {
        markup.forEach((name, i) => {
          cache.snapshot.directory.tenants[i].name = name;
        });
        cache.snapshot.directory.title = '<i>Lakeview</i>';
      },
    });
    try {
      await s.page.waitForSelector('.tenant');
      const shown = await readSign(s.page);
      const names = shown.rows.map(([, name]) => name);
      for (const name of markup) assert.ok(names.includes(name), name);
      assert.equal(shown.title, '<i>Lakeview</i>');
      const injected = await s.page.evaluate(() => ({
        elements: document.querySelectorAll('#sign img, #sign b, #sign i, #sign script').length,
        ran: window.ran === 1,
      }));
      assert.deepEqual(injected, { elements: 0, ran: false });
    } finally {
      await s.context.close();
    }
  });

  test('scales the canvas to the window and centres it', async () => {
    const cases = [
      { viewport: { width: 1080, height: 1920 }, want: { left: 0, top: 0, width: 1080, height: 1920 } },
      { viewport: { width: 1920, height: 1080 }, want: { left: 656.25, top: 0, width: 607.5, height: 1080 } },
      { viewport: { width: 540, height: 1200 }, want: { left: 0, top: 120, width: 540, height: 960 } },
    ];
    for (const c of cases) {
      const s = await openScreen(url(), { viewport: c.viewport });
      try {
        await s.page.waitForSelector('.tenant');
        const box = await s.page.evaluate(() => {
          const r = document.getElementById('sign').getBoundingClientRect();
          return { left: r.left, top: r.top, width: r.width, height: r.height };
        });
        for (const k of Object.keys(c.want)) {
          assert.ok(Math.abs(box[k] - c.want[k]) < 0.01, `${c.viewport.width}x${c.viewport.height} ${k}: ${box[k]}`);
        }
      } finally {
        await s.context.close();
      }
    }
  });

  test('looks right at 1080 x 1920 (the README\'s picture)', async () => {
    const directory = fullDirectory();
    const s = await openScreen(url(), {
      edit: (cache) => {
        cache.weather = weatherFor(directory, { temperature: 41, description: 'Partly Cloudy' });
      },
    });
    try {
      await s.page.waitForSelector('.tenant');
      assert.deepEqual(await s.page.evaluate(() => DirectoryDisplay.problems()), []);
      await picture(s.page, 'display.png');
    } finally {
      await s.context.close();
    }
  });

  test('a player without /api/wait (404) is asked again only after each 15-second poll', async () => {
    const s = await openScreen(url(), { live: false });
    try {
      await waitFor(() => count(s, 'wait-done') === 1, 'the first wait to be refused');
      for (const waits of [2, 3]) {
        await nextPoll(s);
        await waitFor(() => count(s, 'wait-done') === waits, `wait ${waits} to be refused`);
      }
      assert.equal(count(s, 'wait'), 3);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.context.close();
    }
  });

  // Last: it publishes, so the screen's directory changes.
  test('draws a newly published revision as soon as the player holds it, one wait and one poll at a time', async () => {
    const s = await openScreen(url());
    try {
      const directory = { ...fullDirectory(), title: 'Lakeview Commons West' };
      const { revision } = await screen.owner.publish(screen.building.id, directory);
      // The page's clock stands still: only the answer to its wait can bring it.
      await s.page.locator('#title', { hasText: 'Lakeview Commons West' }).waitFor();
      await waitFor(() => count(s, 'beat-done') === 2, 'the heartbeat of the new revision');
      assert.deepEqual(s.heartbeats, [{ revision: screen.revision }, { revision }]);
      assert.equal(count(s, 'poll'), 2);
      assert.equal(await s.page.evaluate(() => window.pollsScheduled), 1, 'the 15-second schedule is unchanged');
      assert.deepEqual([mostAtOnce(s, 'wait'), mostAtOnce(s, 'poll')], [1, 1]);
      assert.deepEqual(s.errors, []);
    } finally {
      await s.context.close();
    }
  });
});

describe('display page with an empty player cache', () => {
  let server;
  let player;

  before(async () => {
    server = await startServer();
    const owner = await signInOwner(server);
    const building = (await owner.state()).buildings[0];
    const { code } = await owner.registerScreen(building.id);
    // The server goes away before the player's first sync.
    player = await startPlayer({ server, code, afterPair: () => server.stop() });
  });

  after(async () => {
    await player?.stop();
    await server?.stop();
  });

  test('waits with its text and sends no heartbeat until a snapshot arrives', async () => {
    const s = await openScreen(player.origin + '/display.html', { heartbeat: false });
    try {
      for (let poll = 0; poll < 3; poll++) {
        const shown = await readSign(s.page);
        assert.equal(shown.waiting, 'Preparing the building directory…');
        assert.equal(shown.signShown, false);
        await nextPoll(s, { heartbeat: false });
      }
      assert.deepEqual(s.heartbeats, []);
      const health = await (await fetch(player.origin + '/healthz')).json();
      assert.deepEqual([health.cached, health.rendererSeen], [false, '0001-01-01T00:00:00Z']);
      assert.equal(await s.page.evaluate(() => typeof window.DirectoryDisplay.inspect), 'function');
    } finally {
      await s.context.close();
    }
  });
});

// The preview frame inside a page of the server's own origin, next to a
// frame of another origin and a second frame of the same origin, both of
// which may post to the display frame.
describe('display page in preview mode', () => {
  let server;
  let context;
  let page;
  let display;
  const calls = [];

  const frameStyle = 'width:540px;height:960px;border:0';
  const hostHtml = (origin) => `<!doctype html><html><body style="margin:0">
<iframe id="display" src="/display.html?preview=1" style="${frameStyle}"></iframe>
<iframe id="foreign" src="${origin.replace('127.0.0.1', 'localhost')}/foreign.html"></iframe>
<iframe id="sibling" src="/sibling.html"></iframe>
</body></html>`;

  before(async () => {
    server = await startServer();
    context = await browser.newContext({ viewport: { width: 1200, height: 1000 }, locale: 'en-US', timezoneId: 'UTC' });
    page = await context.newPage();
    const foreignOrigin = server.origin.replace('127.0.0.1', 'localhost');
    await page.route(`${server.origin}/host.html`, (r) => r.fulfill({ contentType: 'text/html', body: hostHtml(server.origin) }));
    await page.route(`${server.origin}/sibling.html`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><p>sibling</p>' }));
    await page.route(`${foreignOrigin}/foreign.html`, (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><p>foreign</p>' }));
    // The host page records the messages its frames post to it.
    await page.addInitScript(() => {
      if (window !== window.top) return;
      window.received = [];
      window.addEventListener('message', (e) => window.received.push({ origin: e.origin, data: e.data }));
    });
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/api/')) calls.push(r.url());
    });
    await page.goto(`${server.origin}/host.html`);
    display = page.frame({ url: /display\.html/ });
    await page.waitForFunction(() => window.received.some((m) => m.data?.type === 'directory-ready'));
    // Every message the display frame receives, for telling when one was handled.
    await display.evaluate(() => {
      window.seen = [];
      window.addEventListener('message', (e) => window.seen.push(e.data?.tag));
    });
  });

  after(async () => {
    await context?.close();
    await server?.stop();
  });

  const fits = () => page.evaluate(() => window.received.filter((m) => m.data?.type === 'directory-fit'));
  const send = (message) => page.evaluate((m) => document.getElementById('display').contentWindow.postMessage(m, window.location.origin), message);

  // Posts a preview from the host and waits for the page's fit report.
  async function preview(directory, weather = null, revision = 3) {
    const count = (await fits()).length;
    await send({ type: 'directory-preview', directory, weather, revision });
    await page.waitForFunction((n) => window.received.filter((m) => m.data?.type === 'directory-fit').length > n, count);
    return (await fits()).at(-1);
  }

  test('announces itself once and draws what the host sends, reporting no problems', async () => {
    const ready = await page.evaluate(() => window.received.filter((m) => m.data?.type === 'directory-ready'));
    assert.deepEqual(ready, [{ origin: server.origin, data: { type: 'directory-ready' } }]);

    const directory = fullDirectory();
    const fit = await preview(directory, weatherFor(directory, { validUntil: '9999-01-01T00:00:00Z' }));
    assert.deepEqual(fit, { origin: server.origin, data: { type: 'directory-fit', problems: [] } });
    const shown = await readSign(display);
    assert.equal(shown.title, 'Lakeview Commons');
    assert.equal(shown.rows.length, 42);
    assert.equal(shown.weather[0], '72°F · Sunny');
    // The clock runs in preview mode too: the frame's real time, in New York.
    const zoned = new Intl.DateTimeFormat('en-US', {
      timeZone: 'America/New_York', weekday: 'long', month: 'long', day: 'numeric',
    }).formatToParts(new Date());
    const part = (t) => zoned.find((p) => p.type === t).value;
    assert.equal(shown.date, `${part('weekday')}, ${part('month')} ${part('day')}`);
  });

  test('reports every text that shrinks below its readable size, by name', async () => {
    const longName = 'W'.repeat(80);
    const directory = fullDirectory();
    directory.tenants[3] = { suite: 'WWWWWWWWWWWW', name: 'Short Name' };
    directory.tenants[5] = { suite: '101', name: longName };
    const fit = await preview(directory);
    assert.deepEqual(fit.data.problems, [`Suite WWWWWWWWWWWW${kTooLong}`, longName + kTooLong]);
    assert.deepEqual(await display.evaluate(() => DirectoryDisplay.problems()), fit.data.problems);
    // Shrunk to the floor, still reported.
    const sizes = await display.evaluate(() => [...document.querySelectorAll('.tenant span')]
      .filter((s) => s.textContent.startsWith('WWWW')).map((s) => getComputedStyle(s).fontSize));
    assert.deepEqual(sizes, ['12px', '12px']);
  });

  test('fits each text to the size that stepping it down by 0.5 px from its largest gives', async () => {
    // Names and suites of every width from fitting at once to the floor.
    const directory = fullDirectory();
    directory.title = 'Harbor Point North Tower Management Offices at Lakeview';
    directory.tenants = directory.tenants.map((t, i) => ({
      suite: 'W8'.repeat(i % 7).slice(0, 12) || t.suite,
      name: `${t.name} ${'Wide Mm '.repeat(i % 9)}`.slice(0, 80),
    }));
    const { sizes, reference } = await display.evaluate((d) => {
      window.DirectoryDisplay.inspect(d, null, 1);
      const els = [document.getElementById('title'), ...document.querySelectorAll('.tenant span')];
      const sizes = els.map((el) => parseFloat(getComputedStyle(el).fontSize));
      const reference = els.map((el, i) => {
        let size = i === 0 ? 58 : 31;
        el.style.fontSize = `${size}px`;
        while (el.scrollWidth - el.clientWidth > 1 && size > 12) {
          size -= 0.5;
          el.style.fontSize = `${size}px`;
        }
        return size;
      });
      return { sizes, reference };
    }, directory);
    assert.deepEqual(sizes, reference);
    assert.ok(new Set(sizes).size > 5, `too few distinct sizes: ${[...new Set(sizes)]}`);
  });

  test('shows a title that fits only at 37.5 px at that size and reports it', async () => {
    // Grows a title by narrow characters until it lands at 37.5 px; the one
    // before it is still readable.
    const found = await display.evaluate((base) => {
      const title = document.getElementById('title');
      let previous = null;
      for (let n = 0; n < 28; n++) {
        const candidate = { ...base, title: `HARBOR POINT NORTH TOWER MANAGEMENT ${'.'.repeat(n)}` };
        const problems = window.DirectoryDisplay.inspect(candidate, null, 1);
        const size = getComputedStyle(title).fontSize;
        if (size === '37.5px') return { problems, previous };
        previous = { size, problems };
      }
      return null;
    }, fullDirectory());
    assert.ok(found, 'no title landed at 37.5 px');
    assert.deepEqual(found.problems, [`Building title${kTooLong}`]);
    assert.ok(parseFloat(found.previous.size) >= 38, found.previous.size);
    assert.deepEqual(found.previous.problems, []);
  });

  test('ignores previews from another origin, from a window other than its parent, and other types', async () => {
    const shown = fullDirectory();
    await preview(shown);
    const before = await readSign(display);
    const fitCount = (await fits()).length;
    const seen = await display.evaluate(() => window.seen.length);
    const other = { ...shown, title: 'Changed', tenants: [{ suite: '1', name: 'Intruder' }] };
    const message = (tag, type = 'directory-preview') => ({ type, directory: other, weather: null, revision: 9, tag });

    await page.frame({ url: /foreign\.html/ }).evaluate((m) => window.parent.frames[0].postMessage(m, '*'), message('foreign'));
    await page.frame({ url: /sibling\.html/ }).evaluate((m) => window.parent.frames[0].postMessage(m, window.location.origin), message('sibling'));
    await display.evaluate((m) => window.postMessage(m, window.location.origin), message('self'));
    await send(message('type', 'directory-preview ')); // from the parent, another type
    await send({ ...message('no type'), type: undefined });
    await display.waitForFunction((n) => window.seen.length === n + 5, seen);

    assert.deepEqual(await readSign(display), before);
    assert.equal((await fits()).length, fitCount);
  });

  test('inspect measures nothing while the frame is not laid out', async () => {
    const long = fullDirectory();
    long.tenants[0] = { suite: '100', name: 'W'.repeat(80) };
    const problems = await display.evaluate((d) => window.DirectoryDisplay.inspect(d, null, 1), long);
    assert.deepEqual(problems, ['W'.repeat(80) + kTooLong]);

    await page.evaluate(() => {
      document.getElementById('display').style.display = 'none';
    });
    try {
      await display.waitForFunction(() => document.getElementById('title').offsetWidth === 0);
      // The same directory keeps the previous list; another one empties it.
      assert.deepEqual(await display.evaluate((d) => window.DirectoryDisplay.inspect(d, null, 1), long), problems);
      const other = { ...long, title: 'Another title' };
      assert.deepEqual(await display.evaluate((d) => window.DirectoryDisplay.inspect(d, null, 1), other), []);
      // Each inspect also posted its report.
      assert.deepEqual((await fits()).at(-1).data.problems, []);
    } finally {
      await page.evaluate(() => {
        document.getElementById('display').style.display = '';
      });
    }
    // Laid out again, the next rendering measures again.
    const other = { ...long, title: 'Another title' };
    assert.equal((await display.evaluate((d) => window.DirectoryDisplay.inspect(d, null, 1), other)).length, 1);
  });

  test('a preview without a directory leaves the drawing in place', async () => {
    const long = fullDirectory();
    long.tenants[0] = { suite: '100', name: 'W'.repeat(80) };
    await preview(long);
    const before = await readSign(display);
    const fitCount = (await fits()).length;
    const seen = await display.evaluate(() => window.seen.length);
    await send({ type: 'directory-preview', directory: null, weather: null, revision: 0, tag: 'empty' });
    await display.waitForFunction((n) => window.seen.length === n + 1, seen);
    assert.deepEqual(await readSign(display), before);
    assert.deepEqual(await display.evaluate(() => window.DirectoryDisplay.problems()), ['W'.repeat(80) + kTooLong]);
    assert.equal((await fits()).length, fitCount);
  });

  test('makes no HTTP calls', () => {
    assert.deepEqual(calls, []);
  });
});

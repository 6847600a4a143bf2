// Lobby display page. Draws one building directory on a fixed 1080 x 1920
// canvas scaled to the window, with the time, the date and the weather.
//
// Screen mode (the default) polls the local player's /api/screen every 15 s
// and reports the rendered revision to /api/heartbeat. Preview mode
// (?preview=1) makes no HTTP calls: it renders what its parent window on the
// same origin posts, and posts back the texts that had to be shrunk below a
// readable size. Both modes expose window.DirectoryDisplay.
//
// Sections: pure rules (no DOM), the view (the only code that touches the
// DOM), the player service (the only code that calls HTTP), and the
// composition root at the end.
(() => {
  'use strict';

  // ---- Pure rules ---------------------------------------------------------

  const kCanvasWidth = 1080;
  const kCanvasHeight = 1920;
  const kListHeight = 1488;
  const kRowHeight = 40.6;
  const kFontFloor = 12;
  const kFontStep = 0.5;
  const kPollMs = 15000;
  const kTickMs = 1000;
  const kDefaultZone = 'America/Chicago';
  // "Local" is a valid zone for the server but no zone name for a browser.
  const kLocalZone = 'Local';
  const kCoordinateTolerance = 0.0001;
  const kTooLong = ' is too long to read comfortably. Shorten it before publishing.';
  const kAttribution = 'National Weather Service · hourly forecast';

  const collator = new Intl.Collator();

  const text = (value) => (value === undefined || value === null ? '' : String(value));

  // A copy of tenants in screen order: names compared upper-cased, then
  // suites as they are, both with the locale-aware comparison.
  function sortTenants(tenants) {
    const rows = Array.isArray(tenants) ? tenants.filter((t) => t && typeof t === 'object') : [];
    return rows
      .map((t) => ({ suite: text(t.suite), name: text(t.name), key: text(t.name).toUpperCase() }))
      .sort((a, b) => collator.compare(a.key, b.key) || collator.compare(a.suite, b.suite));
  }

  // Rows keep their natural height until they would overflow the column;
  // then they share it equally.
  function rowHeight(count) {
    return Math.min(kRowHeight, kListHeight / Math.max(count, 1));
  }

  // Milliseconds since the epoch of an RFC 3339 time, NaN when it is none.
  // Fractions beyond milliseconds are cut, as not every engine parses them.
  function parseTime(value) {
    const m = /^(\d{4}-\d\d-\d\d)[Tt](\d\d:\d\d:\d\d)(\.\d+)?([Zz]|[+-]\d\d:\d\d)$/.exec(text(value));
    if (!m) return NaN;
    const fraction = m[3] ? m[3].slice(0, 4) : '';
    return Date.parse(`${m[1]}T${m[2]}${fraction}${m[4].toUpperCase()}`);
  }

  // True when the weather may be shown for this directory at `now` (ms).
  function weatherIsFresh(directory, weather, now) {
    if (!directory || directory.weatherEnabled !== true) return false;
    if (!weather || typeof weather !== 'object') return false;
    if (!(Math.abs(weather.latitude - directory.latitude) < kCoordinateTolerance)) return false;
    if (!(Math.abs(weather.longitude - directory.longitude) < kCoordinateTolerance)) return false;
    return parseTime(weather.validUntil) > now;
  }

  // Formatters per zone name. A zone the browser does not know, and "Local",
  // get the screen's own zone, so that neither stops the clock.
  const formatters = new Map();
  function formattersFor(zone) {
    const name = text(zone) || kDefaultZone;
    let f = formatters.get(name);
    if (f) return f;
    const make = (timeZone) => ({
      time: new Intl.DateTimeFormat('en-US', { timeZone, hour: 'numeric', minute: '2-digit', hour12: true }),
      date: new Intl.DateTimeFormat('en-US', { timeZone, weekday: 'long', month: 'long', day: 'numeric' }),
    });
    try {
      f = make(name === kLocalZone ? undefined : name);
    } catch {
      f = make(undefined);
    }
    formatters.set(name, f);
    return f;
  }

  function partsOf(formatter, date) {
    const parts = {};
    for (const p of formatter.formatToParts(date)) parts[p.type] = p.value;
    return parts;
  }

  // "9:05 AM", built from parts so the separator is a plain space.
  function formatTime(zone, date) {
    const p = partsOf(formattersFor(zone).time, date);
    return `${p.hour}:${p.minute} ${p.dayPeriod}`;
  }

  // "Tuesday, March 4".
  function formatDate(zone, date) {
    const p = partsOf(formattersFor(zone).date, date);
    return `${p.weekday}, ${p.month} ${p.day}`;
  }

  // ---- View ---------------------------------------------------------------

  const byId = (id) => document.getElementById(id);
  const view = {
    waiting: byId('waiting'),
    sign: byId('sign'),
    title: byId('title'),
    tenants: byId('tenants'),
    clock: byId('clock'),
    date: byId('date'),
    weather: byId('weather'),
    conditions: byId('conditions'),
    location: byId('location'),
    attribution: byId('attribution'),
  };

  function showSign() {
    view.waiting.hidden = true;
    view.sign.hidden = false;
  }

  // Replaces colours, title and rows with those of `directory`.
  function buildRows(directory) {
    document.body.style.background = text(directory.background);
    view.sign.style.background = text(directory.background);
    view.sign.style.color = text(directory.foreground);
    view.title.textContent = text(directory.title);
    const tenants = sortTenants(directory.tenants);
    const height = `${rowHeight(tenants.length)}px`;
    const rows = tenants.map((t) => {
      const row = document.createElement('li');
      row.className = 'tenant';
      row.style.height = height;
      const suite = document.createElement('span');
      suite.className = 'suite';
      suite.textContent = t.suite;
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = t.name;
      row.append(suite, name);
      return row;
    });
    view.tenants.replaceChildren(...rows);
  }

  function setSize(item, size) {
    item.size = size;
    item.el.style.fontSize = `${size}px`;
  }

  const fits = (item) => item.el.scrollWidth - item.el.clientWidth <= 1;

  // Fits every text to its box: the largest size from its largest down in
  // 0.5 px steps at which it overflows by at most 1 px, or 12 px when none
  // does. Returns the problem texts of those that ended below their readable
  // size, in screen order; null when the page is not laid out.
  //
  // Stepping down one size at a time costs a layout per step. Since a text's
  // width grows with its size, the answer is found from an estimate scaled
  // from the overflow at the largest size, then corrected step by step up or
  // down; all texts move together, so each round costs one layout. A box's
  // width never depends on another text's size, so the outcome is that of
  // fitting them one by one.
  function fitTexts() {
    if (view.title.offsetWidth === 0) return null;
    const items = [{ el: view.title, max: 58, min: 38, label: 'Building title' }];
    for (const row of view.tenants.children) {
      const [suite, name] = row.children;
      items.push({ el: suite, max: 31, min: 22, label: `Suite ${suite.textContent}` });
      items.push({ el: name, max: 31, min: 22, label: name.textContent });
    }
    for (const item of items) setSize(item, item.max);
    let active = items.filter((item) => !fits(item));
    for (const item of active) {
      const scaled = (item.max * (item.el.clientWidth + 1)) / item.el.scrollWidth;
      const estimate = Math.floor(scaled / kFontStep) * kFontStep;
      item.direction = 0;
      setSize(item, Math.min(item.max - kFontStep, Math.max(kFontFloor, estimate)));
    }
    while (active.length > 0) {
      for (const item of active) item.fit = fits(item);
      active = active.filter((item) => {
        if (item.fit) {
          // Down from a size that overflowed, or just below the largest
          // (which overflows): this is the answer.
          if (item.direction < 0 || item.size + kFontStep >= item.max) return false;
          item.direction = 1;
          item.good = item.size;
          setSize(item, item.size + kFontStep);
          return true;
        }
        if (item.direction > 0) {
          setSize(item, item.good);
          return false;
        }
        if (item.size <= kFontFloor) return false;
        item.direction = -1;
        setSize(item, item.size - kFontStep);
        return true;
      });
    }
    return items.filter((item) => item.size < item.min).map((item) => item.label + kTooLong);
  }

  function showTimeAndWeather(directory, weather, now) {
    const date = new Date(now);
    view.clock.textContent = formatTime(directory.timezone, date);
    view.date.textContent = formatDate(directory.timezone, date);
    const fresh = weatherIsFresh(directory, weather, now);
    view.weather.hidden = !fresh;
    if (!fresh) return;
    view.conditions.textContent = `${text(weather.temperature)}°${text(weather.unit)} · ${text(weather.description)}`;
    view.location.textContent = text(directory.weatherLabel);
    view.attribution.textContent = kAttribution;
  }

  // Scales the canvas to the window and centres it.
  function rescale() {
    const w = window.innerWidth;
    const h = window.innerHeight;
    const factor = Math.min(w / kCanvasWidth, h / kCanvasHeight);
    view.sign.style.transform = `scale(${factor})`;
    view.sign.style.left = `${(w - kCanvasWidth * factor) / 2}px`;
    view.sign.style.top = `${(h - kCanvasHeight * factor) / 2}px`;
  }

  // ---- Player service -----------------------------------------------------

  // The player's cache; throws on a failed call, a bad status or bad JSON.
  async function fetchScreen() {
    const reply = await fetch('/api/screen', { cache: 'no-store' });
    if (!reply.ok) throw new Error(`screen: HTTP ${reply.status}`);
    return reply.json();
  }

  async function postHeartbeat(revision) {
    await fetch('/api/heartbeat', {
      method: 'POST',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ revision }),
    });
  }

  // ---- Composition root ---------------------------------------------------

  const preview = new URLSearchParams(window.location.search).get('preview') === '1';
  const page = {
    directory: null,
    weather: null,
    revision: 0,
    signature: '',
    problems: [],
  };

  function fitCheck() {
    const problems = fitTexts();
    if (problems !== null) page.problems = problems;
  }

  function tick() {
    if (!page.directory) return;
    showTimeAndWeather(page.directory, page.weather, Date.now());
  }

  function post(message) {
    window.parent.postMessage(message, window.location.origin);
  }

  function render(directory, weather, revision = 0) {
    page.directory = directory && typeof directory === 'object' ? directory : null;
    page.weather = weather ?? null;
    page.revision = revision ?? 0;
    if (!page.directory) return;
    showSign();
    const signature = JSON.stringify(page.directory);
    if (signature !== page.signature) {
      page.signature = signature;
      page.problems = [];
      buildRows(page.directory);
    }
    fitCheck();
    tick();
    rescale();
    if (preview) post({ type: 'directory-fit', problems: page.problems.slice() });
  }

  async function poll() {
    try {
      const cache = await fetchScreen();
      if (cache && cache.snapshot) {
        render(cache.snapshot.directory, cache.weather, cache.snapshot.revision);
      }
      if (page.directory) await postHeartbeat(page.revision);
    } catch {
      // The player is away or answered badly: keep the last rendering.
    }
    setTimeout(poll, kPollMs);
  }

  function onMessage(event) {
    if (event.origin !== window.location.origin) return;
    if (window.parent === window || event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.type !== 'directory-preview') return;
    render(data.directory, data.weather, data.revision);
  }

  window.DirectoryDisplay = Object.freeze({
    problems: () => page.problems.slice(),
    inspect(directory, weather, revision) {
      render(directory, weather, revision);
      return page.problems.slice();
    },
  });

  window.addEventListener('resize', () => {
    rescale();
    fitCheck();
  });
  setInterval(tick, kTickMs);
  if (preview) {
    window.addEventListener('message', onMessage);
    post({ type: 'directory-ready' });
  } else {
    poll();
  }
})();

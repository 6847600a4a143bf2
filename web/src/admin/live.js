// The live console: while signed in, the page follows the server's events
// (/api/events) and keeps its state current from them: screen events
// replace a device (the Screens tab, its reach line and the publish bar
// follow), building events a building (its published revision and history
// follow). The draft being edited is never written over: a newer draft from
// elsewhere is loaded when there are no unsaved edits, else announced with
// a "Load it" action. A server without events (404) leaves the console on
// its 60-second state refresh.

// ---- Rules ----

const kRetryFirstMs = 1000;
const kRetryMaxMs = 60000;
const kWeatherRetryMs = 10 * 60000;

// The next step after `reply` to the events request made with `cursor`
// ({ stream, seq }; stream '' before the first): { cursor, reload, events }.
// A reset, or a reply from another stream (the server restarted), calls for
// reloading the state; otherwise the events newer than the cursor are to
// be applied, oldest first. Null for a reply without a stream.
function followStep(cursor, reply) {
  if (!reply || typeof reply.stream !== 'string' || reply.stream === '') return null;
  const latest = Number.isSafeInteger(reply.seq) && reply.seq > 0 ? reply.seq : 0;
  if (reply.reset === true || reply.stream !== cursor.stream) {
    return { cursor: { stream: reply.stream, seq: latest }, reload: true, events: [] };
  }
  const events = (Array.isArray(reply.events) ? reply.events : [])
    .filter((e) => e && typeof e === 'object' && Number(e.seq) > cursor.seq);
  const seq = events.reduce((n, e) => Math.max(n, Number(e.seq)), Math.max(cursor.seq, latest));
  return { cursor: { stream: reply.stream, seq }, reload: false, events };
}

// The wait before the next attempt after `failures` failed ones in a row:
// doubling from 1 s up to 60 s, the upper half of it at random (`random()`
// in [0, 1)), so that consoles cut off together do not return together.
function retryDelay(failures, random) {
  const cap = Math.min(kRetryMaxMs, kRetryFirstMs * 2 ** Math.min(failures, 16));
  return cap / 2 + (random() * cap) / 2;
}

function replaceById(list, entry) {
  const i = list.findIndex((x) => x && x.id === entry.id);
  if (i >= 0) list[i] = entry;
  else list.push(entry);
}

// `state` after `events`: a new state in which each screen event's device
// has replaced the device of its id (or joined the list) and each building
// event's building the building of its id. Returns { state, devices,
// buildings }: whether a device changed, and the ids of the buildings that
// did, each once. `state` itself is left as it was.
function applyEvents(state, events) {
  const next = { ...state };
  const devices = Array.isArray(state && state.devices) ? state.devices.slice() : [];
  const buildings = Array.isArray(state && state.buildings) ? state.buildings.slice() : [];
  const changed = { devices: false, buildings: [] };
  for (const event of Array.isArray(events) ? events : []) {
    if (!event || typeof event !== 'object') continue;
    const device = event.device;
    const building = event.building;
    if (event.type === 'screen' && device && typeof device === 'object' && typeof device.id === 'string') {
      replaceById(devices, device);
      changed.devices = true;
    } else if (event.type === 'building' && building && typeof building === 'object' && typeof building.id === 'string') {
      replaceById(buildings, building);
      if (!changed.buildings.includes(building.id)) changed.buildings.push(building.id);
    }
  }
  if (changed.devices) next.devices = devices;
  if (changed.buildings.length > 0) next.buildings = buildings;
  return { state: next, ...changed };
}

// What the editor does with the server's newest entry of the building it
// edits, whose draft has version `incoming`, when the draft it loaded has
// version `loaded`: 'keep' what it has when the incoming draft is no newer;
// 'wait' while an action runs (its own save may be what came back), to
// decide again when it ends; 'apply' it when there are no unsaved edits;
// else 'announce' it, never writing over the edits.
function draftDecision(loaded, incoming, dirty, busy) {
  if (!(Number(incoming) > Number(loaded))) return 'keep';
  if (busy) return 'wait';
  return dirty ? 'announce' : 'apply';
}

// Whether the state is to be fetched for the weather alone at `now`: the
// draft shows weather, the forecast held for it is missing or over, and the
// last such fetch was 10 minutes ago or more (the server renews forecasts
// every 15 minutes; events carry none).
function weatherDue(draft, weather, now, fetchedAt) {
  if (!draft || draft.weatherEnabled !== true) return false;
  if (weather && parseTime(weather.validUntil) > now) return false;
  return now - fetchedAt >= kWeatherRetryMs;
}

// ---- View ----

function liveView(shell) {
  const el = { conflict: shell.$('draft-conflict') };
  return {
    // Announces a newer draft from elsewhere, with its "Load it" action, or
    // takes the announcement away.
    showConflict(shown, onLoad) {
      if (!shown) {
        el.conflict.replaceChildren();
        return;
      }
      if (el.conflict.childElementCount > 0) return;
      el.conflict.replaceChildren(shell.line('span', 'This draft was changed elsewhere.'), ' ',
        shell.button('Load it', 'text-button', onLoad));
    },
  };
}

// ---- Handlers ----

function liveFeature(app) {
  const { page, api, shell } = app;
  const view = liveView(shell);
  let mode = 'off'; // 'live' while following, 'fallback' without events, 'stopped' once signed out
  let cursor = { stream: '', seq: 0 };
  // Events applied while a state load is under way, applied again to the
  // state it brings, which may have been read before them.
  let loads = 0;
  let applied = [];
  let weatherFetchedAt = -Infinity;

  // The state from the server (or from `early`, a request already under
  // way, unless that failed), with the events applied since it was asked for.
  async function loadState(early = null) {
    loads++;
    const from = applied.length;
    try {
      const state = early ? await early.catch(() => api.state()) : await api.state();
      const later = applied.slice(from);
      return later.length > 0 ? applyEvents(state, later).state : state;
    } finally {
      if (--loads === 0) applied = [];
    }
  }

  function dropConflict() {
    page.newer = null;
    view.showConflict(false);
  }

  // Puts the newer draft into the editor, in place of any edits.
  function takeNewer() {
    const b = app.building();
    if (!page.newer || !b || page.newer.id !== page.selected || page.busy) return;
    b.draft = page.newer.draft;
    b.draftVersion = page.newer.draftVersion;
    dropConflict();
    app.loadDraft();
  }

  // "Load it": the button goes with the announcement, so the focus moves on.
  function loadNewer() {
    takeNewer();
    shell.restoreFocus(null);
  }

  // Takes `next` as the page's state, after events changed the buildings
  // with the ids `changed` and, when `devices`, the devices; then shows
  // what changed. The building on show stays the same object (an action
  // under way holds it) and keeps its loaded draft unless the newer one may
  // be applied.
  function settle(next, changed, devices) {
    const names = (s) => (s && Array.isArray(s.buildings) ? s.buildings : []).map((b) => [b.id, b.name]);
    const renamed = JSON.stringify(names(page.state)) !== JSON.stringify(names(next));
    const mine = changed.includes(page.selected);
    const loaded = buildingOf(page.state, page.selected);
    const incoming = buildingOf(next, page.selected);
    let decision = 'keep';
    if (mine && loaded && incoming) {
      decision = draftDecision(loaded.draftVersion, incoming.draftVersion, page.dirty, page.busy);
      const kept = decision === 'apply' ? {} : { draft: loaded.draft, draftVersion: loaded.draftVersion };
      // A building from a state without histories takes the old one's away:
      // the history is fetched again when shown.
      if (!carriesHistory(incoming)) delete loaded.history;
      next.buildings[next.buildings.indexOf(incoming)] = Object.assign(loaded, incoming, kept);
    }
    page.state = next;
    if (!incoming) {
      // The building on show is gone (another server's state): show the first.
      dropConflict();
      app.showBuildings();
      if (Array.isArray(next.buildings) && next.buildings.length > 0) app.selectBuilding(next.buildings[0].id);
      return;
    }
    if (renamed) app.showBuildings();
    if (mine) {
      if (decision === 'apply') {
        dropConflict();
        app.loadDraft();
        return;
      }
      if (decision === 'keep') dropConflict();
      else page.newer = incoming;
      if (decision === 'announce') view.showConflict(true, loadNewer);
      app.updateDraftStatus();
      app.renderHistory();
      app.sendPreview();
    }
    if (mine || devices) app.renderDevices();
  }

  function onEvents(events) {
    const { state, devices, buildings } = applyEvents(page.state, events);
    if (loads > 0) applied.push(...events);
    settle(state, buildings, devices);
  }

  // After a reset: the whole state again, taken as events would be.
  async function resync() {
    const fresh = await loadState();
    const ids = (s) => (s && Array.isArray(s.buildings) ? s.buildings : []).map((b) => b.id);
    settle(fresh, [...new Set([...ids(page.state), ...ids(fresh)])], true);
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Follows the events from `first`, the cursor asked for before the state
  // was loaded, until signed out (401) or on a server without them (404).
  // A failed step is tried again after a growing wait, and so is a reset
  // that follows a reset (a reload costs the whole state).
  async function follow(first) {
    if (mode !== 'off') return;
    mode = 'live';
    try {
      const step = followStep(cursor, await first);
      if (step) cursor = step.cursor;
    } catch (e) {
      if (e && e.status === 404) {
        mode = 'fallback';
        return;
      }
      // Without a cursor the first reply resets, and the state is loaded again.
    }
    let failures = 0;
    let resets = 0;
    while (mode === 'live') {
      let step = null;
      try {
        step = followStep(cursor, await api.events(cursor));
        if (!step) throw new Error(kRequestFailed);
        cursor = step.cursor;
        if (step.reload) {
          if (resets > 0) await sleep(retryDelay(resets - 1, Math.random));
          resets++;
          await resync();
        } else {
          resets = 0;
          if (step.events.length > 0) onEvents(step.events);
        }
        failures = 0;
      } catch (e) {
        const status = e && e.status;
        if (status === 404) mode = 'fallback';
        else if (status === 401) mode = 'stopped';
        else {
          if (step && step.reload) cursor = { stream: '', seq: 0 };
          await sleep(retryDelay(failures++, Math.random));
        }
      }
    }
  }

  // After an action: a newer draft that came while it ran is decided now.
  function afterAction() {
    if (!page.newer) return;
    const b = app.building();
    if (!b || page.newer.id !== page.selected) {
      dropConflict();
      return;
    }
    const decision = draftDecision(b.draftVersion, page.newer.draftVersion, page.dirty, false);
    if (decision === 'keep') {
      dropConflict();
    } else if (decision === 'apply') {
      takeNewer();
    } else {
      view.showConflict(true, loadNewer);
    }
  }

  // Whether the 60-second refresh must fetch the state at `now`: always
  // without events, else only for a forecast that events do not carry.
  function stateDue(now) {
    if (mode !== 'live') return true;
    if (!weatherDue(page.draft, weatherOf(page.state, page.selected), now, weatherFetchedAt)) return false;
    weatherFetchedAt = now;
    return true;
  }

  return { follow, loadState, afterAction, dropConflict, stateDue, following: () => mode === 'live' };
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, { followStep, retryDelay, applyEvents, draftDecision, weatherDue });
}

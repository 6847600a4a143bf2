// The screens and their reach: each screen's card with its status, pairing
// and disconnecting screens, how far the latest publish has reached them,
// and the 60-second refresh that draws the cards again as they age (the
// server's events keep their data current; live.js).

// ---- Rules ----

const kOnlineMs = 7 * 60000;
const kRendererMs = 8 * 60000;
const kWatchLineMs = 15 * 60000;
const kNamesShown = 5;

// The screens of a building that the console shows: not revoked, in order.
const screensOf = (devices, buildingId) =>
  (Array.isArray(devices) ? devices : []).filter((d) => d && d.buildingId === buildingId && !d.revoked);

// The chip, the flags and the detail lines of one screen at the time `now`,
// for a building published at `published`.
function deviceStatus(device, published, now) {
  const status = (device && device.status) || {};
  const lastSeen = parseTime(status.lastSeen);
  const connected = yearOf(lastSeen) > 2020;
  const online = connected && now - lastSeen < kOnlineMs;
  let chip;
  if (online) chip = 'Player connected';
  else if (connected) chip = 'No recent check-in';
  else if (now < parseTime(device && device.pairExpires)) chip = 'Waiting for pairing';
  else chip = 'Pairing code expired';
  if (!connected) return { chip, connected, online, rendering: false, details: [] };
  const rendererSeen = parseTime(status.rendererSeen);
  const rendering = online && yearOf(rendererSeen) > 2020 && now - rendererSeen < kRendererMs;
  return {
    chip,
    connected,
    online,
    rendering,
    details: [
      `Downloaded v${status.revision} · Published v${published}`,
      rendering ? `Renderer active · v${status.renderedRevision}` : 'No recent renderer heartbeat',
      `Last check-in: ${localTime(lastSeen)}`,
      // A screen holding its wait for news; the line goes within about a
      // minute of the screen going dark. Players without waits never show it.
      ...(device.live === true ? ['Live updates: connected'] : []),
    ],
  };
}

// How far revision `published` has reached `screens` at `now`. A screen
// shows it when it is online, its renderer is active and the revision its
// page last rendered is `published`; an online screen with an active
// renderer that does not show it yet will report at its next check-in
// (`pending`). The others are named: not seen for 7 minutes (`unseen`),
// online without a renderer heartbeat (`silent`), never paired (`unpaired`).
function reachOf(screens, published, now) {
  const reach = {
    revision: published, total: screens.length, showing: 0, pending: 0, unseen: [], silent: [], unpaired: [],
  };
  for (const device of screens) {
    const s = deviceStatus(device, published, now);
    const name = text(device.name);
    if (!s.connected) reach.unpaired.push(name);
    else if (!s.online) reach.unseen.push(name);
    else if (!s.rendering) reach.silent.push(name);
    else if (Number(device.status.renderedRevision) === published) reach.showing++;
    else reach.pending++;
  }
  reach.complete = reach.total > 0 && reach.showing === reach.total;
  return reach;
}

function nameList(names) {
  const shown = names.slice(0, kNamesShown).join(', ');
  return names.length > kNamesShown ? `${shown} and ${names.length - kNamesShown} more` : shown;
}

// The line that tells how far a publish has reached, for example "3 of 5
// screens show revision 12 · 2 will check in within 5 minutes"; '' when the
// building is unpublished or has no screens.
function reachText(reach) {
  if (!reach || reach.revision <= 0 || reach.total === 0) return '';
  const n = reach.total;
  const parts = [`${reach.showing} of ${n} ${n === 1 ? 'screen shows' : 'screens show'} revision ${reach.revision}`];
  if (reach.complete) parts.push('every screen is up to date');
  if (reach.pending > 0) parts.push(`${reach.pending} will check in within 5 minutes`);
  if (reach.unseen.length > 0) parts.push(`not seen recently: ${nameList(reach.unseen)}`);
  if (reach.silent.length > 0) parts.push(`no recent renderer heartbeat: ${nameList(reach.silent)}`);
  if (reach.unpaired.length > 0) parts.push(`not paired yet: ${nameList(reach.unpaired)}`);
  return parts.join(' · ');
}

// A watch on the publish of `revision` at `now`: for 15 minutes (a player
// that cannot be told at once checks in every 5 minutes, and reports what
// its page rendered with the check-in after it) the publish bar tells how
// far it reached.
const watchPublish = (buildingId, revision, now) => ({ buildingId, revision, lineUntil: now + kWatchLineMs });

// Whether the publish bar tells how far the watched publish reached, with
// building `buildingId` on show at `now`.
const watchLine = (watch, buildingId, now) => !!watch && watch.buildingId === buildingId && now < watch.lineUntil;

// ---- View ----

function screensView(shell) {
  const $ = shell.$;
  const el = {
    screenCount: $('screen-count'),
    addScreen: $('add-screen'),
    screensReach: $('screens-reach'),
    devices: $('devices'),
    publishReach: $('publish-reach'),
    pairDialog: $('pair-dialog'),
    pairCode: $('pair-code'),
    pairServer: $('pair-server'),
    copyPair: $('copy-pair'),
  };
  const line = shell.line;
  return {
    wire(h) {
      el.addScreen.addEventListener('click', h.connectScreen);
      el.copyPair.addEventListener('click', h.copyPairCode);
      shell.dialog(el.pairDialog, el.addScreen);
    },

    // The screen count, the two reach lines (on the Screens tab and, while
    // a publish is watched, in the publish bar) and, unless `cards` is null,
    // the cards (or the empty panel).
    showDevices(count, cards, on, reach) {
      el.screenCount.textContent = String(count);
      el.screensReach.textContent = reach.screens;
      el.screensReach.hidden = reach.screens === '';
      if (el.publishReach.textContent !== reach.bar) el.publishReach.textContent = reach.bar;
      if (!cards) return;
      if (cards.length === 0) {
        const panel = document.createElement('div');
        panel.className = 'panel empty-devices';
        panel.append(line('strong', 'Your first screen starts here.'),
          line('p', 'Connect the Windows player when you’re ready to test.'));
        el.devices.replaceChildren(panel);
        return;
      }
      const active = document.activeElement;
      const card = active && active.closest ? active.closest('.device-card') : null;
      const focusedCard = Array.from(el.devices.children).indexOf(card);
      el.devices.replaceChildren(...cards.map(({ device, chip, online, details }) => {
        const card = document.createElement('article');
        card.className = 'panel device-card';
        const head = document.createElement('div');
        head.className = 'device-head';
        const icon = line('span', '▣');
        icon.className = 'device-icon';
        icon.setAttribute('aria-hidden', 'true');
        const badge = line('span', chip);
        badge.className = `chip ${online ? 'online' : 'offline'}`;
        head.append(icon, line('h3', device.name), badge);
        card.append(head);
        details.forEach((detail, i) => {
          const p = line('p', detail);
          p.className = i === 2 ? 'detail quiet' : 'detail';
          card.append(p);
        });
        card.append(shell.button('Disconnect screen', 'text-button danger', () => on.disconnect(device)));
        return card;
      }));
      // A refresh that redraws the cards keeps a keyboard user's place.
      const again = el.devices.children[focusedCard];
      if (focusedCard >= 0 && again) again.querySelector('button').focus();
    },

    showPairing(code, server) {
      el.pairCode.textContent = code;
      el.pairServer.textContent = server;
      if (!el.pairDialog.open) el.pairDialog.showModal();
    },

    pairCode: () => el.pairCode.textContent,
    copyText: (value) => navigator.clipboard.writeText(value),
  };
}

// ---- Handlers ----

function screensFeature(app) {
  const { page, api, shell } = app;
  const view = screensView(shell);
  let refreshing = false; // a state refresh is in flight

  // Every 60 s: draws the cards again for the time that has passed. The
  // state is fetched only when live.js says so (a server without events,
  // or a forecast to renew), and only its devices and weather are taken.
  // Never two fetches at once.
  async function refresh() {
    if (!page.state || shell.appHidden()) return;
    if (!app.stateDue(Date.now())) {
      renderDevices();
      return;
    }
    if (page.busy || refreshing) return;
    refreshing = true;
    try {
      const reply = await app.loadState();
      if (!app.following()) page.state.devices = reply.devices;
      page.state.weather = reply.weather;
      renderDevices();
      app.sendPreview();
    } catch {
      // Kept quiet so that edits survive a lost connection; a 401 has already
      // shown the session toast.
    } finally {
      refreshing = false;
    }
  }

  function renderDevices() {
    const b = app.building();
    const now = Date.now();
    const published = publishedRevision(b);
    const screens = screensOf(page.state && page.state.devices, page.selected);
    // The cards are drawn only while their tab is shown; showing it draws them.
    const cards = page.activeTab !== 'screens' ? null
      : screens.map((device) => ({ device, ...deviceStatus(device, published, now) }));
    const line = reachText(reachOf(screens, published, now));
    const none = 'No screen is connected to this building yet.';
    const bar = watchLine(page.watch, page.selected, now) ? line || none : '';
    view.showDevices(screens.length, cards, { disconnect: disconnectScreen }, { screens: line, bar });
  }

  async function refreshDevices() {
    const reply = await app.loadState();
    page.state.devices = reply.devices;
    renderDevices();
  }

  function disconnectScreen(device) {
    const question = `Disconnect “${device.name}”? It will keep its saved directory but stop receiving updates.`;
    if (!shell.ask(question)) return;
    app.action(async () => {
      await api.revokeScreen(device.id);
      await refreshDevices();
    });
  }

  function connectScreen() {
    const name = (shell.askText('Screen name (for example, Main lobby):', 'Main lobby') || '').trim();
    if (!name) return;
    app.action(async () => {
      const reply = await api.addScreen(page.selected, name);
      view.showPairing(reply.code, reply.server);
      await refreshDevices();
    });
  }

  async function copyPairCode() {
    try {
      await view.copyText(view.pairCode());
      shell.toast('Pairing code copied.');
    } catch {
      shell.toast('Select and copy the code shown above.');
    }
  }

  view.wire({ connectScreen, copyPairCode });
  return { refresh, renderDevices };
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, {
    screensOf, deviceStatus, reachOf, reachText, watchPublish, watchLine,
  });
}

// Owner console: sign-in and first-owner setup, the tenant editor with its live
// preview, saving and publishing, and the screens, history and settings tabs.
//
// `start` is the one composition root: it wires the page's events to the
// handlers below. `api` is the only code that talks to the server, and the
// preview frames are reached only through `sendPreview` and `onFrameMessage`.
// Every text that comes from the server or the owner is set with textContent
// or as a field value, never parsed as markup. The page does one thing at a
// time: `action` refuses new work while `busy` is set, and the state refresh
// skips its turn.
'use strict';

(() => {
  const kMaxTenants = 42;
  const kToastMs = 6500;
  const kRefreshMs = 60000;
  const kOnlineMs = 7 * 60000;
  const kRendererMs = 8 * 60000;
  const kPreviewUrl = '/display.html?preview=1';
  const kSessionExpired =
    'Your session expired. Reload and sign in again; copy any unsaved changes first.';
  const kRequestFailed = 'The request could not be completed.';

  // ---- Page state -------------------------------------------------------

  let csrf = '';
  let state = null;       // last GET /api/state reply
  let selected = '';      // id of the building on show
  let draft = null;       // deep copy of that building's draft, edited in place
  let dirty = false;
  let busy = false;
  let setup = false;
  let activeTab = 'directory';
  let toastTimer = 0;

  const $ = (id) => document.getElementById(id);
  const el = {
    toast: $('toast'),
    auth: $('auth'),
    authForm: $('auth-form'),
    authTitle: $('auth-title'),
    authCopy: $('auth-copy'),
    setupKeyLabel: $('setup-key-label'),
    setupKey: $('setup-key'),
    username: $('username'),
    password: $('password'),
    authError: $('auth-error'),
    authSubmit: $('auth-submit'),
    setupNote: $('setup-note'),
    app: $('app'),
    buildingSelect: $('building-select'),
    addBuilding: $('add-building'),
    screenCount: $('screen-count'),
    logout: $('logout'),
    buildingName: $('building-name'),
    publishedStatus: $('published-status'),
    tenantCount: $('tenant-count'),
    addTenant: $('add-tenant'),
    tenantRows: $('tenant-rows'),
    emptyTenants: $('empty-tenants'),
    capacity: $('capacity'),
    expandPreview: $('expand-preview'),
    preview: $('preview'),
    fitError: $('fit-error'),
    addScreen: $('add-screen'),
    devices: $('devices'),
    historyList: $('history-list'),
    draftDot: $('draft-dot'),
    draftStatus: $('draft-status'),
    draftDetail: $('draft-detail'),
    save: $('save'),
    publish: $('publish'),
    pairDialog: $('pair-dialog'),
    pairCode: $('pair-code'),
    pairServer: $('pair-server'),
    copyPair: $('copy-pair'),
    previewDialog: $('preview-dialog'),
    largePreview: $('large-preview'),
  };
  const tabButtons = Array.from(document.querySelectorAll('.tab[data-tab]'));

  // The settings fields and the draft member each one edits.
  const settings = [
    { field: $('setting-title'), member: 'title', kind: 'text' },
    { field: $('setting-timezone'), member: 'timezone', kind: 'text' },
    { field: $('setting-background'), member: 'background', kind: 'text' },
    { field: $('setting-foreground'), member: 'foreground', kind: 'text' },
    { field: $('setting-weatherEnabled'), member: 'weatherEnabled', kind: 'flag' },
    { field: $('setting-weatherLabel'), member: 'weatherLabel', kind: 'text' },
    { field: $('setting-latitude'), member: 'latitude', kind: 'number' },
    { field: $('setting-longitude'), member: 'longitude', kind: 'number' },
  ];

  // ---- Server calls -----------------------------------------------------

  // Calls "/api" + path: a GET without a body, else a JSON POST carrying the
  // CSRF token. Resolves to the parsed reply; rejects with the server's
  // `error` text on a failure status (after the session toast on a 401 other
  // than a failed sign-in), or with the parse error when the reply is not JSON.
  async function api(path, body) {
    const init = body === undefined ? {} : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
      body: JSON.stringify(body),
    };
    const res = await fetch('/api' + path, init);
    const reply = await res.json();
    if (!res.ok) {
      if (res.status === 401 && path !== '/login') toast(kSessionExpired);
      const message = reply && typeof reply.error === 'string' && reply.error ? reply.error : '';
      throw new Error(message || kRequestFailed);
    }
    return reply;
  }

  const buildingPath = (id, verb) => `/buildings/${encodeURIComponent(id)}/${verb}`;

  // ---- Shared machinery -------------------------------------------------

  function toast(message) {
    el.toast.textContent = message;
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.toast.hidden = true; }, kToastMs);
  }

  function setBusy(value) {
    busy = value;
    for (const control of el.app.querySelectorAll('button, input, select, textarea')) {
      control.disabled = value;
    }
  }

  // Runs work unless another action is running; a failure becomes a toast.
  async function action(work) {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast(errorText(e));
    } finally {
      setBusy(false);
    }
  }

  function errorText(e) {
    return (e && e.message) || kRequestFailed;
  }

  const building = () =>
    (state && Array.isArray(state.buildings) ? state.buildings : []).find((b) => b.id === selected) || null;

  const publishedRevision = (b) => (b && b.published ? Number(b.published.revision) || 0 : 0);

  function weatherOf(id) {
    const table = state && state.weather;
    return table && Object.prototype.hasOwnProperty.call(table, id) ? table[id] : undefined;
  }

  // Controls made while an action runs start disabled like the rest.
  function ready(control) {
    control.disabled = busy;
    return control;
  }

  function newId() {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // Parses an RFC 3339 time (any number of fraction digits, any offset) to
  // milliseconds since 1970, or NaN. Handles years below 100, which Date.UTC
  // would map into the 1900s, so the zero time reads as year 1.
  function parseTime(text) {
    const m = /^(\d{4,})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:([Zz])|([+-])(\d\d):(\d\d))$/
      .exec(String(text || ''));
    if (!m) return NaN;
    const d = new Date(0);
    d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    d.setUTCHours(Number(m[4]), Number(m[5]), Number(m[6]), m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0);
    let ms = d.getTime();
    if (!m[8]) {
      const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
      ms += m[9] === '+' ? -offset : offset;
    }
    return ms;
  }

  const yearOf = (ms) => (Number.isNaN(ms) ? 0 : new Date(ms).getUTCFullYear());
  const localTime = (ms) => (Number.isNaN(ms) ? '' : new Date(ms).toLocaleString());

  // ---- Start, sign-in and setup -----------------------------------------

  async function init() {
    try {
      const session = await api('/session');
      setup = !!session.setupRequired;
      el.auth.hidden = !!session.signedIn;
      el.app.hidden = !session.signedIn;
      if (session.signedIn) {
        csrf = session.csrf || '';
        await reload();
        return;
      }
      prepareAuthForm();
    } catch (e) {
      el.app.hidden = true;
      el.auth.hidden = false;
      el.authError.textContent = errorText(e);
    }
  }

  function prepareAuthForm() {
    el.authTitle.textContent = setup ? 'Make it yours.' : 'Welcome back.';
    el.authCopy.textContent = setup
      ? 'Create the owner account for your directory.'
      : 'Keep your building directory up to date.';
    el.setupKeyLabel.hidden = !setup;
    el.setupNote.hidden = !setup;
    el.setupKey.required = setup;
    el.authSubmit.textContent = setup ? 'Create owner account' : 'Sign in';
    el.password.autocomplete = setup ? 'new-password' : 'current-password';
    el.password.minLength = setup ? 14 : 1;
  }

  async function submitAuth(event) {
    event.preventDefault();
    el.authError.textContent = '';
    el.authSubmit.disabled = true;
    try {
      const body = { username: el.username.value.trim(), password: el.password.value };
      if (setup) body.key = el.setupKey.value.trim();
      await api(setup ? '/setup' : '/login', body);
      el.password.value = '';
      el.setupKey.value = '';
      await init();
    } catch (e) {
      el.authError.textContent = errorText(e);
    } finally {
      el.authSubmit.disabled = false;
    }
  }

  // ---- Buildings --------------------------------------------------------

  async function reload(id = selected) {
    state = await api('/state');
    const buildings = Array.isArray(state.buildings) ? state.buildings : [];
    el.buildingSelect.replaceChildren(...buildings.map((b) => {
      const option = document.createElement('option');
      option.value = b.id;
      option.textContent = b.name;
      return option;
    }));
    const chosen = buildings.find((b) => b.id === id) || buildings[0];
    if (chosen) selectBuilding(chosen.id);
  }

  function selectBuilding(id) {
    selected = id;
    const b = building();
    draft = structuredClone(b.draft || {});
    if (!Array.isArray(draft.tenants)) draft.tenants = [];
    dirty = false;
    el.buildingSelect.value = id;
    el.buildingName.textContent = b.name;
    renderRows();
    fillSettings();
    renderDevices();
    renderHistory();
    sendPreview();
  }

  function switchBuilding() {
    const id = el.buildingSelect.value;
    if (id === selected) return;
    if (dirty && !window.confirm('Discard unsaved edits and switch buildings?')) {
      el.buildingSelect.value = selected;
      return;
    }
    selectBuilding(id);
  }

  function addBuilding() {
    if (dirty) {
      toast('Save the current draft before adding a building.');
      return;
    }
    const answer = window.prompt('Name of the new building:');
    const name = (answer || '').trim();
    if (!name) return;
    action(async () => {
      const reply = await api('/buildings', { name });
      await reload(reply.id);
      setTab('directory');
    });
  }

  function setTab(tab) {
    activeTab = tab;
    for (const name of ['directory', 'screens', 'history', 'settings']) {
      $(`${name}-tab`).hidden = name !== tab;
    }
    for (const button of tabButtons) {
      const active = button.dataset.tab === tab;
      button.classList.toggle('active', active);
      if (active) button.setAttribute('aria-current', 'page');
      else button.removeAttribute('aria-current');
    }
    sendPreview();
  }

  // ---- Draft status and dirty tracking ----------------------------------

  function changed() {
    dirty = true;
    updateDraftStatus();
    sendPreview();
  }

  function updateDraftStatus() {
    const b = building();
    if (!b || !draft) return;
    const revision = publishedRevision(b);
    el.draftStatus.textContent = dirty ? 'Unsaved changes' : 'All changes saved';
    el.draftDot.style.backgroundColor = dirty ? '#bf9653' : '#6e915f';
    el.draftDetail.textContent = revision > 0
      ? `Published version ${revision}. Your draft is only visible here until you publish.`
      : 'Publish this directory to connect its first screen.';
    el.publishedStatus.textContent = revision > 0 ? `Published · v${revision}` : 'Not yet published';
    el.publishedStatus.classList.toggle('unpublished', revision === 0);
    const count = draft.tenants.length;
    el.tenantCount.textContent = String(count);
    el.capacity.textContent = `${count} of ${kMaxTenants} tenant rows`;
    el.emptyTenants.hidden = count > 0;
  }

  // ---- Tenant table -----------------------------------------------------

  function renderRows() {
    el.tenantRows.replaceChildren(...draft.tenants.map(tenantRow));
    updateDraftStatus();
  }

  function tenantRow(tenant) {
    const row = document.createElement('tr');
    const suite = textInput(tenant.suite, 12, 'suite');
    const name = textInput(tenant.name, 80, 'name');
    const remove = ready(document.createElement('button'));
    remove.type = 'button';
    remove.className = 'remove';
    remove.textContent = '×';
    const label = () => {
      const who = tenant.name || 'new tenant';
      suite.setAttribute('aria-label', `Suite for ${who}`);
      name.setAttribute('aria-label', `Tenant name for ${who}`);
      const removeLabel = `Remove ${tenant.name || 'tenant'}`;
      remove.title = removeLabel;
      remove.setAttribute('aria-label', removeLabel);
    };
    label();
    suite.addEventListener('input', () => {
      tenant.suite = suite.value;
      changed();
    });
    name.addEventListener('input', () => {
      tenant.name = name.value;
      label();
      changed();
    });
    remove.addEventListener('click', () => {
      const index = draft.tenants.indexOf(tenant);
      if (index < 0) return;
      draft.tenants.splice(index, 1);
      renderRows();
      changed();
      toast('Tenant removed from the draft. Publish when ready.');
    });
    for (const [control, cls] of [[suite, 'cell-suite'], [name, 'cell-name'], [remove, 'cell-remove']]) {
      const cell = document.createElement('td');
      cell.className = cls;
      cell.append(control);
      row.append(cell);
    }
    return row;
  }

  function textInput(value, maxLength, cls) {
    const input = ready(document.createElement('input'));
    input.type = 'text';
    input.maxLength = maxLength;
    input.className = cls;
    input.value = value == null ? '' : String(value);
    return input;
  }

  function addTenant() {
    if (!draft) return;
    if (draft.tenants.length >= kMaxTenants) {
      toast('This portrait layout supports up to 42 tenants.');
      return;
    }
    draft.tenants.push({ id: newId(), suite: '', name: '' });
    renderRows();
    changed();
    const last = el.tenantRows.lastElementChild;
    const field = last && last.querySelector('input');
    if (field) field.focus();
  }

  // ---- Preview ----------------------------------------------------------

  function previewMessage() {
    const message = { type: 'directory-preview', directory: draft, revision: publishedRevision(building()) };
    const weather = weatherOf(selected);
    if (weather !== undefined && weather !== null) message.weather = weather;
    return message;
  }

  function sendPreview() {
    if (!draft || !building()) return;
    const message = previewMessage();
    post(el.preview, message);
    if (el.previewDialog.open) post(el.largePreview, message);
  }

  function post(frame, message) {
    const target = frame.contentWindow;
    if (target) target.postMessage(message, location.origin);
  }

  function onFrameMessage(event) {
    if (event.origin !== location.origin) return;
    const source = event.source;
    if (!source || (source !== el.preview.contentWindow && source !== el.largePreview.contentWindow)) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    if (data.type === 'directory-ready') {
      sendPreview();
    } else if (data.type === 'directory-fit') {
      const text = Array.isArray(data.problems) ? data.problems.map(String).join(' ') : '';
      el.fitError.textContent = text;
      el.fitError.hidden = text === '';
    }
  }

  function openLargePreview() {
    el.largePreview.src = kPreviewUrl;
    if (!el.previewDialog.open) el.previewDialog.showModal();
  }

  // ---- Save, publish, sign out ------------------------------------------

  async function saveDraft() {
    if (!dirty) return;
    const b = building();
    const reply = await api(buildingPath(selected, 'save'), { version: b.draftVersion, directory: draft });
    b.draftVersion = reply.version;
    b.draft = structuredClone(draft);
    dirty = false;
    updateDraftStatus();
  }

  async function publishDraft() {
    setTab('directory');
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    let display = null;
    try {
      display = el.preview.contentWindow && el.preview.contentWindow.DirectoryDisplay;
    } catch {
      display = null;
    }
    if (!display || typeof display.inspect !== 'function') {
      throw new Error('The preview is still loading. Try again in a moment.');
    }
    const b = building();
    const problems = display.inspect(structuredClone(draft), weatherOf(selected) || null, publishedRevision(b));
    if (problems && problems.length > 0) throw new Error(String(problems[0]));
    await saveDraft();
    await api(buildingPath(selected, 'publish'), { version: building().draftVersion });
    await reload();
    toast('Published. Screens will update at their next check-in (within five minutes).');
  }

  function signOut() {
    if (dirty && !window.confirm('Sign out and discard unsaved edits?')) return;
    action(async () => {
      await api('/logout', {});
      dirty = false;
      location.reload();
    });
  }

  async function refresh() {
    if (!state || el.app.hidden || busy) return;
    try {
      const reply = await api('/state');
      state.devices = reply.devices;
      state.weather = reply.weather;
      renderDevices();
      sendPreview();
    } catch {
      // Kept quiet so that edits survive a lost connection; a 401 has already
      // shown the session toast.
    }
  }

  // ---- Screens ----------------------------------------------------------

  function renderDevices() {
    const b = building();
    const screens = (state && Array.isArray(state.devices) ? state.devices : [])
      .filter((d) => d.buildingId === selected && !d.revoked);
    el.screenCount.textContent = String(screens.length);
    if (screens.length === 0) {
      const panel = document.createElement('div');
      panel.className = 'panel empty-devices';
      panel.append(line('strong', 'Your first screen starts here.'),
        line('p', 'Connect the Windows player when you’re ready to test.'));
      el.devices.replaceChildren(panel);
      return;
    }
    const now = Date.now();
    el.devices.replaceChildren(...screens.map((d) => deviceCard(d, publishedRevision(b), now)));
  }

  // The chip and detail lines of one screen at the time `now`.
  function deviceStatus(device, published, now) {
    const status = device.status || {};
    const lastSeen = parseTime(status.lastSeen);
    const connected = yearOf(lastSeen) > 2020;
    const online = connected && now - lastSeen < kOnlineMs;
    let chip;
    if (online) chip = 'Player connected';
    else if (connected) chip = 'No recent check-in';
    else if (now < parseTime(device.pairExpires)) chip = 'Waiting for pairing';
    else chip = 'Pairing code expired';
    if (!connected) return { chip, online, details: [] };
    const rendererSeen = parseTime(status.rendererSeen);
    const rendering = online && yearOf(rendererSeen) > 2020 && now - rendererSeen < kRendererMs;
    return {
      chip,
      online,
      details: [
        `Downloaded v${status.revision} · Published v${published}`,
        rendering ? `Renderer active · v${status.renderedRevision}` : 'No recent renderer heartbeat',
        `Last check-in: ${localTime(lastSeen)}`,
      ],
    };
  }

  function deviceCard(device, published, now) {
    const { chip, online, details } = deviceStatus(device, published, now);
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
    details.forEach((text, i) => {
      const p = line('p', text);
      p.className = i === 2 ? 'detail quiet' : 'detail';
      card.append(p);
    });
    const disconnect = ready(document.createElement('button'));
    disconnect.type = 'button';
    disconnect.className = 'text-button danger';
    disconnect.textContent = 'Disconnect screen';
    disconnect.addEventListener('click', () => disconnectScreen(device));
    card.append(disconnect);
    return card;
  }

  function line(tag, text) {
    const node = document.createElement(tag);
    node.textContent = text;
    return node;
  }

  async function refreshDevices() {
    const reply = await api('/state');
    state.devices = reply.devices;
    renderDevices();
  }

  function disconnectScreen(device) {
    const question = `Disconnect “${device.name}”? It will keep its saved directory but stop receiving updates.`;
    if (!window.confirm(question)) return;
    action(async () => {
      await api(`/devices/${encodeURIComponent(device.id)}/revoke`, {});
      await refreshDevices();
    });
  }

  function connectScreen() {
    const answer = window.prompt('Screen name (for example, Main lobby):', 'Main lobby');
    const name = (answer || '').trim();
    if (!name) return;
    action(async () => {
      const reply = await api('/devices', { buildingId: selected, name });
      el.pairCode.textContent = reply.code;
      el.pairServer.textContent = reply.server;
      if (!el.pairDialog.open) el.pairDialog.showModal();
      await refreshDevices();
    });
  }

  async function copyPairCode() {
    try {
      await navigator.clipboard.writeText(el.pairCode.textContent);
      toast('Pairing code copied.');
    } catch {
      toast('Select and copy the code shown above.');
    }
  }

  // ---- History ----------------------------------------------------------

  function renderHistory() {
    const b = building();
    const current = publishedRevision(b);
    const snapshots = [...(Array.isArray(b.history) ? b.history : []), b.published]
      .filter((s) => s && Number(s.revision) > 0)
      .reverse();
    if (snapshots.length === 0) {
      const empty = line('p', 'No published versions yet.');
      empty.className = 'empty';
      el.historyList.replaceChildren(empty);
      return;
    }
    el.historyList.replaceChildren(...snapshots.map((s) => historyRow(s, current)));
  }

  function historyRow(snapshot, current) {
    const row = document.createElement('div');
    row.className = 'history-row';
    const text = document.createElement('div');
    const title = line('strong', `Version ${snapshot.revision}${snapshot.revision === current ? ' · Current' : ''}`);
    const tenants = snapshot.directory && Array.isArray(snapshot.directory.tenants)
      ? snapshot.directory.tenants.length : 0;
    const when = line('p', `${localTime(parseTime(snapshot.publishedAt))} · ${tenants} tenants`);
    when.className = 'quiet';
    text.append(title, when);
    const restore = ready(document.createElement('button'));
    restore.type = 'button';
    restore.className = 'secondary';
    restore.textContent = 'Restore to draft';
    restore.addEventListener('click', () => restoreVersion(snapshot.revision));
    row.append(text, restore);
    return row;
  }

  function restoreVersion(revision) {
    if (dirty && !window.confirm('Replace your unsaved draft with this version?')) return;
    action(async () => {
      await api(buildingPath(selected, 'restore'), { revision, version: building().draftVersion });
      await reload();
      setTab('directory');
      toast('Version restored to draft. Review the preview, then publish.');
    });
  }

  // ---- Settings ---------------------------------------------------------

  function fillSettings() {
    for (const { field, member, kind } of settings) {
      const value = draft[member];
      if (kind === 'flag') field.checked = !!value;
      else field.value = value == null ? '' : String(value);
    }
  }

  function settingInput(setting) {
    if (!draft) return;
    const { field, member, kind } = setting;
    if (kind === 'flag') draft[member] = field.checked;
    else if (kind === 'number') draft[member] = field.value === '' ? 0 : Number(field.value) || 0;
    else draft[member] = field.value;
    changed();
  }

  // ---- Composition root -------------------------------------------------

  function start() {
    el.authForm.addEventListener('submit', submitAuth);
    el.buildingSelect.addEventListener('change', switchBuilding);
    el.addBuilding.addEventListener('click', addBuilding);
    for (const button of tabButtons) button.addEventListener('click', () => setTab(button.dataset.tab));
    el.addTenant.addEventListener('click', addTenant);
    el.expandPreview.addEventListener('click', openLargePreview);
    el.save.addEventListener('click', () => action(async () => {
      await saveDraft();
      toast('Draft saved. Publish when you’re ready.');
    }));
    el.publish.addEventListener('click', () => action(publishDraft));
    el.logout.addEventListener('click', signOut);
    el.addScreen.addEventListener('click', connectScreen);
    el.copyPair.addEventListener('click', copyPairCode);
    for (const setting of settings) setting.field.addEventListener('input', () => settingInput(setting));
    for (const dialog of [el.pairDialog, el.previewDialog]) {
      dialog.querySelector('[data-close]').addEventListener('click', () => dialog.close());
    }
    el.previewDialog.addEventListener('close', () => { el.largePreview.src = 'about:blank'; });
    window.addEventListener('message', onFrameMessage);
    window.addEventListener('beforeunload', (event) => {
      if (!dirty) return;
      event.preventDefault();
      event.returnValue = '';
    });
    setInterval(refresh, kRefreshMs);
    init();
  }

  start();
})();

// The owner console in a real browser against the real server (and, for the
// screens tab, a real paired player with the display page in screen mode).
// The flows run in order on one server and one signed-in browser context, the
// way an owner goes through them: setup, sign-in, editing, publishing,
// screens, history, another browser's changes, settings, and finally an
// expired session. The context's clock is faked so that the 60-second
// refresh and the minute thresholds of the screen chips are reached by
// moving the clock, not by waiting; the server's events come on real time.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  kOwnerPassword, kOwnerUsername, launchBrowser, logInOwner, picture, startPlayer, startServer, waitFor,
} from './harness.mjs';

const kMinute = 60000;
const kTooLong = ' is too long to read comfortably. Shorten it before publishing.';

let server;
let browser;
let context;   // the owner's browser: one session, a fake clock
let page;      // the console most flows use
const stops = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  await context.clock.install();
  page = await openConsole();
});

after(async () => {
  for (const stop of stops.reverse()) await stop().catch(() => {});
  await browser?.close();
  await server?.stop();
});

async function openConsole() {
  const p = await context.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  p.errors = errors;
  await p.goto(server.origin + '/');
  return p;
}

// Answers the next alert, confirm or prompt of `p` with `reply` (false
// dismisses, a string is typed into a prompt) and resolves to what it asked.
function nextDialog(p, reply = true) {
  return new Promise((resolve) => {
    p.once('dialog', async (d) => {
      const asked = { type: d.type(), message: d.message(), defaultValue: d.defaultValue() };
      if (reply === false) await d.dismiss();
      else await d.accept(typeof reply === 'string' ? reply : undefined);
      resolve(asked);
    });
  });
}

// Waits until the running action, if any, has ended (the editor's controls
// are enabled again), then checks the toast: a repeated message would
// otherwise be found before the action that repeats it has finished.
async function expectToast(p, text) {
  await p.locator('#save:enabled').waitFor({ state: 'attached' });
  await p.locator('#toast').filter({ hasText: text }).waitFor({ state: 'visible' });
  assert.equal(await p.textContent('#toast'), text);
}

// The API calls the page makes, as "METHOD /api/path", but for its
// following of the server's events, which goes on beside everything else.
function recordCalls(p, { query = false } = {}) {
  const calls = [];
  const onRequest = (r) => {
    const url = new URL(r.url());
    if (url.pathname.startsWith('/api/') && url.pathname !== '/api/events') {
      calls.push(`${r.method()} ${url.pathname}${query ? url.search : ''}`);
    }
  };
  p.on('request', onRequest);
  return { calls, stop: () => p.off('request', onRequest) };
}

const previewFrame = (p) => p.frameLocator('#preview');
const tenantRow = (p, index) => p.locator('#tenant-rows tr').nth(index);

// The version titles of the publish history, once they are drawn (a
// history the page does not hold yet is fetched when its tab opens).
async function historyVersions(p) {
  await p.locator('#history-list .history-row').first().waitFor();
  return p.locator('#history-list .history-row strong').allTextContents();
}

async function ownerState(p) {
  return p.evaluate(async () => (await fetch('/api/state')).json());
}

// Saves the first building's draft, changed by `change`, through the API
// as another editor would, which raises its draftVersion behind the page.
async function saveElsewhere(p, change) {
  await p.evaluate(async (change) => {
    const { csrf } = await (await fetch('/api/session')).json();
    const [b] = (await (await fetch('/api/state')).json()).buildings;
    const r = await fetch(`/api/buildings/${b.id}/save`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
      body: JSON.stringify({ version: b.draftVersion, directory: { ...b.draft, ...change } }),
    });
    if (!r.ok) throw new Error(await r.text());
  }, change);
}

async function signIn(p, password) {
  await p.fill('#username', kOwnerUsername);
  await p.fill('#password', password);
  await p.click('#auth-submit');
}

test('first setup opens the editor; sign-in refuses a wrong password and takes the right one', async () => {
  await page.locator('#auth').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#auth-title'), 'Make it yours.');
  assert.equal(await page.textContent('#auth-submit'), 'Create owner account');
  assert.ok(await page.isVisible('#setup-key'));
  assert.ok(await page.isVisible('#setup-note'));
  assert.ok(await page.isHidden('#app'));
  assert.equal(await page.getAttribute('#password', 'minlength'), '14');
  assert.equal(await page.getAttribute('#password', 'autocomplete'), 'new-password');

  await page.fill('#setup-key', `  ${await server.setupKey()}  `);
  await page.fill('#username', `  ${kOwnerUsername} `);
  await page.fill('#password', kOwnerPassword);
  await page.click('#auth-submit');
  await page.locator('#app').waitFor({ state: 'visible' });
  assert.ok(await page.isHidden('#auth'));
  // The console shows itself, then loads the state into it.
  await page.locator('#building-name', { hasText: 'Harbor Point Commons' }).waitFor();
  assert.equal(await page.textContent('#published-status'), 'Published · v1');
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');

  // Signing out reloads into the sign-in form, no longer in setup mode.
  await page.click('#logout');
  await page.locator('#auth-title', { hasText: 'Welcome back.' }).waitFor();
  assert.ok(await page.isHidden('#setup-key-label'));
  assert.equal(await page.textContent('#auth-submit'), 'Sign in');

  await signIn(page, 'not the right password');
  await page.locator('#auth-error', { hasText: 'Username or password is incorrect.' }).waitFor();
  assert.ok(await page.isHidden('#toast'), 'a failed sign-in shows no session toast');
  assert.equal(await page.inputValue('#password'), 'not the right password');

  const calls = recordCalls(page, { query: true });
  await signIn(page, kOwnerPassword);
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.locator('#building-name', { hasText: 'Harbor Point Commons' }).waitFor();
  assert.equal(await page.textContent('#auth-error'), '');
  assert.equal(await page.inputValue('#password'), '', 'the password field is emptied');

  // The state comes without the histories; the history tab fetches its
  // building's once, and shows it again without asking while nothing changed.
  for (let i = 0; i < 2; i++) {
    await page.click('[data-tab="history"]');
    assert.deepEqual(await historyVersions(page), ['Version 1 · Current']);
    await page.click('[data-tab="directory"]');
  }
  calls.stop();
  const { id } = (await ownerState(page)).buildings[0];
  assert.deepEqual(calls.calls.filter((c) => c.startsWith('GET /api/state') || c.startsWith('GET /api/buildings')),
    ['GET /api/state?history=0', `GET /api/buildings/${id}`]);
  assert.deepEqual(page.errors, []);
});

test('editing tenants marks the draft dirty and the preview follows; markup stays text', async () => {
  const rows = page.locator('#tenant-rows tr');
  const before = await rows.count();
  assert.equal(await page.textContent('#tenant-count'), String(before));
  assert.equal(await page.textContent('#capacity'), `${before} of 42 tenant rows`);

  const markup = '<b>Bold</b> & <img src=x>';
  await tenantRow(page, 0).locator('input').nth(1).fill(markup);
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');
  assert.equal(await page.$eval('#draft-dot', (e) => getComputedStyle(e).backgroundColor), 'rgb(191, 150, 83)');
  assert.equal(await tenantRow(page, 0).locator('button').getAttribute('aria-label'), `Remove ${markup}`);
  const shown = previewFrame(page).locator('#tenants .tenant .name', { hasText: 'Bold</b> &' });
  await shown.waitFor();
  assert.equal(await shown.textContent(), markup);
  assert.equal(await previewFrame(page).locator('#tenants b, #tenants img').count(), 0);

  // The enlarged preview loads afresh and gets the same draft.
  await page.click('#expand-preview');
  await page.frameLocator('#large-preview').locator('#tenants .name', { hasText: 'Bold</b> &' }).waitFor();
  await page.click('#preview-dialog .close');
  await page.locator('#preview-dialog').waitFor({ state: 'hidden' });

  // A new row gets the focus; the table stops at 42 rows.
  await page.click('#add-tenant');
  assert.equal(await rows.count(), before + 1);
  assert.ok(await tenantRow(page, before).locator('input').first().evaluate((e) => e === document.activeElement));
  assert.equal(await tenantRow(page, before).locator('input').first().getAttribute('aria-label'), 'Suite for new tenant');
  await page.keyboard.type('1900');
  await tenantRow(page, before).locator('input').nth(1).fill('Zenith Partners');
  await previewFrame(page).locator('#tenants .tenant', { hasText: 'Zenith Partners' }).waitFor();
  for (let n = before + 1; n < 42; n++) await page.click('#add-tenant');
  assert.equal(await page.textContent('#capacity'), '42 of 42 tenant rows');
  await page.click('#add-tenant');
  await expectToast(page, 'This portrait layout supports up to 42 tenants.');
  assert.equal(await rows.count(), 42);
  while ((await rows.count()) > before + 1) {
    await tenantRow(page, (await rows.count()) - 1).locator('button').click();
  }
  await expectToast(page, 'Tenant removed from the draft. Publish when ready.');

  // Another building: adding one is refused while dirty; switching asks.
  await page.click('#add-building');
  await expectToast(page, 'Save the current draft before adding a building.');

  const calls = recordCalls(page);
  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');
  assert.equal(await page.$eval('#draft-dot', (e) => getComputedStyle(e).backgroundColor), 'rgb(110, 145, 95)');
  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  calls.stop();
  assert.deepEqual(calls.calls.filter((c) => c.includes('/save')).length, 1, 'a clean draft is not sent again');
  const saved = (await ownerState(page)).buildings[0];
  assert.ok(saved.draft.tenants.some((t) => t.name === markup));

  const annex = 'North <b>Annex</b>';
  const asked = nextDialog(page, `  ${annex} `);
  await page.click('#add-building');
  assert.equal((await asked).message, 'Name of the new building:');
  await page.locator('#building-name', { hasText: annex }).waitFor();
  assert.equal(await page.textContent('#building-name'), annex);
  assert.deepEqual(await page.locator('#building-select option').allTextContents(), ['Harbor Point Commons', annex]);
  assert.equal(await page.textContent('#published-status'), 'Not yet published');
  assert.equal(await page.textContent('#draft-detail'), 'Publish this directory to connect its first screen.');
  assert.ok(await page.isVisible('#empty-tenants'));
  assert.equal(await page.textContent('#tenant-count'), '0');
  await page.click('[data-tab="history"]');
  await page.locator('#history-list', { hasText: 'No published versions yet.' }).waitFor();
  await page.click('[data-tab="directory"]');

  await page.click('#add-tenant');
  const discard = nextDialog(page, false);
  await page.selectOption('#building-select', { label: 'Harbor Point Commons' });
  assert.equal((await discard).message, 'Discard unsaved edits and switch buildings?');
  assert.equal(await page.textContent('#building-name'), annex);
  assert.equal(await page.inputValue('#building-select'), (await ownerState(page)).buildings[1].id);
  assert.equal(await page.locator('#tenant-rows tr').count(), 1, 'declining keeps the edits');

  await tenantRow(page, 0).locator('button').click();
  assert.ok(await page.isVisible('#empty-tenants'));
  const leave = nextDialog(page, true);
  await page.selectOption('#building-select', { label: 'Harbor Point Commons' });
  await leave;
  await page.locator('#building-name', { hasText: 'Harbor Point Commons' }).waitFor();
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');
});

test('a name too long for the screen blocks publishing with the display\'s message; publishing makes a version', async () => {
  const longName = 'Wwwwwwwwww Wwwwwwwwww Wwwwwwwwww Wwwwwwwwww Wwwwwwwwww Wwwwwwwwww Wwwwwwwwww';
  const message = longName + kTooLong;
  const name = tenantRow(page, 1).locator('input').nth(1);
  const original = await name.inputValue();
  await name.fill(longName);
  await page.locator('#fit-error', { hasText: message }).waitFor();

  const calls = recordCalls(page);
  await page.click('#publish');
  await expectToast(page, message);
  calls.stop();
  assert.deepEqual(calls.calls, [], 'nothing is sent while the fit check fails');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');

  await name.fill(original);
  await page.locator('#fit-error').waitFor({ state: 'hidden' });
  const publishing = recordCalls(page);
  await page.click('#publish');
  await expectToast(page, 'Published. Screens will update at their next check-in (within five minutes).');
  publishing.stop();
  const building = (await ownerState(page)).buildings[0];
  assert.deepEqual(publishing.calls, [
    `POST /api/buildings/${building.id}/save`,
    `POST /api/buildings/${building.id}/publish`,
    'GET /api/state',
  ]);
  assert.equal(building.published.revision, 2);
  assert.equal(await page.textContent('#published-status'), 'Published · v2');
  assert.equal(await page.textContent('#draft-detail'),
    'Published version 2. Your draft is only visible here until you publish.');

  await page.click('[data-tab="history"]');
  assert.deepEqual(await historyVersions(page), ['Version 2 · Current', 'Version 1']);
  await page.click('[data-tab="directory"]');
});

test('connecting a screen: pairing code, waiting, player connected, renderer active, disconnect', async () => {
  await page.click('[data-tab="screens"]');
  await page.locator('#devices', { hasText: 'Your first screen starts here.' }).waitFor();

  const named = nextDialog(page, '  Main lobby <i>east</i> ');
  await page.click('#add-screen');
  const asked = await named;
  assert.equal(asked.message, 'Screen name (for example, Main lobby):');
  assert.equal(asked.defaultValue, 'Main lobby');
  await page.locator('#pair-dialog').waitFor({ state: 'visible' });
  const code = await page.textContent('#pair-code');
  assert.match(code, /^[0-9A-F]{12}$/);
  assert.equal(await page.textContent('#pair-server'), server.origin);
  await page.click('#copy-pair');
  await expectToast(page, 'Pairing code copied.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await page.click('#pair-dialog .close');

  const card = page.locator('#devices .device-card');
  assert.equal(await card.locator('h3').textContent(), 'Main lobby <i>east</i>');
  assert.equal(await card.locator('.chip').textContent(), 'Waiting for pairing');
  assert.equal(await page.textContent('#screen-count'), '1');

  // A real player pairs with the code; its display page in screen mode
  // reports the revision it shows, which the player passes on at once. The
  // screen's events bring each step to the card and the reach line, with
  // neither a reload nor a state refresh.
  const calls = recordCalls(page);
  const screenContext = await browser.newContext({ viewport: { width: 540, height: 960 } });
  stops.push(() => screenContext.close());
  const screen = await screenContext.newPage();
  const player = await startPlayer({ server, code });
  stops.push(player.stop);
  await screen.goto(player.origin + '/display.html');
  await screen.locator('#tenants .tenant').first().waitFor();
  const details = card.locator('.detail');
  await details.nth(1).filter({ hasText: 'Renderer active · v2' }).waitFor();
  assert.equal(await card.locator('.chip').textContent(), 'Player connected');
  assert.equal(await details.nth(0).textContent(), 'Downloaded v2 · Published v2');
  assert.match(await details.nth(2).textContent(), /^Last check-in: \S/);
  assert.equal(await page.textContent('#screens-reach'), '1 of 1 screen shows revision 2 · every screen is up to date');
  calls.stop();
  assert.deepEqual(calls.calls, []);

  // Without new check-ins the chip and the renderer line age by themselves.
  // The cards are drawn again once a minute: 8 minutes pass the 7-minute mark
  // whenever in its minute the last check-in fell.
  await page.clock.runFor(8 * kMinute);
  await card.locator('.chip', { hasText: 'No recent check-in' }).waitFor();
  assert.equal(await details.nth(1).textContent(), 'No recent renderer heartbeat');

  const question = nextDialog(page, true);
  await card.locator('button', { hasText: 'Disconnect screen' }).click();
  assert.equal((await question).message,
    'Disconnect “Main lobby <i>east</i>”? It will keep its saved directory but stop receiving updates.');
  await page.locator('#devices', { hasText: 'Your first screen starts here.' }).waitFor();
  assert.equal(await page.textContent('#screen-count'), '0');
  assert.equal((await ownerState(page)).devices[0].revoked, true);
});

test('an unpaired screen\'s code expires on the chip after 15 minutes', async () => {
  const named = nextDialog(page, 'Loading dock');
  await page.click('#add-screen');
  await named;
  await page.click('#pair-dialog .close');
  const card = page.locator('#devices .device-card');
  assert.equal(await card.locator('.chip').textContent(), 'Waiting for pairing');
  await page.clock.runFor(15 * kMinute);
  await card.locator('.chip', { hasText: 'Pairing code expired' }).waitFor();
  const question = nextDialog(page, true);
  await card.locator('button', { hasText: 'Disconnect screen' }).click();
  await question;
  await page.locator('#devices', { hasText: 'Your first screen starts here.' }).waitFor();
});

test('restoring a version replaces the draft and returns to the tenant table', async () => {
  const first = (await ownerState(page)).buildings[0].history[0].directory;
  await page.click('[data-tab="directory"]');
  await tenantRow(page, 0).locator('input').nth(1).fill('Edited before restore');
  await page.click('[data-tab="history"]');

  const declined = nextDialog(page, false);
  await page.locator('.history-row', { hasText: 'Version 1' }).locator('button').click();
  assert.equal((await declined).message, 'Replace your unsaved draft with this version?');
  assert.ok(await page.isVisible('#history-tab'));
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');

  const accepted = nextDialog(page, true);
  await page.locator('.history-row', { hasText: 'Version 1' }).locator('button').click();
  await accepted;
  await expectToast(page, 'Version restored to draft. Review the preview, then publish.');
  assert.ok(await page.isVisible('#directory-tab'));
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');
  const names = await page.locator('#tenant-rows input.name').evaluateAll((l) => l.map((e) => e.value));
  assert.deepEqual(names, first.tenants.map((t) => t.name));
  const building = (await ownerState(page)).buildings[0];
  assert.equal(building.published.revision, 2, 'restoring does not publish');
  assert.deepEqual(building.draft.tenants, first.tenants);

  // The restored seed directory makes the README's pictures, once the toast
  // has gone.
  await page.clock.runFor(7000);
  await page.locator('#toast').waitFor({ state: 'hidden' });
  await picture(page, 'console.png');
  await page.setViewportSize({ width: 390, height: 844 });
  assert.ok(await page.isHidden('#published-status'), 'the narrow layout hides the status chip');
  assert.ok(await page.isVisible('#logout'));
  await picture(page, 'console-narrow.png');
  await page.setViewportSize({ width: 1440, height: 900 });

  // Without unsaved edits a restore asks nothing (an unexpected question
  // would be dismissed, and nothing restored).
  const second = (await ownerState(page)).buildings[0].published.directory;
  await page.click('[data-tab="history"]');
  await page.locator('.history-row', { hasText: 'Version 2' }).locator('button').click();
  await expectToast(page, 'Version restored to draft. Review the preview, then publish.');
  assert.deepEqual((await ownerState(page)).buildings[0].draft.tenants, second.tenants);
});

test('another browser\'s draft is loaded here when clean, announced over unsaved edits; its publish shows at once', async () => {
  await page.click('[data-tab="directory"]');
  const elsewhere = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  stops.push(() => elsewhere.close());
  const other = await elsewhere.newPage();
  await other.goto(server.origin + '/');
  await signIn(other, kOwnerPassword);
  await other.locator('#building-name', { hasText: 'Harbor Point Commons' }).waitFor();
  const nameIn = (p, row) => tenantRow(p, row).locator('input').nth(1);
  const names = (p) => p.locator('#tenant-rows input.name').evaluateAll((l) => l.map((e) => e.value));

  // Nothing unsaved here: a draft saved there replaces this one (the server
  // keeps a draft's tenants in name order).
  await nameIn(other, 0).fill('Saved in the other browser');
  await other.click('#save');
  await expectToast(other, 'Draft saved. Publish when you’re ready.');
  await waitFor(async () => (await names(page)).includes('Saved in the other browser'), 'the draft saved there');
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');

  // Unsaved edits here: a publish there shows its revision and history,
  // and its draft is announced, not loaded.
  await nameIn(page, 1).fill('Edited here');
  await nameIn(other, 0).fill('Published in the other browser');
  await other.click('#publish');
  await expectToast(other, 'Published. Screens will update at their next check-in (within five minutes).');
  await page.locator('#published-status', { hasText: 'Published · v3' }).waitFor();
  const conflict = page.locator('#draft-conflict');
  await conflict.filter({ hasText: 'This draft was changed elsewhere.' }).waitFor();
  assert.equal(await conflict.getAttribute('role'), 'status');
  const kept = await names(page);
  assert.ok(kept.includes('Edited here') && kept.includes('Saved in the other browser'), String(kept));
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');
  await page.click('[data-tab="history"]');
  assert.deepEqual(await historyVersions(page), ['Version 3 · Current', 'Version 2', 'Version 1']);

  await conflict.getByRole('button', { name: 'Load it' }).click();
  await page.click('[data-tab="directory"]');
  const loaded = await names(page);
  assert.ok(loaded.includes('Published in the other browser') && !loaded.includes('Edited here'), String(loaded));
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');
  assert.equal(await conflict.textContent(), '');
  await elsewhere.close();
  assert.deepEqual(page.errors, []);
});

test('building settings write into the draft, reach the preview and are saved with it', async () => {
  // A zone outside the seven choices shows no choice, and the draft keeps it
  // until the owner picks one.
  await saveElsewhere(page, { timezone: 'UTC' });
  await page.reload();
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#building-name').textContent !== '');
  await page.click('[data-tab="settings"]');
  assert.equal(await page.$eval('#setting-timezone', (e) => e.selectedIndex), -1);
  await page.locator('#setting-weatherLabel').fill('Lobby');
  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  assert.equal((await ownerState(page)).buildings[0].draft.timezone, 'UTC');

  assert.equal(await page.inputValue('#setting-title'), 'HARBOR POINT COMMONS');
  const edits = [
    ['#setting-title', (l) => l.fill('HARBOR POINT <EAST>')],
    ['#setting-timezone', (l) => l.selectOption('America/Denver')],
    ['#setting-background', (l) => l.fill('#203040')],
    ['#setting-foreground', (l) => l.fill('#f0e0d0')],
    ['#setting-weatherEnabled', (l) => l.check()],
    ['#setting-weatherLabel', (l) => l.fill('Downtown')],
    ['#setting-latitude', async (l) => { await page.click('.coordinates summary'); await l.fill('41.8781'); }],
    ['#setting-longitude', (l) => l.fill('')],
  ];
  for (const [selector, edit] of edits) await edit(page.locator(selector));
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');

  await page.click('[data-tab="directory"]');
  await previewFrame(page).locator('#title', { hasText: 'HARBOR POINT <EAST>' }).waitFor();
  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  const d = (await ownerState(page)).buildings[0].draft;
  assert.deepEqual(
    [d.title, d.timezone, d.background, d.foreground, d.weatherEnabled, d.weatherLabel, d.latitude, d.longitude],
    ['HARBOR POINT <EAST>', 'America/Denver', '#203040', '#f0e0d0', true, 'Downtown', 41.8781, 0]);

  await page.click('[data-tab="settings"]');
  await page.locator('#setting-title').fill('');
  await page.click('#save');
  await expectToast(page, 'Building title must contain 1–64 characters.');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes', 'a refused save stays dirty');

  // Publishing saves first; a save refused for a newer draft stops there.
  await page.locator('#setting-title').fill('HARBOR POINT');
  await saveElsewhere(page, { weatherLabel: 'Changed elsewhere' });
  const calls = recordCalls(page);
  await page.click('#publish');
  await expectToast(page, 'Another editor changed this draft. Reload before saving.');
  calls.stop();
  assert.deepEqual(calls.calls, [`POST /api/buildings/${(await ownerState(page)).buildings[0].id}/save`]);
  assert.equal((await ownerState(page)).buildings[0].published.revision, 3, 'nothing published');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');
  assert.deepEqual(page.errors, []);
});

test('the layout follows the window width', async () => {
  await page.click('[data-tab="directory"]');
  const cases = [
    { width: 1600, sidebar: 235, preview: 350 },
    { width: 1300, sidebar: 235, preview: 320 },
    { width: 1000, sidebar: 195 },
    { width: 800, topBar: true },
    { width: 600, topBar: true, stacked: true },
  ];
  try {
    for (const c of cases) {
      await page.setViewportSize({ width: c.width, height: 900 });
      const msg = `at ${c.width} px`;
      const side = await page.locator('.sidebar').boundingBox();
      const panel = await page.locator('.tenant-panel').boundingBox();
      const preview = await page.locator('.preview-column').boundingBox();
      const select = await page.locator('#building-select').boundingBox();
      if (c.topBar) {
        assert.equal(side.width, c.width, msg);
        const brand = await page.locator('.brand').boundingBox();
        const tabs = await page.locator('.tabs').boundingBox();
        assert.ok(select.y + select.height <= tabs.y && select.x > brand.x + brand.width,
          `${msg}: the building select sits at the top right, above the tabs`);
        assert.ok(await page.isHidden('#published-status'), msg);
        assert.equal(await page.locator('.tabs').evaluate((e) => getComputedStyle(e).overflowX), 'auto', msg);
      } else {
        assert.equal(side.width, c.sidebar, msg);
        assert.ok(await page.isVisible('#published-status'), msg);
      }
      if (c.preview) assert.equal(preview.width, c.preview, msg);
      if (c.stacked) assert.ok(preview.y >= panel.y + panel.height, `${msg}: the columns stack`);
      else assert.ok(preview.x >= panel.x + panel.width, `${msg}: two columns`);
    }
  } finally {
    await page.setViewportSize({ width: 1440, height: 900 });
  }
});

test('an ended session shows the session toast; the refresh keeps it, an action replaces it', async () => {
  const owner = await logInOwner(server);
  const other = await openConsole();
  await other.locator('#app').waitFor({ state: 'visible' });
  await other.click('#logout');
  await other.locator('#auth').waitFor({ state: 'visible' });
  await other.close();

  // The console learns it at its next events request, which a change made
  // in another session brings on at once (else the end of its hold would).
  const { id } = (await owner.state()).buildings[0];
  await owner.registerScreen(id, 'Side door');
  await expectToast(page,
    'Your session expired. Reload and sign in again; copy any unsaved changes first.');
  await page.clock.runFor(kMinute);
  await expectToast(page,
    'Your session expired. Reload and sign in again; copy any unsaved changes first.');
  assert.ok(await page.isVisible('#app'), 'the editor stays up');
  await page.click('#save');
  await expectToast(page, 'Please sign in.');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');
  assert.equal(await page.inputValue('#setting-title'), 'HARBOR POINT');

  // Leaving with unsaved edits brings up the browser's own warning.
  const leaving = nextDialog(page, true);
  await page.close({ runBeforeUnload: true });
  assert.equal((await leaving).type, 'beforeunload');
});

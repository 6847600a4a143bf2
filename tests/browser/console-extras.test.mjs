// The console beyond its basics, in a real browser against the real server
// and, for the screens line, two real paired players with their display
// pages: the keyboard alone through sign-in, editing, saving, publishing and
// every dialog; axe-core (WCAG 2.1 A and AA) over the forms, every tab, every
// dialog and the display page at a desktop and a phone-sized window; the
// tenant list's import and export; the contrast warning; and how far a
// publish has reached the screens, as the server's events tell.
//
// The flows run in order on one server and one signed-in browser context.
// The console's clock is faked, so that its refreshes can be brought on by
// moving it; the players run on real time.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import {
  kOwnerPassword, kOwnerUsername, launchBrowser, picture, signInOwner, startPlayer, startServer, waitFor,
} from './harness.mjs';

const kDesktop = { width: 1440, height: 900 };
const kPhone = { width: 390, height: 844 };
const kAxeTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const kPublished = 'Published. Screens will update at their next check-in (within five minutes).';

let server;
let browser;
let context;   // the owner's browser: one session, a fake clock
let page;
let owner;     // the owner's API client, signed in apart from the browser
const stops = [];

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: kDesktop });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  await context.clock.install();
  page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
});

after(async () => {
  for (const stop of stops.reverse()) await stop().catch(() => {});
  await browser?.close();
  await server?.stop();
});

// Runs axe over `p` as it stands (only over `include` when given, such as an
// open dialog, which is all that is not inert), at the desktop and the
// phone-sized window, and fails with every violation found; leaves the
// desktop size.
async function expectAccessible(p, what, include) {
  for (const size of [kDesktop, kPhone]) {
    await p.setViewportSize(size);
    const builder = new AxeBuilder({ page: p }).withTags(kAxeTags);
    for (const selector of [include ?? []].flat()) builder.include(selector);
    const { violations } = await builder.analyze();
    const found = violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}: ${n.failureSummary}`));
    assert.deepEqual(found, [], `${what} at ${size.width} × ${size.height}`);
  }
  await p.setViewportSize(kDesktop);
}

// Answers the next alert, confirm or prompt of `p` (a string is typed into a
// prompt) and resolves to its message.
function nextDialog(p, reply = true) {
  return new Promise((resolve) => {
    p.once('dialog', async (d) => {
      await d.accept(typeof reply === 'string' ? reply : undefined);
      resolve(d.message());
    });
  });
}

async function expectToast(p, text) {
  await p.locator('#save:enabled').waitFor({ state: 'attached' });
  await p.locator('#toast').filter({ hasText: text }).waitFor({ state: 'visible' });
  assert.equal(await p.textContent('#toast'), text);
}

// What has the focus: the focused element's id, or a short description.
function focused(p) {
  return p.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    return e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${e.className ? '.' + e.className.split(' ').join('.') : ''}`;
  });
}

// Waits until the focus is on `target` (as `focused` names it): a closing
// dialog hands it on in a task of its own.
async function expectFocus(p, target, what = target) {
  try {
    await waitFor(async () => (await focused(p)) === target, `the focus on ${target}`, 3000);
  } catch {
    assert.equal(await focused(p), target, what);
  }
}

// Presses Tab (Shift+Tab when `back`) until the focused element matches
// `selector`; fails after `max` presses.
async function tabTo(p, selector, { back = false, max = 160 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await p.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
    await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await focused(p)}`);
}

async function ownerState() {
  return owner.state();
}

const previewFrame = (p) => p.frameLocator('#preview');

test('axe finds nothing on the setup and sign-in forms; the keyboard alone signs in', async () => {
  await page.goto(server.origin + '/');
  await page.locator('#auth-title', { hasText: 'Make it yours.' }).waitFor();
  await expectAccessible(page, 'the setup form');

  owner = await signInOwner(server);
  await page.reload();
  await page.locator('#auth-title', { hasText: 'Welcome back.' }).waitFor();
  await expectAccessible(page, 'the sign-in form');

  await tabTo(page, '#username');
  await page.keyboard.type(kOwnerUsername);
  await page.keyboard.press('Tab');
  await expectFocus(page, '#password');
  await page.keyboard.type('not the right password');
  await page.keyboard.press('Enter');
  await page.locator('#auth-error', { hasText: 'Username or password is incorrect.' }).waitFor();
  await expectFocus(page, '#password', 'a refused sign-in leaves the focus where it was');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(kOwnerPassword);
  await page.keyboard.press('Enter');
  await page.locator('#app').waitFor({ state: 'visible' });
  await page.locator('#building-name', { hasText: 'Harbor Point Commons' }).waitFor();
});

test('the keyboard alone adds and edits a tenant, saves, publishes and opens and closes every dialog', async () => {
  const rows = page.locator('#tenant-rows tr');
  const before = await rows.count();
  await tabTo(page, '#add-tenant');
  await page.keyboard.press('Enter');
  assert.equal(await rows.count(), before + 1);
  assert.equal(await focused(page), 'input.suite', 'the new row\'s suite field has the focus');
  await page.keyboard.type('150');
  await page.keyboard.press('Tab');
  await page.keyboard.type('Keyboard Kitchen');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');

  // Editing a row: back to the first name field.
  await tabTo(page, '#tenant-rows tr:first-child input.name', { back: true });
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Abernathy Cole & Partners');
  await previewFrame(page).locator('#tenants .name', { hasText: 'Abernathy Cole & Partners' }).waitFor();

  // The preview frame is a tab stop with a visible focus ring.
  await tabTo(page, '#preview');
  const ring = await page.$eval('#preview', (e) => {
    const s = getComputedStyle(e);
    return `${s.outlineStyle} ${s.outlineWidth}`;
  });
  assert.equal(ring, 'solid 3px');

  // Saving and publishing keep the focus on the button that acted.
  await tabTo(page, '#save');
  await page.keyboard.press('Enter');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  await expectFocus(page, '#save');
  await page.keyboard.press('Tab');
  await expectFocus(page, '#publish');
  await page.keyboard.press('Enter');
  await expectToast(page, kPublished);
  await expectFocus(page, '#publish');
  const published = (await ownerState()).buildings[0].published;
  assert.equal(published.revision, 2);
  assert.ok(published.directory.tenants.some((t) => t.name === 'Keyboard Kitchen' && t.suite === '150'));
  assert.equal(await page.textContent('#publish-reach'), 'No screen is connected to this building yet.');

  // Every dialog opens from its button and closes with Escape, handing the
  // focus back to that button.
  await tabTo(page, '#expand-preview', { back: true });
  await page.keyboard.press('Enter');
  await page.locator('#preview-dialog').waitFor({ state: 'visible' });
  await page.frameLocator('#large-preview').locator('#tenants .name', { hasText: 'Keyboard Kitchen' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#preview-dialog').waitFor({ state: 'hidden' });
  await expectFocus(page, '#expand-preview');

  await tabTo(page, '#import-tenants', { back: true });
  await page.keyboard.press('Enter');
  await page.locator('#import-dialog').waitFor({ state: 'visible' });
  await expectFocus(page, '#import-text');
  await page.keyboard.press('Escape');
  await page.locator('#import-dialog').waitFor({ state: 'hidden' });
  await expectFocus(page, '#import-tenants');

  await tabTo(page, '[data-tab="screens"]', { back: true });
  await page.keyboard.press('Enter');
  await tabTo(page, '#add-screen');
  const asked = nextDialog(page, 'Front desk');
  await page.keyboard.press('Enter');
  assert.equal(await asked, 'Screen name (for example, Main lobby):');
  await page.locator('#pair-dialog').waitFor({ state: 'visible' });
  await tabTo(page, '#copy-pair');
  await page.keyboard.press('Enter');
  await page.locator('#toast', { hasText: 'Pairing code copied.' }).waitFor();
  await page.keyboard.press('Escape');
  await page.locator('#pair-dialog').waitFor({ state: 'hidden' });
  await page.locator('#save:enabled').waitFor({ state: 'attached' });
  await expectFocus(page, '#add-screen');

  // Disconnecting removes the card that held the focus; it goes to the tab.
  await tabTo(page, '.device-card button');
  const question = nextDialog(page, true);
  await page.keyboard.press('Enter');
  await question;
  await page.locator('#devices', { hasText: 'Your first screen starts here.' }).waitFor();
  await page.locator('#save:enabled').waitFor({ state: 'attached' });
  await expectFocus(page, 'button.tab.active');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'screens');
  assert.deepEqual(page.errors, []);
});

test('axe finds no violation on any tab or dialog, or on the display page, at a desktop and a phone-sized window', async () => {
  for (const tab of ['directory', 'screens', 'history', 'settings']) {
    await page.click(`[data-tab="${tab}"]`);
    if (tab === 'screens') {
      // A card with its chip and the reach line.
      const named = nextDialog(page, 'Side entrance');
      await page.click('#add-screen');
      await named;
      await page.locator('#pair-dialog').waitFor({ state: 'visible' });
      await expectAccessible(page, 'the pairing dialog', '#pair-dialog');
      await page.click('#pair-dialog .close');
      await page.locator('#devices .device-card').waitFor();
      assert.equal(await page.textContent('#screens-reach'),
        '0 of 1 screen shows revision 2 · not paired yet: Side entrance');
    }
    await expectAccessible(page, `the ${tab} tab`);
  }
  await page.click('[data-tab="directory"]');
  await page.click('#expand-preview');
  await page.frameLocator('#large-preview').locator('#tenants .tenant').first().waitFor();
  await expectAccessible(page, 'the enlarged preview', '#preview-dialog');
  await page.click('#preview-dialog .close');

  await page.click('#import-tenants');
  await page.fill('#import-text', 'Suite\tName\n101\tAcme\n\tNo suite\n');
  await page.locator('#import-preview .refused').waitFor();
  await expectAccessible(page, 'the import dialog', '#import-dialog');
  await page.click('#import-dialog .close');

  const display = await context.newPage();
  await display.goto(server.origin + '/display.html');
  await display.locator('#waiting').waitFor();
  await expectAccessible(display, 'the display page while it waits');
  await display.close();
});

const kLongName = 'Northern Lakes Regional Physical Therapy, Sports Medicine and Rehabilitation Associates';

// The pasted block of the import test: a header, three rows as in the seed,
// one moved, three new (one of them formula-like), and two refused.
const kPasted = [
  'Suite\tTenant name',
  '1200\tAbernathy Cole & Partners',
  '210\tAcorn Pediatric Dentistry',
  '1455\tBirchwood Financial Planning',
  '105\tBlue Heron Yoga Studio',
  '1900\tZenith Partners',
  '1910\t"Quill, Ink & ""Co"""',
  '1920\t=Equals Consulting',
  `1930\t${kLongName}`,
  '1940\t',
  '',
].join('\n');

test('a pasted spreadsheet block: preview, replace, save and publish; the export reads back', async () => {
  await page.click('[data-tab="directory"]');
  const before = (await ownerState()).buildings[0].draft.tenants.length;
  await page.click('#import-tenants');
  await page.evaluate((text) => navigator.clipboard.writeText(text), kPasted);
  await page.focus('#import-text');
  await page.keyboard.press('Control+V');
  const summary = page.locator('#import-preview .import-summary');
  await summary.waitFor();
  assert.equal(await summary.textContent(),
    `3 added · 1 changed · ${before - 4} removed · 3 unchanged · 2 refused. The draft will hold 7 rows.`);
  const group = (name) => page.locator(`#import-preview .${name} li`).allTextContents();
  assert.deepEqual(await group('added'),
    ['1900 · Zenith Partners', '1910 · Quill, Ink & "Co"', '1920 · =Equals Consulting']);
  assert.deepEqual(await group('changed'), ['1450 · Birchwood Financial Planning → 1455 · Birchwood Financial Planning']);
  assert.deepEqual(await group('refused'), [
    `Line 9: 1930 · ${kLongName}: The name is longer than 80 characters.`,
    'Line 10: 1940 · (no name): The name is empty.',
  ]);
  assert.equal(await page.textContent('#tenant-count'), String(before), 'nothing changes before applying');

  // Appending instead: only what the draft does not hold.
  await page.check('input[name="import-mode"][value="append"]');
  assert.equal(await summary.textContent(),
    `4 added · 3 unchanged · 2 refused. The draft will hold ${before + 4} rows.`);
  await page.check('input[name="import-mode"][value="replace"]');
  assert.deepEqual(await page.locator('#import-preview details').evaluateAll((l) => l.map((d) => d.open)),
    [true, true, false, true], 'the long list of removed rows is folded');
  await page.setViewportSize({ width: 1440, height: 1000 });
  await picture(page, 'console-import.png');
  await page.setViewportSize(kDesktop);

  await page.click('#import-apply');
  await page.locator('#import-dialog').waitFor({ state: 'hidden' });
  await expectFocus(page, '#import-tenants');
  assert.equal(await page.textContent('#draft-status'), 'Unsaved changes');
  assert.equal(await page.locator('#tenant-rows tr').count(), 7);
  const names = await page.locator('#tenant-rows input.name').evaluateAll((l) => l.map((e) => e.value));
  assert.deepEqual(names, ['Abernathy Cole & Partners', 'Acorn Pediatric Dentistry', 'Birchwood Financial Planning',
    'Blue Heron Yoga Studio', 'Zenith Partners', 'Quill, Ink & "Co"', '=Equals Consulting']);
  await previewFrame(page).locator('#tenants .name', { hasText: 'Zenith Partners' }).waitFor();

  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
  const kept = (await ownerState()).buildings[0].draft.tenants.find((t) => t.name === 'Acorn Pediatric Dentistry');
  assert.ok(kept.id, 'an unchanged row keeps its id');
  await page.click('#publish');
  await expectToast(page, kPublished);
  const published = (await ownerState()).buildings[0].published;
  assert.equal(published.revision, 3);
  assert.deepEqual(published.directory.tenants.map((t) => `${t.suite} ${t.name}`).sort(), [
    '105 Blue Heron Yoga Studio', '1200 Abernathy Cole & Partners', '1455 Birchwood Financial Planning',
    '1900 Zenith Partners', '1910 Quill, Ink & "Co"', '1920 =Equals Consulting', '210 Acorn Pediatric Dentistry',
  ]);

  // The export: UTF-8 with a byte-order mark, the formula neutralised.
  const downloading = page.waitForEvent('download');
  await page.click('#export-tenants');
  const download = await downloading;
  assert.equal(download.suggestedFilename(), 'harbor-point-commons-tenants.csv');
  const csv = await readFile(await download.path(), 'utf8');
  assert.ok(csv.startsWith('\uFEFFSuite,Tenant name\r\n'));
  assert.ok(csv.includes('\r\n1920,\'=Equals Consulting\r\n'), csv);
  assert.ok(csv.includes('\r\n1910,"Quill, Ink & ""Co"""\r\n'), csv);

  // The file, chosen in the dialog, reads back as the draft: nothing to do.
  await page.click('#import-tenants');
  await page.setInputFiles('#import-file', { name: 'tenants.csv', mimeType: 'text/csv', buffer: Buffer.from(csv, 'utf8') });
  await page.locator('#import-preview .import-summary',
    { hasText: '0 added · 0 changed · 0 removed · 7 unchanged · 0 refused. The draft will hold 7 rows.' }).waitFor();
  await page.click('#import-dialog [data-close]:not(.close)');
  assert.equal(await page.textContent('#draft-status'), 'All changes saved');
  assert.deepEqual(page.errors, []);
});

test('the contrast ratio beside the colour pickers; below 3:1 a warning, also when publishing, which goes on', async () => {
  await page.click('[data-tab="settings"]');
  assert.equal(await page.textContent('#contrast'), 'Text contrast 4.3:1. Lobby text is large and needs at least 3:1.');
  assert.ok(await page.isHidden('#contrast-warning'), 'the default colours pass without a warning');

  await page.locator('#setting-background').fill('#c0a080');
  await page.locator('#setting-foreground').fill('#f0e0d0');
  const warning = 'Text contrast 1.9:1 is below 3:1: the lobby text will be hard to read.';
  assert.equal(await page.textContent('#contrast'), `${warning} Choose colors further apart.`);
  assert.equal(await page.textContent('#contrast-warning'), warning);
  await expectAccessible(page, 'the contrast warnings', ['#contrast', '#contrast-warning']);

  await page.click('#publish');
  await expectToast(page, `${kPublished} ${warning}`);
  assert.equal((await ownerState()).buildings[0].published.directory.background, '#c0a080', 'published all the same');

  await page.click('[data-tab="settings"]');
  await page.locator('#setting-background').fill('#4f7345');
  await page.locator('#setting-foreground').fill('#d4ecc8');
  assert.ok(await page.isHidden('#contrast-warning'));
  await page.click('#save');
  await expectToast(page, 'Draft saved. Publish when you’re ready.');
});

// Has `player` hold the published `revision` and `screenPage` render it,
// and waits for the server to hear of that rendering, which the player
// passes on at once. The page is made to poll, for a page that is not told
// at once (its clock stands still).
async function deliver(player, screenPage, deviceId, revision) {
  await waitFor(async () => (await (await fetch(player.origin + '/api/screen')).json()).snapshot?.revision === revision,
    `the player to hold revision ${revision}`);
  await screenPage.clock.runFor(15000);
  await screenPage.locator('#sign').waitFor();
  await waitFor(async () => {
    const { status } = (await ownerState()).devices.find((d) => d.id === deviceId);
    return status.revision === revision && status.renderedRevision === revision;
  }, `the server to hear that revision ${revision} is shown`);
}

test('after a publish the screens line follows real players as they are told, sync and render, with no state fetch', async () => {
  const b = (await ownerState()).buildings[0];
  await page.click('[data-tab="screens"]');
  const old = page.locator('#devices .device-card');
  const question = nextDialog(page, true);
  await old.locator('button').click();
  await question;
  await page.locator('#devices', { hasText: 'Your first screen starts here.' }).waitFor();

  // The screens' pages poll only when their clock is moved. The west one is
  // never told at once, as with a player of an earlier version.
  const screenContext = await browser.newContext({ viewport: { width: 270, height: 480 } });
  stops.push(() => screenContext.close());
  await screenContext.clock.install();
  await screenContext.clock.pauseAt(Date.now() + 1000);
  const screens = [];
  for (const name of ['Lobby east', 'Lobby west']) {
    const { code, id } = await owner.registerScreen(b.id, name);
    const player = await startPlayer({ server, code });
    stops.push(player.stop);
    const screenPage = await screenContext.newPage();
    if (name === 'Lobby west') {
      await screenPage.route((u) => u.pathname === '/api/wait', (r) => r.fulfill({ status: 404, json: { error: 'Not found.' } }));
    }
    await screenPage.goto(player.origin + '/display.html');
    screens.push({ player, screenPage, id });
    await deliver(player, screenPage, id, b.published.revision);
  }

  const line = page.locator('#screens-reach');
  await line.filter({ hasText: `2 of 2 screens show revision ${b.published.revision} · every screen is up to date` })
    .waitFor();

  await page.click('[data-tab="directory"]');
  await page.locator('#tenant-rows tr').first().locator('input.name').fill('Abernathy Cole & Partners LLP');
  await page.click('#publish');
  await expectToast(page, kPublished);
  const calls = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/state') calls.push(r);
  });
  const revision = b.published.revision + 1;
  const bar = page.locator('#publish-reach');
  await bar.filter({ hasText: `1 of 2 screens show revision ${revision} · 1 will check in within 5 minutes` }).waitFor();
  await page.click('[data-tab="screens"]');
  assert.equal(await line.textContent(), await bar.textContent());
  await page.clock.runFor(7000);
  await page.locator('#toast').waitFor({ state: 'hidden' });
  await picture(page, 'console-reach.png');

  await screens[1].screenPage.clock.runFor(15000);
  await bar.filter({ hasText: `2 of 2 screens show revision ${revision} · every screen is up to date` }).waitFor();
  assert.equal(await line.textContent(), await bar.textContent());

  // The cards are drawn again every minute for their chips, from what the
  // events brought. The console's clock stands still from here on.
  await page.clock.pauseAt(await page.evaluate(() => Date.now()) + 1000);
  for (let minute = 1; minute <= 5; minute++) {
    await page.$eval('#devices .device-card', (card) => { card.dataset.drawn = 'before'; });
    await page.clock.runFor(60000);
    await page.locator('#devices .device-card:not([data-drawn])').first().waitFor();
  }
  assert.equal(calls.length, 0, 'no state fetch after the publish');

  // axe waits on timers of the page.
  await screenContext.clock.resume();
  await expectAccessible(screens[0].screenPage, 'the display page on a screen');
  assert.deepEqual(page.errors, []);
});

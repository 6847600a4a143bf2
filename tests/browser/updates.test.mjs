// The console's Updates dialog in a real browser against the real server,
// built without a release key as the tests are: it says so, offers no
// release, saves a building's plan (its first screen, window and proving
// time) and shows it again, and shows the server's refusal of a roll back
// with nothing to go back to. axe-core checks the dialog at a desktop and a
// phone size.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { launchBrowser, signInOwner, startServer } from './harness.mjs';

let server;
let owner;
let browser;
let page;
let building;  // the first building of the state
let screen;    // a screen registered for it

before(async () => {
  server = await startServer();
  owner = await signInOwner(server);
  building = (await owner.state()).buildings[0];
  screen = await owner.registerScreen(building.id, 'Lobby east');
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const [name, value] = owner.cookie.split('=');
  await context.addCookies([{ name, value, url: server.origin }]);
  page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => d.accept());
  await page.goto(server.origin + '/');
  await page.locator('#app').waitFor({ state: 'visible' });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const section = () => page.locator('.updates-building').filter({ hasText: building.name });

test('the dialog opens from the header and says the server takes no releases', async () => {
  await page.click('#open-updates');
  await page.locator('#updates-dialog').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#updates-key'),
    'This server was built without a release key, so it keeps no releases and offers no updates.');
  assert.match(await page.textContent('#updates-releases'), /^No release kept\./);
  assert.equal(await section().locator('.updates-rollout').textContent(), 'No update started.');
  assert.equal(await section().getByRole('button', { name: 'Start update' }).isDisabled(), true);
  assert.equal(await section().locator('.updates-screens li').textContent(),
    'Lobby east: no version reported yet');
});

test('a plan is saved and shown again, on the server too', async () => {
  await section().getByLabel('First screen').selectOption({ label: 'Lobby east' });
  await section().getByLabel('Window from').fill('01:30');
  await section().getByLabel('Proving minutes').fill('45');
  await section().getByRole('button', { name: 'Save plan' }).click();
  await page.locator('#toast').filter({ hasText: 'Update plan saved.' }).waitFor();
  const plan = (await owner.call('GET', '/api/updates')).plans.find((p) => p.buildingId === building.id);
  assert.deepEqual([plan.canary, plan.windowStart, plan.windowEnd, plan.provingMinutes],
    [screen.id, '01:30', '05:00', 45]);
  assert.equal(await section().getByLabel('First screen').inputValue(), screen.id);
  assert.equal(await section().getByLabel('Proving minutes').inputValue(), '45');
});

test('a roll back with nothing to go back to shows the server\'s reason', async () => {
  await section().getByRole('button', { name: 'Roll back' }).click();
  await page.locator('#updates-error').filter({ hasText: 'no update to roll back' }).waitFor();
  assert.equal(await page.textContent('#updates-error'), 'This building has no update to roll back.');
});

test('the dialog passes axe at a desktop and a phone size', async () => {
  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    const { violations } = await new AxeBuilder({ page })
      .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).include('#updates-dialog').analyze();
    assert.deepEqual(violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`)), [],
      `${size.width} × ${size.height}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.click('#updates-dialog [data-close]');
  await page.locator('#updates-dialog').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

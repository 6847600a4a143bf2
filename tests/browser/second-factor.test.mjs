// Sign-in security in a real browser against the real server, on a public
// URL at "localhost" (a passkey's relying party must be a host name):
// authenticator codes turned on with a code from Debian's oathtool, the
// sign-in's code step refusing a wrong code and taking a right one, a
// passkey registered and used to sign in through Chromium's virtual
// authenticator, its removal confirmed by the passkey, and codes turned off
// with a recovery code. The dialog is driven by keyboard where a user
// would type, and passes axe at a desktop and a phone size.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { kOwnerPassword, kOwnerUsername, launchBrowser, picture, signInOwner, startServer } from './harness.mjs';

const execFileAsync = promisify(execFile);

let server;
let site;     // the public origin, http://localhost:<port>
let browser;
let page;
let secret;
let recovery;

// The code oathtool gives for the secret, `ahead` steps of 30 s from now.
async function oathCode(ahead = 0) {
  const when = `@${Math.floor(Date.now() / 1000) + 30 * ahead}`;
  const { stdout } = await execFileAsync('oathtool', ['--totp', '-b', '-N', when, secret]);
  return stdout.trim();
}

async function axeClean(selector) {
  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    const { violations } = await new AxeBuilder({ page })
      .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).include(selector).analyze();
    assert.deepEqual(violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`)), [],
      `${selector} at ${size.width} × ${size.height}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

async function signOut() {
  await page.click('#logout');
  await page.locator('#auth').waitFor();
}

async function typePassword() {
  await page.fill('#username', kOwnerUsername);
  await page.fill('#password', kOwnerPassword);
  await page.press('#password', 'Enter');
}

async function openSecurity() {
  await page.focus('#open-security');
  await page.keyboard.press('Enter');
  await page.locator('#security-dialog').waitFor();
  await page.locator('#passkeys-status:not(:empty)').waitFor();
}

before(async () => {
  server = await startServer({ publicUrl: (port) => `http://localhost:${port}` });
  site = `http://localhost:${server.port}`;
  await signInOwner(server);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  // Chromium's authenticator for this page: a platform passkey with user
  // verification, which the owner "passes" at once.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable');
  await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true,
    },
  });
  await page.goto(site + '/');
  await typePassword();
  await page.locator('#app').waitFor();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('authenticator codes are turned on with a first code and recovery codes shown once', async () => {
  await openSecurity();
  assert.match(await page.textContent('#totp-status'), /^Off\./);
  await page.click('#totp-start');
  await page.locator('#totp-enrol').waitFor();
  secret = (await page.textContent('#totp-secret')).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  assert.match(await page.getAttribute('#totp-qr', 'src'), /^data:image\/svg\+xml;base64,/);
  assert.ok(await page.isVisible('#totp-qr'));
  assert.match(await page.getAttribute('#totp-uri', 'href'), new RegExp(`^otpauth://totp/Directory:owner\\?secret=${secret}&`));
  await axeClean('#security-dialog');
  await page.setViewportSize({ width: 1440, height: 1300 });
  await picture(page, 'console-second-factor.png');
  await page.setViewportSize({ width: 1440, height: 900 });

  await page.fill('#totp-code', '000000');
  await page.press('#totp-code', 'Enter');
  await page.locator('#security-error:has-text("That code is not right")').waitFor();
  await page.fill('#totp-code', await oathCode());
  await page.press('#totp-code', 'Enter');
  await page.locator('#totp-recovery').waitFor();
  recovery = await page.locator('#totp-recovery-list li').allTextContents();
  assert.equal(recovery.length, 10);
  assert.match(await page.textContent('#totp-status'), /^On\. 10 recovery codes left\./);
  assert.equal(await page.isVisible('#totp-secret'), false);
  await axeClean('#security-dialog');
  await page.keyboard.press('Escape');
  await page.locator('#security-dialog').waitFor({ state: 'hidden' });
  // Opened again, the recovery codes are gone from the page.
  await openSecurity();
  assert.equal(await page.locator('#totp-recovery-list li').count(), 0);
  await page.keyboard.press('Escape');
});

test('signing in takes the password, then a code; a wrong code is refused', async () => {
  await signOut();
  await typePassword();
  await page.locator('#auth-code').waitFor();
  assert.equal(await page.isVisible('#password'), false);
  assert.equal(await page.isHidden('#app'), true);
  await page.fill('#auth-code', '123456');
  await page.press('#auth-code', 'Enter');
  await page.locator('#auth-error:has-text("That code is not right")').waitFor();
  await axeClean('#auth');
  // The next step's code: the one used to turn codes on is spent.
  await page.fill('#auth-code', await oathCode(1));
  await page.press('#auth-code', 'Enter');
  await page.locator('#app').waitFor();
});

test('a passkey is added by name, signs in alone, and its removal is confirmed by a passkey', async () => {
  await openSecurity();
  await page.fill('#passkey-name', 'Test laptop');
  await page.press('#passkey-name', 'Tab');
  await page.keyboard.press('Enter');  // "Add a passkey"
  await page.locator('#passkey-list li').waitFor();
  assert.match(await page.textContent('#passkey-list li'), /^Test laptop · added /);
  assert.match(await page.textContent('#passkeys-status'), /^1 passkey\./);
  await axeClean('#security-dialog');
  await page.keyboard.press('Escape');

  await signOut();
  assert.ok(await page.isVisible('#auth-passkey'));
  await page.click('#auth-passkey');
  await page.locator('#app').waitFor();

  await openSecurity();
  await page.click('#passkey-list li button');
  await page.locator('#passkey-remove').waitFor();
  await axeClean('#security-dialog');
  await page.click('#passkey-remove-passkey-go');
  await page.locator('#security-done:has-text("removed")').waitFor();
  assert.equal(await page.locator('#passkey-list li').count(), 0);
  await page.keyboard.press('Escape');
});

test('a recovery code turns codes off, and the password alone signs in again', async () => {
  await openSecurity();
  await page.fill('#totp-off-code', recovery[0]);
  await page.click('#totp-disable');
  await page.locator('#security-done:has-text("off")').waitFor();
  assert.match(await page.textContent('#totp-status'), /^Off\./);
  await page.keyboard.press('Escape');
  const r = await fetch(server.origin + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: kOwnerUsername, password: kOwnerPassword }),
  });
  assert.equal(r.status, 200);
  assert.equal(await r.text(), '{"ok":true}\n');
  assert.match(r.headers.get('set-cookie'), /^directory_session=/);
  assert.deepEqual(page.errors, []);
});

// The console's Alerts dialog in a real browser against the real server: a
// real SMTP server on loopback (Debian's aiosmtpd with STARTTLS and AUTH,
// tests/support/smtp_server.py, its certificate self-signed at the start)
// and a loopback webhook receiver take the tests; "Send a test" shows the
// success and the mail server's exact refusal; a bad webhook URL is refused
// in the dialog and changes nothing; the saved password never comes back
// to the page. axe-core checks the dialog at a desktop and a phone size.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { launchBrowser, picture, signInOwner, startServer, waitFor } from './harness.mjs';

const execFileAsync = promisify(execFile);
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const kMailUser = 'lobby';
const kMailPassword = 'mail-pass-4417';
const kRefusal =
  'Not sent. The mail server refused the user name or password. The mail server answered: 535 5.7.8 Authentication credentials invalid';

let server;
let owner;
let browser;
let page;
let mail;      // { port, spool, proc, dir }
let hook;      // { url, bodies, close() }

// Starts aiosmtpd with STARTTLS required and one user, on a certificate made
// here; resolves once it names its port.
async function startMailServer() {
  const dir = await mkdtemp(join(tmpdir(), 'directory-smtp-'));
  await execFileAsync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'),
  ]);
  const spool = join(dir, 'spool');
  await execFileAsync('mkdir', [spool]);
  const proc = spawn('/usr/bin/python3', [
    join(repoRoot, 'tests/support/smtp_server.py'), '--mode', 'starttls', '--cert', join(dir, 'cert.pem'),
    '--key', join(dir, 'key.pem'), '--user', kMailUser, '--password', kMailPassword, '--spool', spool,
  ], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const port = await waitFor(() => {
    const m = /^port (\d+)\n/.exec(out);
    return m && Number(m[1]);
  }, `the SMTP server to start (is python3-aiosmtpd installed?) ${err}`);
  return { port, spool, proc, dir };
}

// The messages the mail server accepted, in order.
async function mailbox() {
  const names = (await readdir(mail.spool)).filter((n) => n.endsWith('.eml')).sort();
  return Promise.all(names.map((n) => readFile(join(mail.spool, n), 'utf8')));
}

// A plain HTTP receiver on loopback (allowed for webhooks there), keeping
// each JSON body.
async function startReceiver() {
  const bodies = [];
  const srv = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      bodies.push({ path: req.url, type: req.headers['content-type'], body: JSON.parse(body) });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${srv.address().port}/lobby-alerts`,
    bodies,
    close: () => new Promise((r) => srv.close(r)),
  };
}

before(async () => {
  [server, mail, hook] = await Promise.all([startServer(), startMailServer(), startReceiver()]);
  owner = await signInOwner(server);
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const [name, value] = owner.cookie.split('=');
  await context.addCookies([{ name, value, url: server.origin }]);
  page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(server.origin + '/');
  await page.locator('#app').waitFor({ state: 'visible' });
});

after(async () => {
  await browser?.close();
  mail?.proc.kill('SIGTERM');
  await hook?.close();
  await server?.stop();
  if (mail) await rm(mail.dir, { recursive: true, force: true });
});

async function openAlerts() {
  await page.click('#open-alerts');
  await page.locator('#alerts-dialog').waitFor({ state: 'visible' });
}

async function fillMail(password) {
  await page.check('#alerts-email-on');
  await page.fill('#alerts-email-host', '127.0.0.1');
  await page.fill('#alerts-email-port', String(mail.port));
  await page.selectOption('#alerts-email-security', 'starttls');
  await page.fill('#alerts-email-username', kMailUser);
  await page.fill('#alerts-email-password', password);
  await page.fill('#alerts-email-from', 'lobby@example.org');
  await page.fill('#alerts-email-to', 'ann@example.org, bo@example.org');
}

// Clicks a test button and resolves to the result line once it has one.
async function sendTest(button, result) {
  await page.click(button);
  await page.waitForFunction((sel) => {
    const t = document.querySelector(sel).textContent;
    return t !== '' && t !== 'Sending…';
  }, result);
  return page.textContent(result);
}

test('the dialog opens from the header with alerts off', async () => {
  await openAlerts();
  assert.equal(await page.inputValue('#alerts-dark'), '15');
  assert.equal(await page.isChecked('#alerts-email-on'), false);
  assert.equal(await page.isChecked('#alerts-webhook-on'), false);
  assert.equal(await page.textContent('#alerts-password-state'), 'No password is saved.');
  assert.equal(await page.textContent('#alerts-email-last'), 'No e-mail sent since the server started.');
  const building = (await owner.state()).buildings[0];
  assert.match(await page.textContent('#alerts-quiet-rows'), new RegExp(building.name));
});

test('a test e-mail shows the exact refusal, then goes out with the right password', async () => {
  await fillMail('not the password');
  assert.equal(await sendTest('#alerts-email-test', '#alerts-email-result'), kRefusal);
  assert.equal(await page.getAttribute('#alerts-email-result', 'class'), 'alerts-result refused');
  assert.match(await page.textContent('#alerts-email-last'), /^Last e-mail \(test\) failed, .+: The mail server refused/);

  await page.fill('#alerts-email-password', kMailPassword);
  assert.equal(await sendTest('#alerts-email-test', '#alerts-email-result'),
    'Sent. Sent to ann@example.org, bo@example.org.');
  const [message] = await mailbox();
  assert.match(message, /^X-Envelope-To: ann@example.org, bo@example.org\r\n/m);
  assert.match(message, /^Subject: \[Directory\] Test message\r\n/m);
});

test('a test webhook reaches the receiver', async () => {
  await page.check('#alerts-webhook-on');
  await page.fill('#alerts-webhook-url', hook.url);
  assert.equal(await sendTest('#alerts-webhook-test', '#alerts-webhook-result'), 'Sent. Delivered (HTTP 200).');
  assert.equal(hook.bodies.length, 1);
  assert.equal(hook.bodies[0].path, '/lobby-alerts');
  assert.equal(hook.bodies[0].type, 'application/json');
  assert.equal(hook.bodies[0].body.kind, 'test');
  assert.match(hook.bodies[0].body.text, /^\[Directory\] Test message\n/);
});

test('an http webhook elsewhere is refused in the dialog and nothing is saved', async () => {
  await page.fill('#alerts-webhook-url', 'http://hooks.example.org/lobby');
  await page.click('#alerts-save');
  await page.waitForFunction(() => document.querySelector('#alerts-error').textContent !== '');
  assert.equal(await page.textContent('#alerts-error'),
    'The webhook URL must use https (http only on this machine: localhost, 127.0.0.1 or ::1).');
  assert.ok(await page.isVisible('#alerts-dialog'));
  const saved = await owner.call('GET', '/api/alerts');
  assert.equal(saved.settings.email.enabled, false);
  assert.equal(saved.settings.webhook.url, '');
});

test('saving keeps the password on the server only', async () => {
  await page.fill('#alerts-webhook-url', hook.url);
  await page.fill('#alerts-dark', '20');
  const row = page.locator('.alerts-quiet-row').first();
  await row.locator('input[type=checkbox]').check();
  await row.locator('input[type=time]').first().fill('21:00');
  await row.locator('input[type=time]').last().fill('06:30');
  await page.click('#alerts-save');
  await page.locator('#alerts-dialog').waitFor({ state: 'hidden' });
  assert.equal(await page.textContent('#toast'), 'Alert settings saved.');

  const reply = await owner.request('GET', '/api/alerts');
  assert.equal(JSON.stringify(reply.body).includes(kMailPassword), false);
  const s = reply.body.settings;
  assert.equal(s.darkMinutes, 20);
  assert.equal(s.email.passwordSet, true);
  assert.deepEqual(s.email.to, ['ann@example.org', 'bo@example.org']);
  assert.equal(s.webhook.url, hook.url);
  assert.deepEqual(s.quietHours.map((q) => [q.start, q.end]), [['21:00', '06:30']]);

  await openAlerts();
  assert.equal(await page.inputValue('#alerts-email-password'), '');
  assert.equal(await page.getAttribute('#alerts-email-password', 'placeholder'), 'Saved (type to replace)');
  assert.equal(await page.textContent('#alerts-password-state'),
    'A password is saved; it is never shown. Type a new one to replace it.');
  assert.match(await page.textContent('#alerts-email-last'), /^Last e-mail \(test\), .+: Sent to ann@example.org, bo@example.org\.$/);
  assert.match(await page.textContent('#alerts-webhook-last'), /^Last webhook message \(test\), .+: Delivered \(HTTP 200\)\.$/);
  // A test with the saved password, never sent back, still signs in.
  assert.equal(await sendTest('#alerts-email-test', '#alerts-email-result'),
    'Sent. Sent to ann@example.org, bo@example.org.');
  // Tall enough for the whole dialog.
  await page.setViewportSize({ width: 1440, height: 1560 });
  await picture(page, 'console-alerts.png');
  await page.setViewportSize({ width: 1440, height: 900 });
});

test('the dialog passes axe at a desktop and a phone size', async () => {
  for (const size of [{ width: 1440, height: 900 }, { width: 390, height: 844 }]) {
    await page.setViewportSize(size);
    const { violations } = await new AxeBuilder({ page })
      .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']).include('#alerts-dialog').analyze();
    assert.deepEqual(violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')}`)), [],
      `${size.width} × ${size.height}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.click('#alerts-dialog [data-close]');
  await page.locator('#alerts-dialog').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
});

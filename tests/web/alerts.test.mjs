// The Alerts dialog's rules (web/src/admin/alerts.js) under plain Node: the
// form's values from a reply, the body it posts, and the delivery line.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js', 'admin/alerts.js');

const buildings = [
  { id: 'b1', name: 'Harbor Point', published: { directory: { timezone: 'America/Chicago' } } },
  { id: 'b2', name: 'Annex', published: { directory: { timezone: 'Local' } } },
];

test('recipientsOf: commas, semicolons and blanks separate addresses', () => {
  const cases = [
    ['', []], ['a@x.org', ['a@x.org']], [' a@x.org , b@x.org;c@x.org\nd@x.org ', ['a@x.org', 'b@x.org', 'c@x.org', 'd@x.org']],
    [',,', []],
  ];
  for (const [value, want] of cases) assert.deepEqual(rules.recipientsOf(value), want, value);
});

test('alertsValues then alertsBody: what was saved goes back as it came, password aside', () => {
  const settings = {
    darkMinutes: 20,
    email: {
      enabled: true, host: 'smtp.example.org', port: 465, security: 'tls', username: 'lobby',
      passwordSet: true, from: 'lobby@example.org', to: ['ann@example.org', 'bo@example.org'],
    },
    webhook: { enabled: false, url: 'https://hooks.example.org/a' },
    quietHours: [{ buildingId: 'b2', start: '21:30', end: '06:00' }],
  };
  const values = rules.alertsValues(settings, buildings);
  assert.equal(values.passwordSet, true);
  assert.equal(values.password, '');
  assert.equal(values.to, 'ann@example.org, bo@example.org');
  assert.deepEqual(values.quiet.map((q) => [q.buildingId, q.on, q.start, q.end, q.zone]), [
    ['b1', false, '22:00', '07:00', 'America/Chicago'],
    ['b2', true, '21:30', '06:00', 'UTC'],
  ]);
  assert.deepEqual(rules.alertsBody(values), {
    darkMinutes: 20,
    email: {
      enabled: true, host: 'smtp.example.org', port: 465, security: 'tls', username: 'lobby',
      password: '', clearPassword: false, from: 'lobby@example.org', to: ['ann@example.org', 'bo@example.org'],
    },
    webhook: { enabled: false, url: 'https://hooks.example.org/a' },
    quietHours: [{ buildingId: 'b2', start: '21:30', end: '06:00' }],
  });
});

test('alertsBody: a typed password replaces, the clear box only clears when none is typed', () => {
  const base = rules.alertsValues({}, []);
  const cases = [
    [{ password: 'new', clearPassword: false }, 'new', false],
    [{ password: '', clearPassword: true }, '', true],
    [{ password: 'new', clearPassword: true }, 'new', false],
  ];
  for (const [change, password, clear] of cases) {
    const body = rules.alertsBody({ ...base, ...change });
    assert.equal(body.email.password, password);
    assert.equal(body.email.clearPassword, clear);
  }
  // A reply without settings gives the server's defaults.
  assert.deepEqual(rules.alertsBody(base).email.port, 587);
  assert.equal(rules.alertsBody(base).darkMinutes, 15);
});

test('deliveryLine: none yet, sent, and failed with the next try', () => {
  assert.equal(rules.deliveryLine('e-mail', null), 'No e-mail sent since the server started.');
  const sent = rules.deliveryLine('e-mail', {
    at: '2025-01-01T00:00:00Z', ok: true, test: true, subject: '[Directory] Test message', detail: 'Sent to a@x.org.', attempts: 1,
  });
  assert.match(sent, /^Last e-mail \(test\), .+: Sent to a@x\.org\.$/);
  const failed = rules.deliveryLine('webhook message', {
    at: '2025-01-01T00:00:00Z', ok: false, test: false, subject: '[Directory] Main: 1 screen dark',
    detail: 'The webhook answered HTTP 500.', attempts: 2, retryAt: '2025-01-01T00:03:00Z',
  });
  assert.match(failed, /^Last webhook message \(\[Directory\] Main: 1 screen dark\) failed after 2 tries, .+: The webhook answered HTTP 500\. Trying again at .+\.$/);
});

// The console's screens and their reach (web/src/admin/screens.js) under
// plain Node. Tables of cases, each case named in its assertion.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js', 'admin/screens.js');

const kMinute = 60000;
const kNow = Date.parse('2026-03-04T14:05:10Z');
const ago = (ms) => new Date(kNow - ms).toISOString();
const kZeroTime = '0001-01-01T00:00:00Z';

function screen(name, { seen, rendered, held = 3, shown = 3, expires = kMinute } = {}) {
  return {
    id: name,
    name,
    buildingId: 'b1',
    revoked: false,
    pairExpires: new Date(kNow + expires).toISOString(),
    status: {
      lastSeen: seen === undefined ? kZeroTime : ago(seen),
      rendererSeen: rendered === undefined ? kZeroTime : ago(rendered),
      revision: held,
      renderedRevision: shown,
    },
  };
}

test('deviceStatus: chip and detail lines over time', () => {
  const cases = [
    { name: 'never seen, code valid', device: screen('a'), want: ['Waiting for pairing', false, []] },
    { name: 'never seen, code expired', device: screen('a', { expires: -1 }), want: ['Pairing code expired', false, []] },
    {
      name: 'seen 6 minutes ago, page 1 minute ago',
      device: screen('a', { seen: 6 * kMinute, rendered: kMinute }),
      want: ['Player connected', true, ['Downloaded v3 · Published v4', 'Renderer active · v3']],
    },
    {
      name: 'seen 7 minutes ago',
      device: screen('a', { seen: 7 * kMinute, rendered: kMinute }),
      want: ['No recent check-in', false, ['Downloaded v3 · Published v4', 'No recent renderer heartbeat']],
    },
    {
      name: 'online, page 9 minutes ago',
      device: screen('a', { seen: kMinute, rendered: 9 * kMinute }),
      want: ['Player connected', true, ['Downloaded v3 · Published v4', 'No recent renderer heartbeat']],
    },
  ];
  for (const c of cases) {
    const s = rules.deviceStatus(c.device, 4, kNow);
    assert.deepEqual([s.chip, s.online, s.details.slice(0, 2)], c.want, c.name);
    if (s.details.length > 0) assert.match(s.details[2], /^Last check-in: \S/, c.name);
  }
  // A screen holding its wait for news says so; one without (an earlier
  // player, or gone dark) does not.
  const seen = screen('a', { seen: kMinute, rendered: kMinute });
  assert.equal(rules.deviceStatus({ ...seen, live: true }, 4, kNow).details[3], 'Live updates: connected');
  assert.equal(rules.deviceStatus({ ...seen, live: false }, 4, kNow).details.length, 3);
  assert.equal(rules.deviceStatus(seen, 4, kNow).details.length, 3);
});

test('screensOf keeps the building\'s screens that are not revoked', () => {
  const devices = [screen('a'), { ...screen('b'), revoked: true }, { ...screen('c'), buildingId: 'b2' }, screen('d')];
  assert.deepEqual(rules.screensOf(devices, 'b1').map((d) => d.name), ['a', 'd']);
  assert.deepEqual(rules.screensOf(null, 'b1'), []);
});

test('reachText: how far a publish has reached the building\'s screens', () => {
  const live = (name, shown, held = shown) => screen(name, { seen: kMinute, rendered: kMinute, held, shown });
  const cases = [
    { name: 'no screens', screens: [], published: 4, want: '' },
    { name: 'never published', screens: [live('a', 0)], published: 0, want: '' },
    {
      name: 'none yet',
      screens: [live('Lobby', 3), live('Garage', 3)],
      want: '0 of 2 screens show revision 4 · 2 will check in within 5 minutes',
    },
    {
      name: 'downloaded but not yet reported as shown',
      screens: [live('Lobby', 4), live('Garage', 3, 4)],
      want: '1 of 2 screens show revision 4 · 1 will check in within 5 minutes',
    },
    {
      name: 'all',
      screens: [live('Lobby', 4), live('Garage', 4)],
      want: '2 of 2 screens show revision 4 · every screen is up to date',
    },
    { name: 'one screen', screens: [live('Lobby', 4)], want: '1 of 1 screen shows revision 4 · every screen is up to date' },
    {
      name: 'unseen, silent and unpaired screens are named',
      screens: [
        live('Lobby', 4),
        screen('Garage', { seen: 8 * kMinute, rendered: 8 * kMinute }),
        screen('Roof', { seen: kMinute }),
        screen('Annex'),
      ],
      want: '1 of 4 screens show revision 4 · not seen recently: Garage · no recent renderer heartbeat: Roof'
        + ' · not paired yet: Annex',
    },
    {
      name: 'long name lists are cut',
      screens: ['A', 'B', 'C', 'D', 'E', 'F', 'G'].map((n) => screen(n, { seen: 9 * kMinute })),
      want: '0 of 7 screens show revision 4 · not seen recently: A, B, C, D, E and 2 more',
    },
  ];
  for (const c of cases) {
    const reach = rules.reachOf(c.screens, c.published ?? 4, kNow);
    assert.equal(rules.reachText(reach), c.want, c.name);
  }
});

test('watching a publish: the bar tells how far it reached for 15 minutes', () => {
  const watch = rules.watchPublish('b1', 4, kNow);
  const lines = [
    ['right after the publish', 'b1', kNow, true],
    ['just before 15 minutes', 'b1', kNow + 15 * kMinute - 1, true],
    ['after 15 minutes', 'b1', kNow + 15 * kMinute, false],
    ['another building on show', 'b2', kNow, false],
  ];
  for (const [name, id, now, want] of lines) assert.equal(rules.watchLine(watch, id, now), want, `line ${name}`);
  assert.equal(rules.watchLine(null, 'b1', kNow), false);
});

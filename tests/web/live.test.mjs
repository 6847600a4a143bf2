// The live path's rules under plain Node: the display page's answer to a
// wait (web/src/display/live.js) and the console's following of the
// server's events (web/src/admin/live.js). Tables of cases, each case named
// in its assertion.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const display = load('shared/text.js', 'display/live.js');
const rules = load('shared/text.js', 'shared/time.js', 'admin/live.js');

test('display: after a wait the page waits again, polls at once, or rests until its next poll', () => {
  const cases = [
    ['the hold ended on the revision shown', 5, 5, 0, 'wait'],
    ['the cache holds a new revision', 5, 6, 0, 'poll'],
    ['a restore: a revision below the one shown', 6, 4, 0, 'poll'],
    ['another new revision after one polled for', 6, 7, 6, 'poll'],
    ['the poll for it did not bring it', 5, 6, 6, 'rest'],
    ['the first snapshot of an empty cache', 0, 3, 0, 'poll'],
  ];
  for (const [name, shown, reported, chased, want] of cases) {
    assert.equal(display.afterWait(shown, reported, chased), want, name);
  }
});

test('console: each reply to the events request moves the cursor, reloads or hands on new events', () => {
  const at = { stream: 's1', seq: 7 };
  const e = (seq) => ({ seq, type: 'screen', device: { id: `d${seq}` } });
  const cases = [
    ['the first cursor', { stream: '', seq: 0 }, { stream: 's1', seq: 7, reset: true, events: [] },
      { cursor: at, reload: true, events: [] }],
    ['the hold ended', at, { stream: 's1', seq: 7, reset: false, events: [] },
      { cursor: at, reload: false, events: [] }],
    ['new events, one already had', at, { stream: 's1', seq: 9, reset: false, events: [e(7), e(8), e(9)] },
      { cursor: { stream: 's1', seq: 9 }, reload: false, events: [e(8), e(9)] }],
    ['too far behind', at, { stream: 's1', seq: 2000, reset: true, events: [] },
      { cursor: { stream: 's1', seq: 2000 }, reload: true, events: [] }],
    ['the server restarted', at, { stream: 's2', seq: 3, reset: true, events: [] },
      { cursor: { stream: 's2', seq: 3 }, reload: true, events: [] }],
    ['another stream without reset', at, { stream: 's2', seq: 3, reset: false, events: [e(3)] },
      { cursor: { stream: 's2', seq: 3 }, reload: true, events: [] }],
    ['no stream', at, { seq: 9, reset: false, events: [e(9)] }, null],
    ['not an object', at, null, null],
  ];
  for (const [name, cursor, reply, want] of cases) assert.deepEqual(rules.followStep(cursor, reply), want, name);
});

test('console: retries wait from 1 s doubling up to 60 s, at least half of each at random', () => {
  const cases = [[0, 0, 500], [0, 0.999999, 1000], [1, 0, 1000], [3, 0.5, 6000], [6, 0, 30000], [7, 0, 30000],
    [40, 0.999999, 60000]];
  for (const [failures, random, want] of cases) {
    assert.ok(Math.abs(rules.retryDelay(failures, () => random) - want) < 0.1, `${failures} failures, ${random}`);
  }
});

test('console: events replace devices and buildings by id, and say what changed', () => {
  const device = (id, revision) => ({ id, buildingId: 'b1', status: { revision }, live: true });
  const building = (id, draftVersion) => ({ id, name: id, draftVersion, published: { revision: 1 } });
  const state = {
    buildings: [building('b1', 1), building('b2', 1)],
    devices: [device('d1', 1), device('d2', 1)],
    weather: { b1: { temperature: 3 } },
  };
  const frozen = structuredClone(state);
  const events = [
    { seq: 1, type: 'screen', device: device('d2', 2) },
    { seq: 2, type: 'screen', device: device('d3', 0) },
    { seq: 3, type: 'building', building: building('b2', 2) },
    { seq: 4, type: 'building', building: building('b2', 3) },
    { seq: 5, type: 'building', building: building('b3', 1) },
    { seq: 6, type: 'weather', building: building('b1', 9) },
    { seq: 7, type: 'screen', device: { name: 'no id' } },
    null,
  ];
  const got = rules.applyEvents(state, events);
  assert.deepEqual(got.state.devices, [device('d1', 1), device('d2', 2), device('d3', 0)]);
  assert.deepEqual(got.state.buildings, [building('b1', 1), building('b2', 3), building('b3', 1)]);
  assert.equal(got.state.weather, state.weather, 'the rest of the state is kept');
  assert.deepEqual([got.devices, got.buildings], [true, ['b2', 'b3']]);
  assert.deepEqual(state, frozen, 'the state given is left as it was');

  const quiet = rules.applyEvents({ buildings: null, devices: null }, [{ seq: 1, type: 'screen', device: device('d1', 1) }]);
  assert.deepEqual([quiet.state.devices, quiet.state.buildings, quiet.devices, quiet.buildings],
    [[device('d1', 1)], null, true, []], 'null lists: only the one changed is made');
});

test('console: a newer draft from elsewhere is applied without unsaved edits, else announced', () => {
  const cases = [
    ['the same draft (an own save that came back)', 4, 4, true, false, 'keep'],
    ['an older draft', 4, 3, false, false, 'keep'],
    ['newer, no edits', 4, 5, false, false, 'apply'],
    ['newer, unsaved edits', 4, 5, true, false, 'announce'],
    ['newer while an action runs', 4, 5, true, true, 'wait'],
    ['newer while an action runs, no edits', 4, 5, false, true, 'wait'],
  ];
  for (const [name, loaded, incoming, dirty, busy, want] of cases) {
    assert.equal(rules.draftDecision(loaded, incoming, dirty, busy), want, name);
  }
});

test('console: the state is fetched for the weather only when the forecast held is over', () => {
  const now = Date.parse('2026-03-04T14:05:10Z');
  const on = { weatherEnabled: true };
  const until = (ms) => ({ validUntil: new Date(now + ms).toISOString() });
  const cases = [
    ['weather off', { weatherEnabled: false }, undefined, -Infinity, false],
    ['fresh forecast', on, until(1000), -Infinity, false],
    ['forecast over', on, until(0), -Infinity, true],
    ['no forecast', on, undefined, -Infinity, true],
    ['no forecast, fetched 9 minutes ago', on, null, now - 9 * 60000, false],
    ['no forecast, fetched 10 minutes ago', on, null, now - 10 * 60000, true],
  ];
  for (const [name, draft, weather, fetchedAt, want] of cases) {
    assert.equal(rules.weatherDue(draft, weather, now, fetchedAt), want, name);
  }
});

test('console: the cursor in the state reply\'s header, or none', () => {
  const { parseCursor } = load('admin/api.js');
  const cases = [
    ['a stream and a sequence number', '3f9a/12', { stream: '3f9a', seq: 12 }],
    ['before any event', '3f9a/0', { stream: '3f9a', seq: 0 }],
    ['no header (a server without events)', null, null],
    ['no sequence number', '3f9a/', null],
    ['a stream that is no token', '3F9A/1', null],
    ['more than a safe integer', '3f9a/1234567890123456', null],
    ['text around it', ' 3f9a/1', null],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(parseCursor(text), want, name);
});

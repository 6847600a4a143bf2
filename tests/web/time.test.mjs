// The pages' one RFC 3339 parser (web/src/shared/time.js) under plain Node:
// what the server writes and what RFC 3339 allows is read, the rest refused.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js');

const kNow = Date.parse('2026-03-04T14:05:10Z');
const kZeroTime = '0001-01-01T00:00:00Z';

test('parseTime reads RFC 3339 date-times and refuses everything else', () => {
  const cases = [
    // What the server writes: a fraction of up to nine digits, Z or an offset.
    ['2026-03-04T14:05:10Z', kNow],
    ['2026-03-04T14:05:10.5Z', kNow + 500],
    ['2026-03-04T14:05:10.1234567Z', kNow + 123],
    ['2026-03-04T14:05:10.999999999Z', kNow + 999],
    ['2026-03-04T16:05:10+02:00', kNow],
    ['2026-03-04T08:35:10-05:30', kNow],
    [kZeroTime, -62135596800000],
    // The rest of RFC 3339: lower-case t and z, longer fractions, -00:00,
    // leap days and a leap second.
    ['2026-03-04t14:05:10z', kNow],
    ['2026-03-04T14:05:10.123456789012Z', kNow + 123],
    ['2026-03-04T14:05:10-00:00', kNow],
    ['2026-03-05T13:59:10+23:54', kNow],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['2000-02-29T00:00:00Z', Date.UTC(2000, 1, 29)],
    ['2016-12-31T23:59:60Z', Date.UTC(2017, 0, 1)],
    // Refused: other separators and shapes.
    ['2026-03-04 14:05:10Z', NaN],
    ['2026-03-04T14:05Z', NaN],
    ['2026-03-04T14:05:10', NaN],
    ['2026-03-04', NaN],
    ['12026-03-04T14:05:10Z', NaN],
    ['226-03-04T14:05:10Z', NaN],
    ['2026-3-04T14:05:10Z', NaN],
    ['2026-03-04T14:05:10.Z', NaN],
    ['2026-03-04T14:05:10,5Z', NaN],
    ['2026-03-04T14:05:10+0200', NaN],
    ['2026-03-04T14:05:10+2:00', NaN],
    ['2026-03-04T14:05:10UTC', NaN],
    ['2026-03-04T14:05:10Z ', NaN],
    [' 2026-03-04T14:05:10Z', NaN],
    ['２０２６-03-04T14:05:10Z', NaN],
    // Refused: fields out of range.
    ['2026-13-04T14:05:10Z', NaN],
    ['2026-00-04T14:05:10Z', NaN],
    ['2026-03-00T14:05:10Z', NaN],
    ['2026-04-31T14:05:10Z', NaN],
    ['2026-02-29T14:05:10Z', NaN],
    ['1900-02-29T14:05:10Z', NaN],
    ['2026-03-04T24:00:00Z', NaN],
    ['2026-03-04T14:60:10Z', NaN],
    ['2026-03-04T14:05:61Z', NaN],
    ['2026-03-04T14:05:10+24:00', NaN],
    ['2026-03-04T14:05:10+02:60', NaN],
    // Refused: no text at all.
    ['', NaN],
    [null, NaN],
    [undefined, NaN],
    [0, NaN],
  ];
  for (const [input, want] of cases) assert.equal(rules.parseTime(input), want, `parseTime(${JSON.stringify(input)})`);
  assert.equal(rules.yearOf(rules.parseTime(kZeroTime)), 1, 'the zero time is year 1');
  assert.equal(rules.yearOf(NaN), 0);
});

test('localTime writes what Date.toLocaleString writes', () => {
  for (const ms of [kNow, kNow + 999, Date.UTC(2024, 1, 29, 23, 59, 59), -62135596800000]) {
    assert.equal(rules.localTime(ms), new Date(ms).toLocaleString());
  }
  assert.equal(rules.localTime(NaN), '');
});

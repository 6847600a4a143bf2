// The pages' shared time helpers (web/src/shared/time.js) under plain Node.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js');

const kNow = Date.parse('2026-03-04T14:05:10Z');
const kZeroTime = '0001-01-01T00:00:00Z';

test('parseTime reads RFC 3339 times with any fraction and offset', () => {
  const cases = [
    ['2026-03-04T14:05:10Z', kNow],
    ['2026-03-04t14:05:10z', kNow],
    ['2026-03-04T14:05:10.5Z', kNow + 500],
    ['2026-03-04T14:05:10.123456789Z', kNow + 123],
    ['2026-03-04T16:05:10+02:00', kNow],
    ['2026-03-04T08:35:10-05:30', kNow],
    ['2026-03-04 14:05:10Z', kNow],
    ['2026-03-04T14:05Z', NaN],
    ['', NaN],
    [null, NaN],
  ];
  for (const [input, want] of cases) assert.equal(rules.parseTime(input), want, `parseTime(${input})`);
  assert.equal(rules.yearOf(rules.parseTime(kZeroTime)), 1, 'the zero time is year 1');
  assert.equal(rules.yearOf(NaN), 0);
});

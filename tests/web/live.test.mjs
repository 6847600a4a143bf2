// The live path's rules under plain Node: the display page's answer to a
// wait (web/src/display/live.js). Tables of cases, each case named in its
// assertion.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const display = load('shared/text.js', 'display/live.js');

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

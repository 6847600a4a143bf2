// The console's publish history (web/src/admin/history.js) under plain Node.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js', 'admin/buildings.js', 'admin/history.js');

const snapshot = (revision) => ({ revision, publishedAt: '2026-03-04T14:05:10Z', directory: { tenants: [] } });

test('a building carries its history when the member is there, even as null', () => {
  const cases = [
    ['a list', { id: 'b1', history: [snapshot(1)] }, true],
    ['an empty list', { id: 'b1', history: [] }, true],
    ['null: none kept', { id: 'b1', history: null }, true],
    ['left out of the state', { id: 'b1' }, false],
    ['no building', null, false],
  ];
  for (const [name, building, want] of cases) assert.equal(rules.carriesHistory(building), want, name);
});

test('the versions are the history and the published snapshot, newest first, unpublished left out', () => {
  const cases = [
    ['history and published', { history: [snapshot(1), snapshot(2)], published: snapshot(3) }, [3, 2, 1]],
    ['null history', { history: null, published: snapshot(1) }, [1]],
    ['left-out history', { published: snapshot(4) }, [4]],
    ['never published', { history: [], published: snapshot(0) }, []],
  ];
  for (const [name, building, want] of cases) {
    assert.deepEqual(rules.versionsOf(building).map((s) => s.revision), want, name);
  }
});

// The console's draft editor rules (web/src/admin/editor.js) under plain Node.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'admin/editor.js');

test('draft status texts and dirty tracking', () => {
  assert.deepEqual(rules.draftStatus(true, 2, 36), {
    status: 'Unsaved changes',
    dot: '#bf9653',
    detail: 'Published version 2. Your draft is only visible here until you publish.',
    chip: 'Published · v2',
    unpublished: false,
    count: '36',
    capacity: '36 of 42 tenant rows',
    empty: false,
  });
  const fresh = rules.draftStatus(false, 0, 0);
  assert.deepEqual([fresh.status, fresh.dot, fresh.detail, fresh.chip, fresh.unpublished, fresh.empty],
    ['All changes saved', '#6e915f', 'Publish this directory to connect its first screen.', 'Not yet published', true, true]);

  const events = [
    [false, 'edit', true], [true, 'edit', true], [true, 'save', false], [true, 'load', false],
    [true, 'refresh', true], [false, 'refresh', false],
  ];
  for (const [dirty, event, want] of events) assert.equal(rules.dirtyAfter(dirty, event), want, `${dirty} + ${event}`);

  assert.equal(rules.dirtyGuard(false, 'switch'), '');
  assert.equal(rules.dirtyGuard(true, 'switch'), 'Discard unsaved edits and switch buildings?');
  assert.equal(rules.dirtyGuard(true, 'signOut'), 'Sign out and discard unsaved edits?');
  assert.equal(rules.dirtyGuard(true, 'restore'), 'Replace your unsaved draft with this version?');
  assert.equal(rules.dirtyGuard(true, 'addBuilding'), 'Save the current draft before adding a building.');
});

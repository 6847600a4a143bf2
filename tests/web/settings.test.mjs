// The console's settings rules and the contrast check (web/src/admin/settings.js)
// under plain Node.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'admin/settings.js');

test('settingValue: what a settings field writes into the draft', () => {
  const cases = [
    ['flag', true, true], ['flag', false, false], ['number', '', 0], ['number', '41.8781', 41.8781],
    ['number', 'x', 0], ['text', ' Lobby ', ' Lobby '],
  ];
  for (const [kind, raw, want] of cases) assert.equal(rules.settingValue(kind, raw), want, `${kind} ${raw}`);
});

test('contrast: the WCAG 2 ratio, and a warning below 3:1', () => {
  const cases = [
    {
      fg: '#d4ecc8', bg: '#4f7345', ratio: 4.29, low: false,
      text: 'Text contrast 4.3:1. Lobby text is large and needs at least 3:1.',
    },
    { fg: '#ffffff', bg: '#000000', ratio: 21, low: false },
    { fg: '#FFFFFF', bg: '#ffffff', ratio: 1, low: true },
    { fg: '#8a8a8a', bg: '#ffffff', ratio: 3.45, low: false },
    {
      fg: '#f0e0d0', bg: '#c0a080', ratio: 1.9, low: true,
      text: 'Text contrast 1.9:1 is below 3:1: the lobby text will be hard to read. Choose colors further apart.',
      warning: 'Text contrast 1.9:1 is below 3:1: the lobby text will be hard to read.',
    },
    { fg: '#fff', bg: '#000000', ratio: NaN, low: false, text: '', warning: '' },
  ];
  for (const c of cases) {
    const got = rules.contrastOf({ foreground: c.fg, background: c.bg });
    const name = `${c.fg} on ${c.bg}`;
    if (Number.isNaN(c.ratio)) assert.ok(Number.isNaN(got.ratio), name);
    else assert.ok(Math.abs(got.ratio - c.ratio) < 0.01, `${name}: ${got.ratio}`);
    assert.equal(got.low, c.low, name);
    if (c.text !== undefined) assert.equal(got.text, c.text, name);
    if (c.warning !== undefined) assert.equal(got.warning, c.warning, name);
    if (!c.low) assert.equal(got.warning, '', name);
  }
  assert.equal(rules.contrastRatio('#d4ecc8', '#4f7345'), rules.contrastRatio('#4f7345', '#d4ecc8'), 'symmetric');
  const formats = [[4.29, '4.3:1'], [2.96, '2.96:1'], [2.999, '2.99:1'], [3, '3.0:1'], [21, '21.0:1']];
  for (const [ratio, want] of formats) assert.equal(rules.formatRatio(ratio), want, `formatRatio(${ratio})`);
});

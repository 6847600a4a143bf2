// The Updates dialog's rules (web/src/admin/updates.js) under plain Node: the
// roll-out and screen lines, and the plan's form values and body.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'shared/time.js', 'admin/updates.js');

test('rolloutText: one line per phase, with the reason of a stop', () => {
  const cases = [
    [null, 'No update started.'],
    [{ version: '0.3.0', phase: 'canary' }, 'Release 0.3.0 is offered to the first screen, in the update window.'],
    [{ version: '0.3.0', phase: 'proving' },
      'The first screen runs 0.3.0; the others follow once it has shown the directory for its proving time.'],
    [{ version: '0.3.0', phase: 'all' }, 'Release 0.3.0 is offered to every screen, in the update window.'],
    [{ version: '0.3.0', phase: 'failed', reason: 'the canary went back from 0.3.0 to 0.2.0' },
      'Release 0.3.0 stopped: the canary went back from 0.3.0 to 0.2.0.'],
    [{ version: '0.3.0', phase: 'rolled-back', previous: '0.2.0' }, 'Rolled back from 0.3.0 to 0.2.0.'],
  ];
  for (const [rollout, want] of cases) assert.equal(rules.rolloutText(rollout), want);
});

test('screenUpdateText: the version and how the last update went', () => {
  const cases = [
    [undefined, 'Lobby: no version reported yet'],
    [{ version: '0.2.0', outcome: null }, 'Lobby: 0.2.0'],
    [{ version: '0.2.0', outcome: { version: '0.3.0', result: 'restored', reason: 'no render within 5 minutes' } },
      'Lobby: 0.2.0 (last update: undid 0.3.0: no render within 5 minutes)'],
    [{ version: '0.3.0', outcome: { version: '0.3.0', result: 'installed', reason: '' } },
      'Lobby: 0.3.0 (last update: took 0.3.0)'],
  ];
  for (const [screen, want] of cases) assert.equal(rules.screenUpdateText('Lobby', screen), want);
});

test('planValues then planBody: defaults without a plan, a saved plan as it came', () => {
  assert.deepEqual(rules.planBody(rules.planValues(undefined)),
    { canary: '', windowStart: '02:00', windowEnd: '05:00', provingMinutes: 30 });
  const plan = { buildingId: 'b1', canary: 'd1', windowStart: '23:00', windowEnd: '01:30', provingMinutes: 45 };
  assert.deepEqual(rules.planBody(rules.planValues(plan)),
    { canary: 'd1', windowStart: '23:00', windowEnd: '01:30', provingMinutes: 45 });
  assert.equal(rules.planBody({ provingMinutes: 'x' }).provingMinutes, 0);
});

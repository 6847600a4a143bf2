// The owner console's pure rules (web/admin.js), under plain Node without a
// browser: the script, run without a document, hands out its rules as
// `module.exports`. Tables of cases, each case named in its assertion.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { runInThisContext } from 'node:vm';

const source = readFileSync(new URL('../../web/admin.js', import.meta.url), 'utf8');
const loaded = { exports: {} };
runInThisContext(`(function (module) {${source}\n})`, { filename: 'web/admin.js' })(loaded);
const rules = loaded.exports;

const kMinute = 60000;
const kNow = Date.parse('2026-03-04T14:05:10Z');
const ago = (ms) => new Date(kNow - ms).toISOString();
const kZeroTime = '0001-01-01T00:00:00Z';

test('the rules are all there is without a document', () => {
  assert.equal(typeof rules.readTenantRows, 'function');
  assert.ok(Object.isFrozen(rules));
});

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

test('watching a publish: every 15 s for 6 minutes while there is something to learn; the bar line for 15', () => {
  const watch = rules.watchPublish('b1', 4, kNow);
  const pending = rules.reachOf([screen('a', { seen: kMinute, rendered: kMinute })], 4, kNow);
  const done = rules.reachOf([screen('a', { seen: kMinute, rendered: kMinute, held: 4, shown: 4 })], 4, kNow);
  const unpaired = rules.reachOf([screen('a')], 4, kNow);
  const cases = [
    ['right after the publish', watch, pending, kNow, true],
    ['just before 6 minutes', watch, pending, kNow + 6 * kMinute - 1, true],
    ['after 6 minutes', watch, pending, kNow + 6 * kMinute, false],
    ['every screen shows it', watch, done, kNow, false],
    ['no screen has ever checked in', watch, unpaired, kNow, false],
    ['no publish watched', null, pending, kNow, false],
  ];
  for (const [name, w, reach, now, want] of cases) assert.equal(rules.fastRefresh(w, reach, now), want, name);

  const lines = [
    ['right after the publish', 'b1', kNow, true],
    ['just before 15 minutes', 'b1', kNow + 15 * kMinute - 1, true],
    ['after 15 minutes', 'b1', kNow + 15 * kMinute, false],
    ['another building on show', 'b2', kNow, false],
  ];
  for (const [name, id, now, want] of lines) assert.equal(rules.watchLine(watch, id, now), want, `line ${name}`);
  assert.equal(rules.watchLine(null, 'b1', kNow), false);
});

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

test('parseDelimited: records and fields as RFC 4180 has them', () => {
  const cases = [
    { name: 'commas, LF', input: '101,Acme\n102,Birch\n', want: [[1, ['101', 'Acme']], [2, ['102', 'Birch']]] },
    { name: 'CRLF, no final break', input: '101,Acme\r\n102,Birch', want: [[1, ['101', 'Acme']], [2, ['102', 'Birch']]] },
    { name: 'CR alone', input: '101,Acme\r102,Birch\r', want: [[1, ['101', 'Acme']], [2, ['102', 'Birch']]] },
    { name: 'tabs from a spreadsheet', input: '101\tAcme, Inc.\n', want: [[1, ['101', 'Acme, Inc.']]] },
    { name: 'semicolons', input: 'Suite;Name\n101;Acme, Inc.\n', want: [[1, ['Suite', 'Name']], [2, ['101', 'Acme, Inc.']]] },
    {
      name: 'quoted comma, quotes and line break',
      input: '101,"Smith, Jones & ""Co"""\n"1\n02","Two\r\nlines"\n103,Last',
      want: [[1, ['101', 'Smith, Jones & "Co"']], [2, ['1\n02', 'Two\r\nlines']], [5, ['103', 'Last']]],
    },
    { name: 'byte-order mark', input: '\uFEFF101,Acme', want: [[1, ['101', 'Acme']]] },
    { name: 'empty fields', input: ',\n,,\n', want: [[1, ['', '']], [2, ['', '', '']]] },
    { name: 'blank line', input: '101,Acme\n\n102,Birch', want: [[1, ['101', 'Acme']], [2, ['']], [3, ['102', 'Birch']]] },
    { name: 'quote inside an unquoted field', input: '101,Joe\'s "Diner"', want: [[1, ['101', 'Joe\'s "Diner"']]] },
    { name: 'text after a closing quote', input: '"101"a,Acme', want: [[1, ['101a', 'Acme']]] },
    { name: 'empty text', input: '', want: [] },
  ];
  for (const c of cases) {
    const got = rules.parseDelimited(c.input).map((r) => [r.line, r.fields]);
    assert.deepEqual(got, c.want, c.name);
  }
  const open = rules.parseDelimited('101,"Acme\n102,Birch');
  assert.deepEqual(open.map((r) => [r.line, r.open, r.fields]), [[1, true, ['101', 'Acme\n102,Birch']]], 'unclosed quote');
  assert.equal(rules.guessDelimiter('Suite\tName\n1,2'), '\t');
  assert.equal(rules.guessDelimiter('a;b;c,d'), ';');
  assert.equal(rules.guessDelimiter('a,b'), ',');
});

test('readTenantRows: header, columns and the reasons rows are refused', () => {
  const long = (n, c = 'x') => c.repeat(n);
  const cases = [
    {
      name: 'no header',
      input: '101\tAcme Dental\n102\tBirch Law\n',
      header: false,
      rows: [[1, '101', 'Acme Dental'], [2, '102', 'Birch Law']],
    },
    {
      name: 'header of the export',
      input: '\uFEFFSuite,Tenant name\r\n101,Acme\r\n',
      header: true,
      rows: [[2, '101', 'Acme']],
    },
    {
      name: 'header in another order, with other columns',
      input: 'Floor,Company,Suite #\n1,Acme,101\n2,Birch,201\n',
      header: true,
      rows: [[2, '101', 'Acme'], [3, '201', 'Birch']],
    },
    {
      name: 'a first row that only looks like a header',
      input: 'Suite 100,Tenant Services\n',
      header: false,
      rows: [[1, 'Suite 100', 'Tenant Services']],
    },
    {
      name: 'trimmed, line breaks become spaces, blank rows skipped',
      input: '  101 ,"  Acme\nDental  "\n,\n\n102,Birch',
      header: false,
      rows: [[1, '101', 'Acme Dental'], [5, '102', 'Birch']],
    },
    {
      name: 'the export\'s apostrophe before a formula character is taken off',
      input: '101,\'=Acme\n102,\'-Birch\n103,\'Tis the Season',
      header: false,
      rows: [[1, '101', '=Acme'], [2, '102', '-Birch'], [3, '103', '\'Tis the Season']],
    },
    {
      name: 'limits counted in characters',
      input: `${long(12, 'é')},${long(80, 'ü')}\n${long(13)},A\n1,${long(81)}`,
      header: false,
      rows: [[1, long(12, 'é'), long(80, 'ü')]],
      refused: [
        [2, 'The suite is longer than 12 characters.'],
        [3, 'The name is longer than 80 characters.'],
      ],
    },
    {
      name: 'every reason',
      input: '101,\n,Acme\n102,Ac\u0001me\n103,Bad \uFFFD byte\n104,Smith, Jones\n105,"Open\n',
      header: false,
      rows: [],
      refused: [
        [1, 'The name is empty.'],
        [2, 'The suite is empty.'],
        [3, 'A field holds something other than text.'],
        [4, 'A field holds something other than text.'],
        [5, 'More than two columns: put a name that holds a comma in quotes.'],
        [6, 'A quoted field is never closed.'],
      ],
    },
    {
      name: 'a header allows other columns',
      input: 'Suite,Name,Notes\n101,Acme,"second floor, east"\n',
      header: true,
      rows: [[2, '101', 'Acme']],
    },
  ];
  for (const c of cases) {
    const got = rules.readTenantRows(c.input);
    assert.equal(got.header, c.header, `${c.name}: header`);
    assert.deepEqual(got.rows.map((r) => [r.line, r.suite, r.name]), c.rows, `${c.name}: rows`);
    assert.deepEqual(got.refused.map((r) => [r.line, r.reason]), c.refused || [], `${c.name}: refused`);
  }
});

test('decodeText: UTF-8 with or without a byte-order mark', () => {
  const utf8 = new TextEncoder().encode('101,Émile Roux\n');
  const withMark = new Uint8Array([0xef, 0xbb, 0xbf, ...utf8]);
  assert.equal(rules.decodeText(utf8), '101,Émile Roux\n');
  assert.equal(rules.decodeText(withMark), '101,Émile Roux\n');
  const latin1 = new Uint8Array([0x31, 0x2c, 0xc9, 0x6d, 0x69, 0x6c, 0x65]);
  const read = rules.readTenantRows(rules.decodeText(latin1));
  assert.deepEqual(read.refused.map((r) => r.reason), ['A field holds something other than text.'],
    'a file that is not UTF-8 is refused row by row');
});

function ids() {
  let n = 0;
  return () => `new-${++n}`;
}

const kDraft = [
  { id: 't1', suite: '101', name: 'Acme Dental' },
  { id: 't2', suite: '102', name: 'Birch Law' },
  { id: 't3', suite: '103', name: 'Cedar Tax' },
];

test('planImport: replacing and appending, with what changes', () => {
  const read = rules.readTenantRows('Suite\tName\n102\tBirch Law\n201\tACME DENTAL\n104\tDelta Design\n\tNo Suite\n');
  const replace = rules.planImport(kDraft, read, 'replace', ids());
  assert.deepEqual(replace.tenants, [
    { id: 't2', suite: '102', name: 'Birch Law' },
    { id: 't1', suite: '201', name: 'ACME DENTAL' },
    { id: 'new-1', suite: '104', name: 'Delta Design' },
  ], 'the draft becomes the import, in its order, keeping the ids of matched rows');
  assert.equal(replace.unchanged, 1);
  assert.deepEqual(replace.changed.map((c) => [c.from.suite, c.to.suite]), [['101', '201']]);
  assert.deepEqual(replace.added.map((t) => t.name), ['Delta Design']);
  assert.deepEqual(replace.removed.map((t) => t.name), ['Cedar Tax']);
  assert.deepEqual(replace.refused.map((r) => [r.line, r.reason]), [[5, 'The suite is empty.']]);
  assert.equal(rules.importSummary(replace),
    '1 added · 1 changed · 1 removed · 1 unchanged · 1 refused. The draft will hold 3 rows.');

  const append = rules.planImport(kDraft, read, 'append', ids());
  assert.deepEqual(append.tenants.map((t) => [t.id, t.suite, t.name]), [
    ['t1', '101', 'Acme Dental'], ['t2', '102', 'Birch Law'], ['t3', '103', 'Cedar Tax'],
    ['new-1', '201', 'ACME DENTAL'], ['new-2', '104', 'Delta Design'],
  ], 'appending adds what the draft does not hold, after its rows');
  assert.equal(append.unchanged, 1);
  assert.deepEqual([append.changed, append.removed], [[], []]);
  assert.equal(rules.importSummary(append), '2 added · 1 unchanged · 1 refused. The draft will hold 5 rows.');
  assert.deepEqual(kDraft.map((t) => t.suite), ['101', '102', '103'], 'the draft itself is untouched');
});

test('planImport: rows past 42 are refused', () => {
  const lines = (from, count) => Array.from({ length: count }, (_, i) => `${from + i}\tTenant ${from + i}`).join('\n');
  const replace = rules.planImport(kDraft, rules.readTenantRows(lines(1, 44)), 'replace', ids());
  assert.equal(replace.tenants.length, 42);
  assert.deepEqual(replace.refused.map((r) => [r.line, r.reason]),
    [[43, 'The directory holds at most 42 rows.'], [44, 'The directory holds at most 42 rows.']]);
  assert.equal(replace.removed.length, 3);

  const append = rules.planImport(kDraft, rules.readTenantRows(`101\tAcme Dental\n${lines(1, 40)}`), 'append', ids());
  assert.equal(append.tenants.length, 42, 'room for 39 after 3 rows; the duplicate takes none');
  assert.equal(append.unchanged, 1);
  assert.deepEqual(append.refused.map((r) => r.line), [41]);

  const nothing = rules.planImport(kDraft, rules.readTenantRows('\n'), 'append', ids());
  assert.equal(rules.importSummary(nothing), '0 added · 0 unchanged · 0 refused. The draft will hold 3 rows.');
});

test('export: CSV with a byte-order mark, formulas neutralised, and read back alike', () => {
  const tenants = [
    { suite: '101', name: 'Acme Dental' },
    { suite: '102', name: 'Smith, Jones & "Co"' },
    { suite: '-1', name: '=HYPERLINK("http://x","y")' },
    { suite: 'B2', name: '+Plus; Minus' },
    { suite: '@3', name: 'Émile Roux' },
  ];
  const csv = rules.tenantsCsv(tenants);
  assert.equal(csv,
    '\uFEFFSuite,Tenant name\r\n'
    + '101,Acme Dental\r\n'
    + '102,"Smith, Jones & ""Co"""\r\n'
    + '\'-1,"\'=HYPERLINK(""http://x"",""y"")"\r\n'
    + 'B2,"\'+Plus; Minus"\r\n'
    + '\'@3,Émile Roux\r\n');
  const back = rules.readTenantRows(csv);
  assert.equal(back.header, true);
  assert.deepEqual(back.refused, []);
  assert.deepEqual(back.rows.map((r) => ({ suite: r.suite, name: r.name })), tenants, 'an export imports as it was');

  const fields = [['a', 'a'], ['=1', '\'=1'], ['\tx', '"\'\tx"'], ['a\nb', '"a\nb"'], ['', '']];
  for (const [value, want] of fields) assert.equal(rules.csvField(value), want, JSON.stringify(value));
  assert.equal(rules.tenantsCsv([]), '\uFEFFSuite,Tenant name\r\n');

  const names = [
    ['Harbor Point Commons', 'harbor-point-commons-tenants.csv'], ['North <b>Annex</b>', 'north-b-annex-b-tenants.csv'],
    ['Café Düsseldorf', 'cafe-dusseldorf-tenants.csv'], ['***', 'building-tenants.csv'],
  ];
  for (const [name, want] of names) assert.equal(rules.exportFileName(name), want, name);
});

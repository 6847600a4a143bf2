// The console's tenant import and export (web/src/admin/import-export.js)
// under plain Node. Tables of cases, each case named in its assertion.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { load } from './load.mjs';

const rules = load('shared/text.js', 'admin/editor.js', 'admin/import-export.js');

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
  const guesses = [
    ['Suite\tName\n1,2', '\t'],
    ['a;b;c,d', ';'],
    ['a,b', ','],
    ['', ','],
    ['101,"Acme\tDental"\n', ',', 'a tab inside quotes'],
    ['101;"Smith, Jones, Co"\n', ';', 'commas inside quotes'],
    ['"Suite\n;;;",Name\n', ',', 'a quoted field over two lines'],
    ['"Joe ""A;B"" Co",1\n', ',', 'doubled quotes inside quotes'],
    ['\n  \r\n101;Acme\n', ';', 'blank lines first'],
    ['\uFEFF\r\n101\tAcme\n', '\t', 'a byte-order mark and a blank line'],
    ['\t\n101,Acme\n', '\t', 'a row of empty cells is no blank line'],
    ['Tenants\n101;Acme\n', ',', 'only the first record that is not blank counts'],
  ];
  for (const [input, want, name = input] of guesses) {
    assert.equal(rules.guessDelimiter(input), want, `guessDelimiter: ${JSON.stringify(name)}`);
  }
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
      name: 'trimmed, line breaks and tabs inside quotes kept, blank rows skipped',
      input: '  101 ,"  Acme\nDental\tInc.  "\n,\n\n102,Birch',
      header: false,
      rows: [[1, '101', 'Acme\nDental\tInc.'], [5, '102', 'Birch']],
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

  const fields = [['a', 'a'], ['=1', '\'=1'], ['\tx', '"\'\tx"'], ['a\nb', '"a\nb"'], ['', ''],
    ['\'=1', '\'\'=1'], ['\'\'@a', '\'\'\'@a'], ['\'Tis', '\'Tis']];
  for (const [value, want] of fields) assert.equal(rules.csvField(value), want, JSON.stringify(value));
  assert.equal(rules.tenantsCsv([]), '\uFEFFSuite,Tenant name\r\n');

  const names = [
    ['Harbor Point Commons', 'harbor-point-commons-tenants.csv'], ['North <b>Annex</b>', 'north-b-annex-b-tenants.csv'],
    ['Café Düsseldorf', 'cafe-dusseldorf-tenants.csv'], ['***', 'building-tenants.csv'],
  ];
  for (const [name, want] of names) assert.equal(rules.exportFileName(name), want, name);
});

// A small seeded generator (mulberry32), so that every run draws the same
// cases.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Pieces of names and suites: formula characters, apostrophes, quotes, every
// delimiter the guess knows and others, line breaks of each kind, white
// space inside, and letters beyond ASCII (one outside the BMP).
const kPieces = ['A', 'b', 'z', '0', '7', ' ', '=', '+', '-', '@', '\'', '"', '""', ',', ';', '\t', '|', '\r', '\n',
  '\r\n', 'é', 'ß', 'Ω', '中', '😀', '\u00a0', '\u2028', '#'];
const kStarts = ['=', '+', '-', '@', '\'', '\'=', '\'\'+', '"', '\'\t', '\'\r\n'];

// A text of at most `max` characters that the server's validation keeps as
// it is (no white space at its ends, not empty); texts it would trim are
// set aside.
function draw(next, max) {
  for (;;) {
    const pick = (list) => list[Math.floor(next() * list.length)];
    let s = next() < 0.4 ? pick(kStarts) : '';
    const count = 1 + Math.floor(next() * (max < 20 ? 6 : 16));
    for (let i = 0; i < count; i++) s += pick(kPieces);
    if (s !== '' && rules.trim(s) === s && Array.from(s).length <= max) return s;
  }
}

// Delimited text as a careful spreadsheet writes it: fields that hold a
// quote, any delimiter the guess knows or a line break are quoted, and a
// field that a spreadsheet would take for a formula gets the apostrophe.
function writeDelimited(rows, delimiter, breakAfter) {
  const field = (value) => {
    const s = /^'*[=+\-@\t\r]/.test(value) ? `'${value}` : value;
    return /[",;\t\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
  };
  return rows.map((r) => r.map(field).join(delimiter)).join(breakAfter) + breakAfter;
}

test('export then import gives back every row exactly; the guess reads the delimiter outside quotes', () => {
  const next = random(20260304);
  for (let round = 0; round < 300; round++) {
    const count = 1 + Math.floor(next() * 6);
    const tenants = Array.from({ length: count }, () => ({ suite: draw(next, 12), name: draw(next, 80) }));
    const what = `round ${round}: ${JSON.stringify(tenants)}`;

    const csv = rules.tenantsCsv(tenants);
    assert.equal(rules.guessDelimiter(csv), ',', `${what}: the export's delimiter`);
    const back = rules.readTenantRows(csv);
    assert.deepEqual(back.refused, [], what);
    assert.deepEqual(back.rows.map((r) => ({ suite: r.suite, name: r.name })), tenants, what);

    // The same rows as another program writes them: any delimiter, any line
    // break, with or without a header, after blank lines.
    const delimiter = [',', ';', '\t'][round % 3];
    const lineBreak = ['\r\n', '\n', '\r'][Math.floor(round / 3) % 3];
    const header = next() < 0.5 ? [['Suite', 'Name']] : [];
    const blank = ['', lineBreak, ` ${lineBreak}${lineBreak}`][Math.floor(next() * 3)];
    const source = blank + writeDelimited([...header, ...tenants.map((t) => [t.suite, t.name])], delimiter, lineBreak);
    const where = `${what} as ${JSON.stringify(source)}`;
    assert.equal(rules.guessDelimiter(source), delimiter, `${where}: the delimiter`);
    const read = rules.readTenantRows(source);
    assert.deepEqual(read.refused, [], where);
    assert.deepEqual(read.rows.map((r) => ({ suite: r.suite, name: r.name })), tenants, where);
  }
});

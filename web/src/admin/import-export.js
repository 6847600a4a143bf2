// Tenant lists in and out: a pasted block or a spreadsheet file read as
// tenant rows, the preview of what importing them does to the draft, and the
// draft's rows exported as CSV.

// ---- Rules ----

const kRefusals = {
  tooMany: `The directory holds at most ${kMaxTenants} rows.`,
  notText: 'A field holds something other than text.',
  openQuote: 'A quoted field is never closed.',
  columns: 'More than two columns: put a name that holds a comma in quotes.',
  noName: 'The name is empty.',
  longName: `The name is longer than ${kNameMax} characters.`,
  noSuite: 'The suite is empty.',
  longSuite: `The suite is longer than ${kSuiteMax} characters.`,
};

// The text of a chosen file's bytes: UTF-8, with its byte-order mark
// dropped; bytes that are not UTF-8 become U+FFFD, which the row checks
// refuse.
const decodeText = (bytes) => new TextDecoder('utf-8').decode(bytes);

// The delimiter of a pasted block or a file, from its first record that is
// not blank, read as parseDelimited reads it: delimiters inside a quoted
// field (which may run over lines) are not counted. A tab (what a
// spreadsheet copy gives), else a semicolon where it outnumbers commas, else
// a comma.
function guessDelimiter(source) {
  const s = text(source).replace(/^\uFEFF/, '');
  const counts = { '\t': 0, ';': 0, ',': 0 };
  let fresh = true;  // at the start of a field, where a quote opens one
  let blank = true;  // nothing but white space so far in this record
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '\r' || c === '\n') {
      if (!blank) break;
      fresh = true;
    } else if (c in counts) {
      counts[c]++;
      fresh = true;
      blank = false;
    } else if (fresh && c === '"') {
      // Skips the quoted field, doubled quotes and all, to its closing quote.
      i++;
      while (i < s.length && (s[i] !== '"' || s[i + 1] === '"')) i += s[i] === '"' ? 2 : 1;
      fresh = false;
      blank = false;
    } else {
      fresh = false;
      if (!/\s/.test(c)) blank = false;
    }
  }
  if (counts['\t'] > 0) return '\t';
  return counts[';'] > counts[','] ? ';' : ',';
}

// Splits delimited text into records as RFC 4180 has them: a field that
// starts with a quote runs to the next lone quote, holding delimiters, line
// breaks and doubled quotes (one quote each); records end at CRLF, LF or
// CR. Lenient where the RFC is strict: text after a closing quote joins the
// field, and a quote inside an unquoted field is a plain character. A
// leading byte-order mark is dropped. Each record is { line, fields, open }:
// the line it starts on (from 1), and whether a quoted field ran to the end
// of the text without closing.
function parseDelimited(source, delimiter = guessDelimiter(source)) {
  const s = text(source).replace(/^\uFEFF/, '');
  const records = [];
  let line = 1;
  let record = { line, fields: [], open: false };
  let field = '';
  let fresh = true;
  let i = 0;
  const lineBreak = (at) => (s[at] === '\r' && s[at + 1] === '\n' ? 2 : s[at] === '\r' || s[at] === '\n' ? 1 : 0);
  while (i < s.length) {
    const c = s[i];
    if (fresh && c === '"') {
      fresh = false;
      i++;
      record.open = true;
      while (i < s.length) {
        if (s[i] === '"') {
          if (s[i + 1] === '"') {
            field += '"';
            i += 2;
            continue;
          }
          i++;
          record.open = false;
          break;
        }
        const br = lineBreak(i);
        if (br > 0) line++;
        field += s.slice(i, i + Math.max(br, 1));
        i += Math.max(br, 1);
      }
      continue;
    }
    if (c === delimiter) {
      record.fields.push(field);
      field = '';
      fresh = true;
      i++;
      continue;
    }
    const br = lineBreak(i);
    if (br > 0) {
      record.fields.push(field);
      records.push(record);
      line++;
      record = { line, fields: [], open: false };
      field = '';
      fresh = true;
      i += br;
      continue;
    }
    field += c;
    fresh = false;
    i++;
  }
  if (!fresh || field !== '' || record.fields.length > 0) {
    record.fields.push(field);
    records.push(record);
  }
  return records;
}

const kSuiteHeads = ['suite', 'suite number', 'suite no', 'suite #', 'suites', 'unit', 'room', 'office'];
const kNameHeads = ['name', 'names', 'tenant', 'tenants', 'tenant name', 'company', 'company name', 'business',
  'business name', 'occupant'];

// 'suite', 'name' or '' for a field of a possible header row.
function headOf(field) {
  const word = trim(field).toLowerCase().replace(/\s+/g, ' ').replace(/[.:]$/, '');
  if (kSuiteHeads.includes(word)) return 'suite';
  if (kNameHeads.includes(word)) return 'name';
  return '';
}

// The export puts an apostrophe before a field that starts with a formula
// character, after any apostrophes of its own, so that no spreadsheet takes
// a tenant name for a formula; the import takes one off such a field again.
const kFormulaStart = /^'*[=+\-@\t\r]/;
const kGuardedFormula = /^'+[=+\-@\t\r]/;

// A field as a tenant text, as the export wrote it: the ends trimmed (as the
// server trims them) and the export's apostrophe taken off. Line breaks and
// tabs inside a quoted field are kept, as the server keeps them.
function cellText(field) {
  const value = trim(field);
  return kGuardedFormula.test(value) ? value.slice(1) : value;
}

// Why a row with this suite and name cannot become a tenant row, or ''.
// Tabs and line breaks are text; other control characters and U+FFFD (a byte
// that was not UTF-8) are not.
function rowProblem(suite, name) {
  if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\ufffd]/.test(suite + name)) return kRefusals.notText;
  if (name === '') return kRefusals.noName;
  if (length(name) > kNameMax) return kRefusals.longName;
  if (suite === '') return kRefusals.noSuite;
  if (length(suite) > kSuiteMax) return kRefusals.longSuite;
  return '';
}

// Reads a pasted block or a file's text as tenant rows. The first record is
// a header when it names a suite and a name column (for example "Suite" and
// "Tenant name", in either order, among other columns); it is skipped, and
// its columns are used. Otherwise the suite is the first field and the name
// the second, and a record with more fields is refused. Blank records are
// skipped. Resolves to { header, rows: [{ line, suite, name }], refused:
// [{ line, suite, name, reason }] }.
function readTenantRows(source) {
  const records = parseDelimited(source).filter((r) => r.open || r.fields.some((f) => trim(f) !== ''));
  let suiteAt = 0;
  let nameAt = 1;
  let header = false;
  if (records.length > 0) {
    const heads = records[0].fields.map(headOf);
    if (heads.includes('suite') && heads.includes('name')) {
      header = true;
      suiteAt = heads.indexOf('suite');
      nameAt = heads.indexOf('name');
      records.shift();
    }
  }
  const rows = [];
  const refused = [];
  for (const r of records) {
    const suite = cellText(r.fields[suiteAt]);
    const name = cellText(r.fields[nameAt]);
    let reason = '';
    if (r.open) reason = kRefusals.openQuote;
    else if (!header && r.fields.slice(2).some((f) => trim(f) !== '')) reason = kRefusals.columns;
    else reason = rowProblem(suite, name);
    if (reason) refused.push({ line: r.line, suite, name, reason });
    else rows.push({ line: r.line, suite, name });
  }
  return { header, rows, refused };
}

// What importing `read` (from readTenantRows) into a draft holding
// `tenants` does, in `mode` 'replace' or 'append', as { mode, tenants,
// added, changed: [{ from, to }], removed, unchanged, refused }: `tenants`
// is the draft's new list. Replacing makes the draft the imported rows in
// their order: a row equal to a draft row in suite and name keeps it
// (unchanged); a row whose name equals a draft row's but for letter case or
// whose suite differs changes that row (keeping its id); the other rows are
// added, and the draft rows left over are removed. Appending adds the rows
// that the draft does not already hold after its own. Rows past 42 are
// refused. `makeId` gives the ids of added rows.
function planImport(tenants, read, mode, makeId = newId) {
  const current = (Array.isArray(tenants) ? tenants : [])
    .map((t) => ({ id: text(t.id), suite: trim(t.suite), name: trim(t.name) }));
  const plan = { mode, tenants: [], added: [], changed: [], removed: [], unchanged: 0, refused: [...read.refused] };
  const matched = new Array(current.length).fill(false);
  const find = (same) => {
    const at = current.findIndex((t, i) => !matched[i] && same(t));
    if (at >= 0) matched[at] = true;
    return at;
  };
  const exact = (row) => find((t) => t.suite === row.suite && t.name === row.name);
  const refuse = (row) => plan.refused.push({ ...row, reason: kRefusals.tooMany });
  const fresh = (row) => ({ id: makeId(), suite: row.suite, name: row.name });

  if (mode === 'append') {
    let room = kMaxTenants - current.length;
    const added = [];
    for (const row of read.rows) {
      if (exact(row) >= 0) plan.unchanged++;
      else if (room > 0) {
        room--;
        added.push(fresh(row));
      } else refuse(row);
    }
    plan.added = added;
    plan.tenants = [...current, ...added];
  } else {
    const rows = read.rows.slice(0, kMaxTenants);
    read.rows.slice(kMaxTenants).forEach(refuse);
    const result = rows.map((row) => {
      const at = exact(row);
      if (at < 0) return null;
      plan.unchanged++;
      return current[at];
    });
    rows.forEach((row, i) => {
      if (result[i]) return;
      const key = row.name.toUpperCase();
      const at = find((t) => t.name.toUpperCase() === key);
      if (at >= 0) {
        result[i] = { id: current[at].id, suite: row.suite, name: row.name };
        plan.changed.push({ from: current[at], to: result[i] });
      } else {
        result[i] = fresh(row);
        plan.added.push(result[i]);
      }
    });
    plan.removed = current.filter((t, i) => !matched[i]);
    plan.tenants = result;
  }
  plan.refused.sort((a, b) => a.line - b.line);
  return plan;
}

// One line that sums a plan up, for example "3 added · 1 changed · 2
// removed · 30 unchanged · 1 refused. The draft will hold 32 rows."
function importSummary(plan) {
  const parts = [`${plan.added.length} added`];
  if (plan.mode !== 'append') parts.push(`${plan.changed.length} changed`, `${plan.removed.length} removed`);
  parts.push(`${plan.unchanged} unchanged`, `${plan.refused.length} refused`);
  const rows = plan.tenants.length;
  return `${parts.join(' · ')}. The draft will hold ${rows} ${rows === 1 ? 'row' : 'rows'}.`;
}

// A field of the export: a leading =, +, -, @, tab or carriage return, also
// after apostrophes, gets an apostrophe before it (kFormulaStart); a field
// with a quote, comma, semicolon, tab or line break is quoted.
function csvField(value) {
  let s = text(value);
  if (kFormulaStart.test(s)) s = `'${s}`;
  return /[",;\t\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// The draft's rows as CSV: a byte-order mark (so that common spreadsheet
// programs read UTF-8), a header row, then suite and name per row, in the
// draft's order, each line ended by CRLF.
function tenantsCsv(tenants) {
  const lines = [['Suite', 'Tenant name'], ...(tenants || []).map((t) => [t.suite, t.name])];
  return `\uFEFF${lines.map((l) => l.map(csvField).join(',')).join('\r\n')}\r\n`;
}

// The export's file name for a building, for example
// "harbor-point-commons-tenants.csv".
function exportFileName(buildingName) {
  const stem = text(buildingName).normalize('NFKD').replace(/[\u0300-\u036f]/g, '').toLowerCase()
    .replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 60);
  return `${stem || 'building'}-tenants.csv`;
}

// ---- View ----

function importExportView(shell) {
  const kOpenGroup = 6;
  const $ = shell.$;
  const el = {
    importTenants: $('import-tenants'),
    exportTenants: $('export-tenants'),
    importDialog: $('import-dialog'),
    importText: $('import-text'),
    importFile: $('import-file'),
    importPreview: $('import-preview'),
    importApply: $('import-apply'),
  };
  const importModes = Array.from(document.querySelectorAll('input[name="import-mode"]'));
  const line = shell.line;
  return {
    wire(h) {
      el.importTenants.addEventListener('click', h.openImport);
      el.exportTenants.addEventListener('click', h.exportTenants);
      el.importText.addEventListener('input', h.importInput);
      for (const r of importModes) r.addEventListener('change', h.importInput);
      el.importFile.addEventListener('change', () => {
        const file = el.importFile.files && el.importFile.files[0];
        el.importFile.value = '';
        if (file) h.importFile(file);
      });
      el.importApply.addEventListener('click', h.applyImport);
      shell.dialog(el.importDialog, el.importTenants);
    },

    openImport() {
      el.importText.value = '';
      importModes.forEach((r) => { r.checked = r.value === 'replace'; });
      if (!el.importDialog.open) el.importDialog.showModal();
      el.importText.focus();
    },

    importSource: () => el.importText.value,
    importMode: () => (importModes.find((r) => r.checked) || importModes[0]).value,

    setImportSource(value) {
      el.importText.value = value;
    },

    closeImport() {
      el.importDialog.close();
    },

    // The preview of an import: `summary` and the rows by what happens to
    // them, or `note` alone before there is anything to import. Applying is
    // offered only when `canApply`.
    showImportPlan({ plan = null, summary = '', header = false, note = '', canApply = false }) {
      el.importApply.disabled = !canApply;
      if (!plan) {
        el.importPreview.replaceChildren(line('p', note));
        return;
      }
      const row = (t) => `${t.suite} · ${t.name}`;
      const groups = [
        ['Added', plan.added.map(row)],
        ['Changed', plan.changed.map((c) => `${row(c.from)} → ${row(c.to)}`)],
        ['Removed', plan.removed.map(row)],
        ['Refused', plan.refused.map((r) => `Line ${r.line}: ${r.suite || '(no suite)'} · ${r.name || '(no name)'}: `
          + r.reason)],
      ];
      const head = line('p', summary);
      head.className = 'import-summary';
      const parts = [head];
      if (header) {
        const skipped = line('p', 'The header row was recognized and is skipped.');
        skipped.className = 'quiet';
        parts.push(skipped);
      }
      // Each kind of change folds away when long; refusals always show.
      for (const [title, items] of groups) {
        if (items.length === 0) continue;
        const group = document.createElement('details');
        group.className = `import-group ${title.toLowerCase()}`;
        group.open = title === 'Refused' || items.length <= kOpenGroup;
        const list = document.createElement('ul');
        list.append(...items.map((item) => line('li', item)));
        group.append(line('summary', `${title} (${items.length})`), list);
        parts.push(group);
      }
      el.importPreview.replaceChildren(...parts);
    },

    // The bytes of a chosen file.
    readFile: async (file) => new Uint8Array(await file.arrayBuffer()),

    // Offers `content` to the browser as a download called `name`.
    download(name, content, type) {
      const url = URL.createObjectURL(new Blob([content], { type }));
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      link.hidden = true;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 0);
    },
  };
}

// ---- Handlers ----

function importExportFeature(app) {
  const { page, shell } = app;
  const view = importExportView(shell);
  const kImportMaxBytes = 1 << 20;
  let importRead = null; // the import dialog's rows (readTenantRows)

  function openImport() {
    if (!page.draft) return;
    importRead = null;
    view.openImport();
    showImportPlan();
  }

  function importInput() {
    const source = view.importSource();
    importRead = source.trim() === '' ? null : readTenantRows(source);
    showImportPlan();
  }

  function currentPlan() {
    return importRead ? planImport(page.draft.tenants, importRead, view.importMode()) : null;
  }

  function showImportPlan(note = 'Paste rows or choose a file to see what the import will do.') {
    const read = importRead;
    if (!read) {
      view.showImportPlan({ note });
      return;
    }
    if (read.rows.length === 0 && read.refused.length === 0) {
      view.showImportPlan({ note: 'No rows found.' });
      return;
    }
    const plan = currentPlan();
    const summary = read.rows.length > 0
      ? importSummary(plan)
      : `No row can be imported: ${plan.refused.length} refused.`;
    view.showImportPlan({ plan, summary, header: read.header, canApply: read.rows.length > 0 });
  }

  async function importFile(file) {
    if (file.size > kImportMaxBytes) {
      importRead = null;
      showImportPlan('This file is too large for a tenant list (more than 1 MB).');
      return;
    }
    try {
      view.setImportSource(decodeText(await view.readFile(file)));
      importInput();
    } catch (e) {
      importRead = null;
      showImportPlan(`The file could not be read: ${app.errorText(e)}`);
    }
  }

  // The import becomes an ordinary unsaved edit of the draft.
  function applyImport() {
    const plan = currentPlan();
    if (!plan || importRead.rows.length === 0) return;
    page.draft.tenants = plan.tenants;
    view.closeImport();
    app.renderRows();
    app.changed();
    shell.toast(`Tenant list imported: ${importSummary(plan)} Save or publish when ready.`);
  }

  function exportTenants() {
    if (!page.draft) return;
    view.download(exportFileName(app.building().name), tenantsCsv(page.draft.tenants), 'text/csv;charset=utf-8');
  }

  view.wire({ openImport, importInput, importFile, applyImport, exportTenants });
  return {};
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, {
    decodeText, guessDelimiter, parseDelimited, readTenantRows, planImport, importSummary, csvField, tenantsCsv,
    exportFileName,
  });
}

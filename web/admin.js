// Owner console: sign-in and first-owner setup, the tenant editor with its live
// preview and its spreadsheet import and export, saving and publishing, and the
// screens (with how far the latest publish has reached), history and settings
// tabs.
//
// Sections, as in display.js: the pure rules (no DOM, no HTTP, no timers), the
// view (the only code that touches the DOM), the service (the only code that
// calls HTTP), and the composition root at the end, which holds the page's
// state and wires the view's events to its handlers. Without a document (plain
// Node) the file only hands out the rules, as `module.exports`.
//
// Every text that comes from the server or the owner is set with textContent
// or as a field value, never parsed as markup. The page does one thing at a
// time: `action` refuses new work while `busy` is set, and the state refresh
// skips its turn.
'use strict';

(() => {
  // ---- Rules ------------------------------------------------------------

  const kMaxTenants = 42;
  const kSuiteMax = 12;
  const kNameMax = 80;
  const kOnlineMs = 7 * 60000;
  const kRendererMs = 8 * 60000;
  const kFastWindowMs = 6 * 60000;
  const kWatchLineMs = 15 * 60000;
  const kContrastFloor = 3;
  const kNamesShown = 5;
  const kSavedColor = '#6e915f';
  const kUnsavedColor = '#bf9653';

  const text = (value) => (value === undefined || value === null ? '' : String(value));

  // Trims the white space that the server's validation trims.
  const kSpace = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
  const kEdgeSpace = new RegExp(`^[${kSpace}]+|[${kSpace}]+$`, 'g');
  const trim = (value) => text(value).replace(kEdgeSpace, '');

  // Characters, counted as code points as the server counts them.
  const length = (value) => Array.from(text(value)).length;

  // Parses an RFC 3339 time (any number of fraction digits, any offset) to
  // milliseconds since 1970, or NaN. Handles years below 100, which Date.UTC
  // would map into the 1900s, so the zero time reads as year 1.
  function parseTime(value) {
    const m = /^(\d{4,})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:([Zz])|([+-])(\d\d):(\d\d))$/
      .exec(text(value));
    if (!m) return NaN;
    const d = new Date(0);
    d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    d.setUTCHours(Number(m[4]), Number(m[5]), Number(m[6]), m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0);
    let ms = d.getTime();
    if (!m[8]) {
      const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
      ms += m[9] === '+' ? -offset : offset;
    }
    return ms;
  }

  const yearOf = (ms) => (Number.isNaN(ms) ? 0 : new Date(ms).getUTCFullYear());
  const localTime = (ms) => (Number.isNaN(ms) ? '' : new Date(ms).toLocaleString());

  // A fresh random UUID in its 36-character text form.
  function newId() {
    if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // The building of `state` with the id `id`, or null.
  const buildingOf = (state, id) =>
    (state && Array.isArray(state.buildings) ? state.buildings : []).find((b) => b.id === id) || null;

  const publishedRevision = (b) => (b && b.published ? Number(b.published.revision) || 0 : 0);

  // The building's entry of the state's weather table, or undefined.
  function weatherOf(state, id) {
    const table = state && state.weather;
    return table && Object.prototype.hasOwnProperty.call(table, id) ? table[id] : undefined;
  }

  // The texts of the publish bar, the status chip and the tenant panel for a
  // draft that is `dirty` or not, of a building published at `revision`, with
  // `count` tenant rows.
  function draftStatus(dirty, revision, count) {
    return {
      status: dirty ? 'Unsaved changes' : 'All changes saved',
      dot: dirty ? kUnsavedColor : kSavedColor,
      detail: revision > 0
        ? `Published version ${revision}. Your draft is only visible here until you publish.`
        : 'Publish this directory to connect its first screen.',
      chip: revision > 0 ? `Published · v${revision}` : 'Not yet published',
      unpublished: revision === 0,
      count: String(count),
      capacity: `${count} of ${kMaxTenants} tenant rows`,
      empty: count === 0,
    };
  }

  // Dirty tracking: an edit makes the draft dirty; loading a building's draft
  // ('load') and a successful save ('save') make it clean.
  function dirtyAfter(dirty, event) {
    if (event === 'edit') return true;
    if (event === 'load' || event === 'save') return false;
    return dirty;
  }

  // What unsaved edits put before `what` ('switch', 'signOut', 'restore': a
  // question; 'addBuilding': a refusal), or '' when the draft is clean.
  const kDirtyGuards = {
    switch: 'Discard unsaved edits and switch buildings?',
    signOut: 'Sign out and discard unsaved edits?',
    restore: 'Replace your unsaved draft with this version?',
    addBuilding: 'Save the current draft before adding a building.',
  };
  const dirtyGuard = (dirty, what) => (dirty ? kDirtyGuards[what] || '' : '');

  // A settings field's raw value ('flag': checked; otherwise the text) as the
  // draft member takes it: numbers from text, with an empty field giving 0.
  function settingValue(kind, raw) {
    if (kind === 'flag') return !!raw;
    if (kind === 'number') return raw === '' ? 0 : Number(raw) || 0;
    return text(raw);
  }

  // ---- Rules: screens ----

  // The screens of a building that the console shows: not revoked, in order.
  const screensOf = (devices, buildingId) =>
    (Array.isArray(devices) ? devices : []).filter((d) => d && d.buildingId === buildingId && !d.revoked);

  // The chip, the flags and the detail lines of one screen at the time `now`,
  // for a building published at `published`.
  function deviceStatus(device, published, now) {
    const status = (device && device.status) || {};
    const lastSeen = parseTime(status.lastSeen);
    const connected = yearOf(lastSeen) > 2020;
    const online = connected && now - lastSeen < kOnlineMs;
    let chip;
    if (online) chip = 'Player connected';
    else if (connected) chip = 'No recent check-in';
    else if (now < parseTime(device && device.pairExpires)) chip = 'Waiting for pairing';
    else chip = 'Pairing code expired';
    if (!connected) return { chip, connected, online, rendering: false, details: [] };
    const rendererSeen = parseTime(status.rendererSeen);
    const rendering = online && yearOf(rendererSeen) > 2020 && now - rendererSeen < kRendererMs;
    return {
      chip,
      connected,
      online,
      rendering,
      details: [
        `Downloaded v${status.revision} · Published v${published}`,
        rendering ? `Renderer active · v${status.renderedRevision}` : 'No recent renderer heartbeat',
        `Last check-in: ${localTime(lastSeen)}`,
      ],
    };
  }

  // How far revision `published` has reached `screens` at `now`. A screen
  // shows it when it is online, its renderer is active and the revision its
  // page last rendered is `published`; an online screen with an active
  // renderer that does not show it yet will report at its next check-in
  // (`pending`). The others are named: not seen for 7 minutes (`unseen`),
  // online without a renderer heartbeat (`silent`), never paired (`unpaired`).
  function reachOf(screens, published, now) {
    const reach = {
      revision: published, total: screens.length, showing: 0, pending: 0, unseen: [], silent: [], unpaired: [],
    };
    for (const device of screens) {
      const s = deviceStatus(device, published, now);
      const name = text(device.name);
      if (!s.connected) reach.unpaired.push(name);
      else if (!s.online) reach.unseen.push(name);
      else if (!s.rendering) reach.silent.push(name);
      else if (Number(device.status.renderedRevision) === published) reach.showing++;
      else reach.pending++;
    }
    reach.complete = reach.total > 0 && reach.showing === reach.total;
    return reach;
  }

  function nameList(names) {
    const shown = names.slice(0, kNamesShown).join(', ');
    return names.length > kNamesShown ? `${shown} and ${names.length - kNamesShown} more` : shown;
  }

  // The line that tells how far a publish has reached, for example "3 of 5
  // screens show revision 12 · 2 will check in within 5 minutes"; '' when the
  // building is unpublished or has no screens.
  function reachText(reach) {
    if (!reach || reach.revision <= 0 || reach.total === 0) return '';
    const n = reach.total;
    const parts = [`${reach.showing} of ${n} ${n === 1 ? 'screen shows' : 'screens show'} revision ${reach.revision}`];
    if (reach.complete) parts.push('every screen is up to date');
    if (reach.pending > 0) parts.push(`${reach.pending} will check in within 5 minutes`);
    if (reach.unseen.length > 0) parts.push(`not seen recently: ${nameList(reach.unseen)}`);
    if (reach.silent.length > 0) parts.push(`no recent renderer heartbeat: ${nameList(reach.silent)}`);
    if (reach.unpaired.length > 0) parts.push(`not paired yet: ${nameList(reach.unpaired)}`);
    return parts.join(' · ');
  }

  // A watch on the publish of `revision` at `now`: for 6 minutes the state
  // is refreshed every 15 seconds instead of every 60, and for 15 minutes
  // (a player checks in every 5 minutes, and reports what its page rendered
  // with the check-in after it) the publish bar tells how far it reached.
  const watchPublish = (buildingId, revision, now) =>
    ({ buildingId, revision, fastUntil: now + kFastWindowMs, lineUntil: now + kWatchLineMs });

  // Whether the watched publish still calls for the faster refresh at `now`:
  // within its window, while some screen that has ever checked in does not
  // show the revision. Every refresh fetches the whole state, which can be
  // megabytes, so it stops as soon as there is nothing left to learn.
  function fastRefresh(watch, reach, now) {
    if (!watch || !reach || now >= watch.fastUntil || reach.complete) return false;
    return reach.total - reach.unpaired.length > 0;
  }

  // Whether the publish bar tells how far the watched publish reached, with
  // building `buildingId` on show at `now`.
  const watchLine = (watch, buildingId, now) => !!watch && watch.buildingId === buildingId && now < watch.lineUntil;

  // ---- Rules: colours ----

  // The WCAG 2 relative luminance of a "#rrggbb" colour, or NaN.
  function luminance(color) {
    const m = /^#([0-9a-fA-F]{6})$/.exec(text(color));
    if (!m) return NaN;
    const n = parseInt(m[1], 16);
    const channel = (v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel((n >> 16) & 255) + 0.7152 * channel((n >> 8) & 255) + 0.0722 * channel(n & 255);
  }

  // The WCAG 2 contrast ratio of two "#rrggbb" colours (1 to 21), or NaN.
  function contrastRatio(a, b) {
    const la = luminance(a);
    const lb = luminance(b);
    if (Number.isNaN(la) || Number.isNaN(lb)) return NaN;
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  // The ratio as "4.3:1"; a ratio just below the floor is never rounded up
  // to it.
  function formatRatio(ratio) {
    const rounded = Math.round(ratio * 10) / 10;
    if (ratio < kContrastFloor && rounded >= kContrastFloor) return `${(Math.floor(ratio * 100) / 100).toFixed(2)}:1`;
    return `${rounded.toFixed(1)}:1`;
  }

  // The contrast of a directory's text on its background: `low` when below
  // 3:1, the threshold for large text, which all lobby text is. `text` is the
  // line beside the colour pickers, `warning` the warning of the publish
  // flow ('' unless low). Unreadable colours give empty texts.
  function contrastOf(directory) {
    const ratio = contrastRatio(directory && directory.foreground, directory && directory.background);
    if (Number.isNaN(ratio)) return { ratio, low: false, text: '', warning: '' };
    const shown = formatRatio(ratio);
    const low = ratio < kContrastFloor;
    const warning = low ? `Text contrast ${shown} is below 3:1: the lobby text will be hard to read.` : '';
    return {
      ratio,
      low,
      warning,
      text: low
        ? `${warning} Choose colors further apart.`
        : `Text contrast ${shown}. Lobby text is large and needs at least 3:1.`,
    };
  }

  // ---- Rules: tenant lists in and out ----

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

  // The delimiter of a pasted block or a file, from its first line: a tab
  // (what a spreadsheet copy gives), else a semicolon where it outnumbers
  // commas, else a comma.
  function guessDelimiter(source) {
    const first = text(source).split(/\r\n|\r|\n/, 1)[0];
    if (first.includes('\t')) return '\t';
    const count = (c) => first.split(c).length - 1;
    return count(';') > count(',') ? ';' : ',';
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

  // A field as a tenant text: line breaks and tabs inside it become spaces,
  // the ends are trimmed, and the apostrophe that an export puts before a
  // leading =, +, - or @ is taken off again.
  function cellText(field) {
    const value = trim(text(field).replace(/[\r\n\t\u2028\u2029\u0085]+/g, ' '));
    return /^'[=+\-@]/.test(value) ? value.slice(1) : value;
  }

  // Why a row with this suite and name cannot become a tenant row, or ''.
  function rowProblem(suite, name) {
    if (/[\u0000-\u001f\u007f-\u009f\ufffd]/.test(suite + name)) return kRefusals.notText;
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

  // A field of the export: a leading =, +, -, @, tab or carriage return gets
  // an apostrophe before it, so that no spreadsheet takes a tenant name for a
  // formula; a field with a quote, comma, semicolon, tab or line break is quoted.
  function csvField(value) {
    let s = text(value);
    if (/^[=+\-@\t\r]/.test(s)) s = `'${s}`;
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

  const rules = Object.freeze({
    kMaxTenants, parseTime, yearOf, localTime, newId, buildingOf, publishedRevision, weatherOf,
    draftStatus, dirtyAfter, dirtyGuard, settingValue, screensOf, deviceStatus, reachOf, reachText,
    watchPublish, fastRefresh, watchLine, luminance, contrastRatio, formatRatio, contrastOf, decodeText,
    guessDelimiter, parseDelimited, readTenantRows, planImport, importSummary, csvField, tenantsCsv,
    exportFileName,
  });

  // ---- View -------------------------------------------------------------

  // Builds the view over the page's document: the only code that touches the
  // DOM. `wire(handlers)` connects the page's events to the composition
  // root's handlers.
  function createView() {
    const kToastMs = 6500;
    const kPreviewUrl = '/display.html?preview=1';
    const kOpenGroup = 6;
    const $ = (id) => document.getElementById(id);
    const el = {
      toast: $('toast'),
      auth: $('auth'),
      authForm: $('auth-form'),
      authTitle: $('auth-title'),
      authCopy: $('auth-copy'),
      setupKeyLabel: $('setup-key-label'),
      setupKey: $('setup-key'),
      username: $('username'),
      password: $('password'),
      authError: $('auth-error'),
      authSubmit: $('auth-submit'),
      setupNote: $('setup-note'),
      app: $('app'),
      buildingSelect: $('building-select'),
      addBuilding: $('add-building'),
      screenCount: $('screen-count'),
      logout: $('logout'),
      buildingName: $('building-name'),
      publishedStatus: $('published-status'),
      tenantCount: $('tenant-count'),
      importTenants: $('import-tenants'),
      exportTenants: $('export-tenants'),
      addTenant: $('add-tenant'),
      tenantRows: $('tenant-rows'),
      emptyTenants: $('empty-tenants'),
      capacity: $('capacity'),
      expandPreview: $('expand-preview'),
      preview: $('preview'),
      fitError: $('fit-error'),
      addScreen: $('add-screen'),
      screensReach: $('screens-reach'),
      devices: $('devices'),
      historyList: $('history-list'),
      contrast: $('contrast'),
      draftDot: $('draft-dot'),
      draftStatus: $('draft-status'),
      draftDetail: $('draft-detail'),
      contrastWarning: $('contrast-warning'),
      publishReach: $('publish-reach'),
      save: $('save'),
      publish: $('publish'),
      pairDialog: $('pair-dialog'),
      pairCode: $('pair-code'),
      pairServer: $('pair-server'),
      copyPair: $('copy-pair'),
      previewDialog: $('preview-dialog'),
      largePreview: $('large-preview'),
      importDialog: $('import-dialog'),
      importText: $('import-text'),
      importFile: $('import-file'),
      importPreview: $('import-preview'),
      importApply: $('import-apply'),
    };
    const tabButtons = Array.from(document.querySelectorAll('.tab[data-tab]'));
    const importModes = Array.from(document.querySelectorAll('input[name="import-mode"]'));
    // The settings fields and the draft member each one edits.
    const settings = [
      { field: $('setting-title'), member: 'title', kind: 'text' },
      { field: $('setting-timezone'), member: 'timezone', kind: 'text' },
      { field: $('setting-background'), member: 'background', kind: 'text' },
      { field: $('setting-foreground'), member: 'foreground', kind: 'text' },
      { field: $('setting-weatherEnabled'), member: 'weatherEnabled', kind: 'flag' },
      { field: $('setting-weatherLabel'), member: 'weatherLabel', kind: 'text' },
      { field: $('setting-latitude'), member: 'latitude', kind: 'number' },
      { field: $('setting-longitude'), member: 'longitude', kind: 'number' },
    ];
    let toastTimer = 0;
    let busy = false;

    function line(tag, value) {
      const node = document.createElement(tag);
      node.textContent = value;
      return node;
    }

    // Controls made while an action runs start disabled like the rest.
    function ready(control) {
      control.disabled = busy;
      return control;
    }

    function button(label, cls, onClick) {
      const b = ready(document.createElement('button'));
      b.type = 'button';
      b.className = cls;
      b.textContent = label;
      b.addEventListener('click', onClick);
      return b;
    }

    const shown = (node) => node.getClientRects().length > 0;

    return {
      wire(h) {
        el.authForm.addEventListener('submit', (event) => {
          event.preventDefault();
          h.submitAuth();
        });
        el.buildingSelect.addEventListener('change', () => h.switchBuilding(el.buildingSelect.value));
        el.addBuilding.addEventListener('click', h.addBuilding);
        for (const b of tabButtons) b.addEventListener('click', () => h.setTab(b.dataset.tab));
        el.addTenant.addEventListener('click', h.addTenant);
        el.importTenants.addEventListener('click', h.openImport);
        el.exportTenants.addEventListener('click', h.exportTenants);
        el.expandPreview.addEventListener('click', h.openLargePreview);
        el.save.addEventListener('click', h.save);
        el.publish.addEventListener('click', h.publish);
        el.logout.addEventListener('click', h.signOut);
        el.addScreen.addEventListener('click', h.connectScreen);
        el.copyPair.addEventListener('click', h.copyPairCode);
        for (const { field, member, kind } of settings) {
          const raw = () => (kind === 'flag' ? field.checked : field.value);
          field.addEventListener('input', () => h.settingInput(member, kind, raw()));
        }
        el.importText.addEventListener('input', h.importInput);
        for (const r of importModes) r.addEventListener('change', h.importInput);
        el.importFile.addEventListener('change', () => {
          const file = el.importFile.files && el.importFile.files[0];
          el.importFile.value = '';
          if (file) h.importFile(file);
        });
        el.importApply.addEventListener('click', h.applyImport);
        for (const dialog of [el.pairDialog, el.previewDialog, el.importDialog]) {
          for (const close of dialog.querySelectorAll('[data-close]')) {
            close.addEventListener('click', () => dialog.close());
          }
        }
        // A closed dialog hands the focus back to the button that opened it
        // (which may have been disabled, and so unfocused, while it opened).
        const openers = [[el.pairDialog, el.addScreen], [el.previewDialog, el.expandPreview],
          [el.importDialog, el.importTenants]];
        for (const [dialog, opener] of openers) {
          dialog.addEventListener('close', () => {
            if (!opener.disabled && shown(opener)) opener.focus();
          });
        }
        el.previewDialog.addEventListener('close', () => { el.largePreview.src = 'about:blank'; });
        window.addEventListener('message', (event) => h.frameMessage(event));
        // The focus inside a preview frame leaves the frame element without
        // :focus in this document, so the frame's ring follows the window's
        // focus: the page loses it to the frame, and gets it back from it.
        const ringFrames = () => {
          for (const frame of [el.preview, el.largePreview]) {
            frame.classList.toggle('frame-focus', document.activeElement === frame);
          }
        };
        window.addEventListener('blur', ringFrames);
        window.addEventListener('focus', ringFrames);
        window.addEventListener('beforeunload', (event) => {
          if (!h.leaving()) return;
          event.preventDefault();
          event.returnValue = '';
        });
      },

      toast(message) {
        el.toast.textContent = message;
        el.toast.hidden = false;
        clearTimeout(toastTimer);
        toastTimer = setTimeout(() => { el.toast.hidden = true; }, kToastMs);
      },

      ask: (question) => window.confirm(question),
      askText: (question, value) => window.prompt(question, value),
      reloadPage: () => location.reload(),
      pageHidden: () => document.visibilityState === 'hidden',
      appHidden: () => el.app.hidden,
      nextFrame: () => new Promise((resolve) => requestAnimationFrame(() => resolve())),

      // Disables or re-enables every control of the editor region.
      setBusy(value) {
        busy = value;
        for (const control of el.app.querySelectorAll('button, input, select')) {
          control.disabled = value;
        }
      },

      // The control that has the focus, to hand back to `restoreFocus`.
      focused: () => document.activeElement,

      // Gives the focus back to `origin` when an action has left it nowhere
      // (disabling the focused control drops it to the page body); when
      // `origin` is gone or hidden, to the active tab's button.
      restoreFocus(origin) {
        const active = document.activeElement;
        if (active && active !== document.body) return;
        const tab = tabButtons.find((b) => b.classList.contains('active'));
        const target = [origin, tab].find((c) => c && c.isConnected && !c.disabled && shown(c));
        if (target) target.focus();
      },

      // ---- Sign-in ----

      showSession(signedIn) {
        el.auth.hidden = signedIn;
        el.app.hidden = !signedIn;
      },

      showAuthError(message) {
        el.app.hidden = true;
        el.auth.hidden = false;
        el.authError.textContent = message;
      },

      prepareAuthForm(setup) {
        el.authTitle.textContent = setup ? 'Make it yours.' : 'Welcome back.';
        el.authCopy.textContent = setup
          ? 'Create the owner account for your directory.'
          : 'Keep your building directory up to date.';
        el.setupKeyLabel.hidden = !setup;
        el.setupNote.hidden = !setup;
        el.setupKey.required = setup;
        el.authSubmit.textContent = setup ? 'Create owner account' : 'Sign in';
        el.password.autocomplete = setup ? 'new-password' : 'current-password';
        el.password.minLength = setup ? 14 : 1;
      },

      authValues: () => ({ username: el.username.value, password: el.password.value, key: el.setupKey.value }),

      authPending(pending, message = '') {
        if (pending) el.authError.textContent = '';
        else if (message) el.authError.textContent = message;
        const origin = document.activeElement;
        el.authSubmit.disabled = pending;
        if (!pending && (!origin || origin === document.body)) el.authSubmit.focus();
      },

      clearAuthSecrets() {
        el.password.value = '';
        el.setupKey.value = '';
      },

      // ---- Buildings and tabs ----

      showBuildings(buildings) {
        el.buildingSelect.replaceChildren(...buildings.map((b) => {
          const option = document.createElement('option');
          option.value = b.id;
          option.textContent = b.name;
          return option;
        }));
      },

      showBuilding(id, name) {
        el.buildingSelect.value = id;
        el.buildingName.textContent = name;
      },

      showTab(tab) {
        for (const name of ['directory', 'screens', 'history', 'settings']) {
          $(`${name}-tab`).hidden = name !== tab;
        }
        for (const b of tabButtons) {
          const active = b.dataset.tab === tab;
          b.classList.toggle('active', active);
          if (active) b.setAttribute('aria-current', 'page');
          else b.removeAttribute('aria-current');
        }
      },

      // ---- Draft status ----

      showDraftStatus(s, contrast) {
        el.draftStatus.textContent = s.status;
        el.draftDot.style.backgroundColor = s.dot;
        el.draftDetail.textContent = s.detail;
        el.publishedStatus.textContent = s.chip;
        el.publishedStatus.classList.toggle('unpublished', s.unpublished);
        el.tenantCount.textContent = s.count;
        el.capacity.textContent = s.capacity;
        el.emptyTenants.hidden = !s.empty;
        el.contrast.textContent = contrast.text;
        el.contrast.classList.toggle('low', contrast.low);
        el.contrastWarning.textContent = contrast.warning;
        el.contrastWarning.hidden = !contrast.low;
      },

      // ---- Tenant table ----

      // One row per tenant, each with its suite and name fields and its
      // remove button; `on.suite`, `on.name` and `on.remove` get the tenant.
      showRows(tenants, on) {
        el.tenantRows.replaceChildren(...tenants.map((tenant) => {
          const row = document.createElement('tr');
          const suite = textInput(tenant.suite, 12, 'suite');
          const name = textInput(tenant.name, 80, 'name');
          const remove = button('×', 'remove', () => on.remove(tenant));
          const label = () => {
            const who = tenant.name || 'new tenant';
            suite.setAttribute('aria-label', `Suite for ${who}`);
            name.setAttribute('aria-label', `Tenant name for ${who}`);
            const removeLabel = `Remove ${tenant.name || 'tenant'}`;
            remove.title = removeLabel;
            remove.setAttribute('aria-label', removeLabel);
          };
          label();
          suite.addEventListener('input', () => on.suite(tenant, suite.value));
          name.addEventListener('input', () => {
            on.name(tenant, name.value);
            label();
          });
          for (const [control, cls] of [[suite, 'cell-suite'], [name, 'cell-name'], [remove, 'cell-remove']]) {
            const cell = document.createElement('td');
            cell.className = cls;
            cell.append(control);
            row.append(cell);
          }
          return row;
        }));
      },

      // Focuses the suite field of row `index` ('suite'), or its remove
      // button ('remove'); without that row, the "+ Add tenant" button.
      focusRow(index, part) {
        const row = el.tenantRows.children[index];
        const target = row ? row.querySelector(part === 'remove' ? 'button' : 'input') : el.addTenant;
        if (target) target.focus();
      },

      // ---- Preview ----

      // Posts `message` to the preview frame, and to the enlarged one while
      // its dialog is open.
      postPreview(message) {
        for (const frame of el.previewDialog.open ? [el.preview, el.largePreview] : [el.preview]) {
          const target = frame.contentWindow;
          if (target) target.postMessage(message, location.origin);
        }
      },

      // Whether a message event comes from one of the preview frames on the
      // page's own origin.
      fromPreview(event) {
        if (event.origin !== location.origin) return false;
        const source = event.source;
        return !!source && (source === el.preview.contentWindow || source === el.largePreview.contentWindow);
      },

      showFit(problems) {
        el.fitError.textContent = problems;
        el.fitError.hidden = problems === '';
      },

      // The preview frame's DirectoryDisplay, or null while it is loading.
      previewDisplay() {
        try {
          const display = el.preview.contentWindow && el.preview.contentWindow.DirectoryDisplay;
          return display && typeof display.inspect === 'function' ? display : null;
        } catch {
          return null;
        }
      },

      openLargePreview() {
        el.largePreview.src = kPreviewUrl;
        if (!el.previewDialog.open) el.previewDialog.showModal();
      },

      // ---- Screens ----

      // The screen count, the cards (or the empty panel) and the two reach
      // lines: on the Screens tab and, while a publish is watched, in the
      // publish bar.
      showDevices(cards, on, reach) {
        el.screenCount.textContent = String(cards.length);
        el.screensReach.textContent = reach.screens;
        el.screensReach.hidden = reach.screens === '';
        if (el.publishReach.textContent !== reach.bar) el.publishReach.textContent = reach.bar;
        if (cards.length === 0) {
          const panel = document.createElement('div');
          panel.className = 'panel empty-devices';
          panel.append(line('strong', 'Your first screen starts here.'),
            line('p', 'Connect the Windows player when you’re ready to test.'));
          el.devices.replaceChildren(panel);
          return;
        }
        const active = document.activeElement;
        const card = active && active.closest ? active.closest('.device-card') : null;
        const focusedCard = Array.from(el.devices.children).indexOf(card);
        el.devices.replaceChildren(...cards.map(({ device, chip, online, details }) => {
          const card = document.createElement('article');
          card.className = 'panel device-card';
          const head = document.createElement('div');
          head.className = 'device-head';
          const icon = line('span', '▣');
          icon.className = 'device-icon';
          icon.setAttribute('aria-hidden', 'true');
          const badge = line('span', chip);
          badge.className = `chip ${online ? 'online' : 'offline'}`;
          head.append(icon, line('h3', device.name), badge);
          card.append(head);
          details.forEach((detail, i) => {
            const p = line('p', detail);
            p.className = i === 2 ? 'detail quiet' : 'detail';
            card.append(p);
          });
          card.append(button('Disconnect screen', 'text-button danger', () => on.disconnect(device)));
          return card;
        }));
        // A refresh that redraws the cards keeps a keyboard user's place.
        const again = el.devices.children[focusedCard];
        if (focusedCard >= 0 && again) again.querySelector('button').focus();
      },

      showPairing(code, server) {
        el.pairCode.textContent = code;
        el.pairServer.textContent = server;
        if (!el.pairDialog.open) el.pairDialog.showModal();
      },

      pairCode: () => el.pairCode.textContent,
      copyText: (value) => navigator.clipboard.writeText(value),

      // ---- History ----

      showHistory(snapshots, published, onRestore) {
        if (snapshots.length === 0) {
          const empty = line('p', 'No published versions yet.');
          empty.className = 'empty';
          el.historyList.replaceChildren(empty);
          return;
        }
        el.historyList.replaceChildren(...snapshots.map((snapshot) => {
          const row = document.createElement('div');
          row.className = 'history-row';
          const texts = document.createElement('div');
          const current = snapshot.revision === published ? ' · Current' : '';
          const title = line('strong', `Version ${snapshot.revision}${current}`);
          const tenants = snapshot.directory && Array.isArray(snapshot.directory.tenants)
            ? snapshot.directory.tenants.length : 0;
          const when = line('p', `${localTime(parseTime(snapshot.publishedAt))} · ${tenants} tenants`);
          when.className = 'quiet';
          texts.append(title, when);
          row.append(texts, button('Restore to draft', 'secondary', () => onRestore(snapshot.revision)));
          return row;
        }));
      },

      // ---- Settings ----

      fillSettings(draft) {
        for (const { field, member, kind } of settings) {
          const value = draft[member];
          if (kind === 'flag') field.checked = !!value;
          else field.value = value == null ? '' : String(value);
        }
      },

      // ---- Import and export ----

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

    function textInput(value, maxLength, cls) {
      const input = ready(document.createElement('input'));
      input.type = 'text';
      input.maxLength = maxLength;
      input.className = cls;
      input.value = value == null ? '' : String(value);
      return input;
    }
  }

  // ---- Service ----------------------------------------------------------

  // The server's JSON API on the page's own origin. `call` makes every
  // request: "/api" + path, a GET without a body, else a JSON POST carrying
  // the CSRF token. It resolves to the parsed reply, and rejects with the
  // server's `error` text on a failure status (after `onExpired` on a 401
  // other than a failed sign-in), or with the parse error when the reply is
  // not JSON.
  function createService(onExpired) {
    const kRequestFailed = 'The request could not be completed.';
    let csrf = '';
    async function call(path, body) {
      const init = body === undefined ? {} : {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
        body: JSON.stringify(body),
      };
      const res = await fetch('/api' + path, init);
      const reply = await res.json();
      if (!res.ok) {
        if (res.status === 401 && path !== '/login') onExpired();
        const message = reply && typeof reply.error === 'string' && reply.error ? reply.error : '';
        throw new Error(message || kRequestFailed);
      }
      return reply;
    }
    const building = (id, verb) => `/buildings/${encodeURIComponent(id)}/${verb}`;
    return {
      kRequestFailed,
      setCsrf: (token) => { csrf = token || ''; },
      session: () => call('/session'),
      signIn: (setup, body) => call(setup ? '/setup' : '/login', body),
      signOut: () => call('/logout', {}),
      state: () => call('/state'),
      addBuilding: (name) => call('/buildings', { name }),
      save: (id, version, directory) => call(building(id, 'save'), { version, directory }),
      publish: (id, version) => call(building(id, 'publish'), { version }),
      restore: (id, revision, version) => call(building(id, 'restore'), { revision, version }),
      addScreen: (buildingId, name) => call('/devices', { buildingId, name }),
      revokeScreen: (id) => call(`/devices/${encodeURIComponent(id)}/revoke`, {}),
    };
  }

  // ---- Composition root -------------------------------------------------

  function start() {
    const kRefreshMs = 60000;
    const kFastRefreshMs = 15000;
    const kImportMaxBytes = 1 << 20;
    const kSessionExpired =
      'Your session expired. Reload and sign in again; copy any unsaved changes first.';
    const kPublished = 'Published. Screens will update at their next check-in (within five minutes).';

    // The page's state.
    const page = {
      csrf: '',
      state: null,       // last GET /api/state reply
      selected: '',      // id of the building on show
      draft: null,       // deep copy of that building's draft, edited in place
      dirty: false,
      busy: false,
      setup: false,
      activeTab: 'directory',
      watch: null,       // the publish whose reach is being watched (rules.watchPublish)
      refreshing: false, // a state refresh is in flight
      fastTimer: 0,
      importRead: null,  // the import dialog's rows (rules.readTenantRows)
    };

    const view = createView();
    const service = createService(() => view.toast(kSessionExpired));
    const errorText = (e) => (e && e.message) || service.kRequestFailed;
    const building = () => buildingOf(page.state, page.selected);

    // Runs work unless another action is running; a failure becomes a toast.
    // The control that started it gets the focus back.
    async function action(work) {
      if (page.busy) return;
      const origin = view.focused();
      setBusy(true);
      try {
        await work();
      } catch (e) {
        view.toast(errorText(e));
      } finally {
        setBusy(false);
        view.restoreFocus(origin);
      }
    }

    function setBusy(value) {
      page.busy = value;
      view.setBusy(value);
    }

    // ---- Start, sign-in and setup ----

    async function init() {
      try {
        const session = await service.session();
        page.setup = !!session.setupRequired;
        view.showSession(!!session.signedIn);
        if (session.signedIn) {
          page.csrf = session.csrf || '';
          service.setCsrf(page.csrf);
          await reload();
          return;
        }
        view.prepareAuthForm(page.setup);
      } catch (e) {
        view.showAuthError(errorText(e));
      }
    }

    async function submitAuth() {
      view.authPending(true);
      let failure = '';
      try {
        const { username, password, key } = view.authValues();
        const body = { username: username.trim(), password };
        if (page.setup) body.key = key.trim();
        await service.signIn(page.setup, body);
        view.clearAuthSecrets();
        await init();
      } catch (e) {
        failure = errorText(e);
      } finally {
        view.authPending(false, failure);
      }
    }

    // ---- Buildings ----

    async function reload(id = page.selected) {
      page.state = await service.state();
      const buildings = Array.isArray(page.state.buildings) ? page.state.buildings : [];
      view.showBuildings(buildings);
      const chosen = buildings.find((b) => b.id === id) || buildings[0];
      if (chosen) selectBuilding(chosen.id);
    }

    function selectBuilding(id) {
      page.selected = id;
      const b = building();
      page.draft = structuredClone(b.draft || {});
      if (!Array.isArray(page.draft.tenants)) page.draft.tenants = [];
      page.dirty = dirtyAfter(page.dirty, 'load');
      view.showBuilding(id, b.name);
      renderRows();
      view.fillSettings(page.draft);
      renderDevices();
      renderHistory();
      sendPreview();
    }

    function switchBuilding(id) {
      if (id === page.selected) return;
      const question = dirtyGuard(page.dirty, 'switch');
      if (question && !view.ask(question)) {
        view.showBuilding(page.selected, building().name);
        return;
      }
      selectBuilding(id);
    }

    function addBuilding() {
      const refusal = dirtyGuard(page.dirty, 'addBuilding');
      if (refusal) {
        view.toast(refusal);
        return;
      }
      const name = (view.askText('Name of the new building:') || '').trim();
      if (!name) return;
      action(async () => {
        const reply = await service.addBuilding(name);
        await reload(reply.id);
        setTab('directory');
      });
    }

    function setTab(tab) {
      page.activeTab = tab;
      view.showTab(tab);
      sendPreview();
    }

    // ---- Draft status and dirty tracking ----

    function changed() {
      page.dirty = dirtyAfter(page.dirty, 'edit');
      updateDraftStatus();
      sendPreview();
    }

    function updateDraftStatus() {
      const b = building();
      if (!b || !page.draft) return;
      view.showDraftStatus(draftStatus(page.dirty, publishedRevision(b), page.draft.tenants.length),
        contrastOf(page.draft));
    }

    // ---- Tenant table ----

    const rowHandlers = {
      suite(tenant, value) {
        tenant.suite = value;
        changed();
      },
      name(tenant, value) {
        tenant.name = value;
        changed();
      },
      remove(tenant) {
        const index = page.draft.tenants.indexOf(tenant);
        if (index < 0) return;
        page.draft.tenants.splice(index, 1);
        renderRows();
        changed();
        view.focusRow(Math.min(index, page.draft.tenants.length - 1), 'remove');
        view.toast('Tenant removed from the draft. Publish when ready.');
      },
    };

    function renderRows() {
      view.showRows(page.draft.tenants, rowHandlers);
      updateDraftStatus();
    }

    function addTenant() {
      if (!page.draft) return;
      if (page.draft.tenants.length >= kMaxTenants) {
        view.toast('This portrait layout supports up to 42 tenants.');
        return;
      }
      page.draft.tenants.push({ id: newId(), suite: '', name: '' });
      renderRows();
      changed();
      view.focusRow(page.draft.tenants.length - 1, 'suite');
    }

    // ---- Import and export ----

    function openImport() {
      if (!page.draft) return;
      page.importRead = null;
      view.openImport();
      showImportPlan();
    }

    function importInput() {
      const source = view.importSource();
      page.importRead = source.trim() === '' ? null : readTenantRows(source);
      showImportPlan();
    }

    function currentPlan() {
      return page.importRead ? planImport(page.draft.tenants, page.importRead, view.importMode()) : null;
    }

    function showImportPlan(note = 'Paste rows or choose a file to see what the import will do.') {
      const read = page.importRead;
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
        page.importRead = null;
        showImportPlan('This file is too large for a tenant list (more than 1 MB).');
        return;
      }
      try {
        view.setImportSource(decodeText(await view.readFile(file)));
        importInput();
      } catch (e) {
        page.importRead = null;
        showImportPlan(`The file could not be read: ${errorText(e)}`);
      }
    }

    // The import becomes an ordinary unsaved edit of the draft.
    function applyImport() {
      const plan = currentPlan();
      if (!plan || page.importRead.rows.length === 0) return;
      page.draft.tenants = plan.tenants;
      view.closeImport();
      renderRows();
      changed();
      view.toast(`Tenant list imported: ${importSummary(plan)} Save or publish when ready.`);
    }

    function exportTenants() {
      if (!page.draft) return;
      view.download(exportFileName(building().name), tenantsCsv(page.draft.tenants), 'text/csv;charset=utf-8');
    }

    // ---- Preview ----

    function previewMessage() {
      const message = { type: 'directory-preview', directory: page.draft, revision: publishedRevision(building()) };
      const weather = weatherOf(page.state, page.selected);
      if (weather !== undefined && weather !== null) message.weather = weather;
      return message;
    }

    function sendPreview() {
      if (!page.draft || !building()) return;
      view.postPreview(previewMessage());
    }

    function frameMessage(event) {
      if (!view.fromPreview(event)) return;
      const data = event.data;
      if (!data || typeof data !== 'object') return;
      if (data.type === 'directory-ready') {
        sendPreview();
      } else if (data.type === 'directory-fit') {
        view.showFit(Array.isArray(data.problems) ? data.problems.map(String).join(' ') : '');
      }
    }

    // ---- Save, publish, sign out ----

    async function saveDraft() {
      if (!page.dirty) return;
      const b = building();
      const reply = await service.save(page.selected, b.draftVersion, page.draft);
      b.draftVersion = reply.version;
      b.draft = structuredClone(page.draft);
      page.dirty = dirtyAfter(page.dirty, 'save');
      updateDraftStatus();
    }

    async function publishDraft() {
      setTab('directory');
      await view.nextFrame();
      const display = view.previewDisplay();
      if (!display) throw new Error('The preview is still loading. Try again in a moment.');
      const b = building();
      const problems = display.inspect(structuredClone(page.draft), weatherOf(page.state, page.selected) || null,
        publishedRevision(b));
      if (problems && problems.length > 0) throw new Error(String(problems[0]));
      await saveDraft();
      const snapshot = await service.publish(page.selected, building().draftVersion);
      page.watch = watchPublish(page.selected, Number(snapshot && snapshot.revision) || 0, Date.now());
      await reload();
      const { warning } = contrastOf(page.draft);
      view.toast(warning ? `${kPublished} ${warning}` : kPublished);
      watchReach();
    }

    function signOut() {
      const question = dirtyGuard(page.dirty, 'signOut');
      if (question && !view.ask(question)) return;
      action(async () => {
        await service.signOut();
        page.dirty = false;
        view.reloadPage();
      });
    }

    // ---- State refresh ----

    // Every 60 s, and every 15 s while a publish is watched: takes only the
    // devices and the weather of a fresh state. Never two at once.
    async function refresh() {
      if (!page.state || view.appHidden() || page.busy || page.refreshing) return;
      page.refreshing = true;
      try {
        const reply = await service.state();
        page.state.devices = reply.devices;
        page.state.weather = reply.weather;
        renderDevices();
        sendPreview();
      } catch {
        // Kept quiet so that edits survive a lost connection; a 401 has already
        // shown the session toast.
      } finally {
        page.refreshing = false;
      }
    }

    // Starts the 15-second refresh for the watched publish unless it has
    // nothing to learn; it stops itself when that changes.
    function watchReach() {
      const watched = () => page.watch && fastRefresh(page.watch, reachOf(
        screensOf(page.state && page.state.devices, page.watch.buildingId),
        page.watch.revision, Date.now()), Date.now());
      if (page.fastTimer || !watched()) return;
      page.fastTimer = setInterval(() => {
        if (!watched()) {
          clearInterval(page.fastTimer);
          page.fastTimer = 0;
          return;
        }
        if (!view.pageHidden()) refresh();
      }, kFastRefreshMs);
    }

    // ---- Screens ----

    function renderDevices() {
      const b = building();
      const now = Date.now();
      const published = publishedRevision(b);
      const screens = screensOf(page.state && page.state.devices, page.selected);
      const cards = screens.map((device) => ({ device, ...deviceStatus(device, published, now) }));
      const line = reachText(reachOf(screens, published, now));
      const none = 'No screen is connected to this building yet.';
      const bar = watchLine(page.watch, page.selected, now) ? line || none : '';
      view.showDevices(cards, { disconnect: disconnectScreen }, { screens: line, bar });
    }

    async function refreshDevices() {
      const reply = await service.state();
      page.state.devices = reply.devices;
      renderDevices();
    }

    function disconnectScreen(device) {
      const question = `Disconnect “${device.name}”? It will keep its saved directory but stop receiving updates.`;
      if (!view.ask(question)) return;
      action(async () => {
        await service.revokeScreen(device.id);
        await refreshDevices();
      });
    }

    function connectScreen() {
      const name = (view.askText('Screen name (for example, Main lobby):', 'Main lobby') || '').trim();
      if (!name) return;
      action(async () => {
        const reply = await service.addScreen(page.selected, name);
        view.showPairing(reply.code, reply.server);
        await refreshDevices();
      });
    }

    async function copyPairCode() {
      try {
        await view.copyText(view.pairCode());
        view.toast('Pairing code copied.');
      } catch {
        view.toast('Select and copy the code shown above.');
      }
    }

    // ---- History ----

    function renderHistory() {
      const b = building();
      const snapshots = [...(Array.isArray(b.history) ? b.history : []), b.published]
        .filter((s) => s && Number(s.revision) > 0)
        .reverse();
      view.showHistory(snapshots, publishedRevision(b), restoreVersion);
    }

    function restoreVersion(revision) {
      const question = dirtyGuard(page.dirty, 'restore');
      if (question && !view.ask(question)) return;
      action(async () => {
        await service.restore(page.selected, revision, building().draftVersion);
        await reload();
        setTab('directory');
        view.toast('Version restored to draft. Review the preview, then publish.');
      });
    }

    // ---- Settings ----

    function settingInput(member, kind, raw) {
      if (!page.draft) return;
      page.draft[member] = settingValue(kind, raw);
      changed();
    }

    view.wire({
      submitAuth,
      switchBuilding,
      addBuilding,
      setTab,
      addTenant,
      openImport,
      importInput,
      importFile,
      applyImport,
      exportTenants,
      openLargePreview: () => view.openLargePreview(),
      save: () => action(async () => {
        await saveDraft();
        view.toast('Draft saved. Publish when you’re ready.');
      }),
      publish: () => action(publishDraft),
      signOut,
      connectScreen,
      copyPairCode,
      settingInput,
      frameMessage,
      leaving: () => page.dirty,
    });
    setInterval(refresh, kRefreshMs);
    init();
  }

  if (typeof document === 'undefined') {
    // Plain Node: the rules alone, for their tests.
    if (typeof module === 'object' && module) module.exports = rules;
  } else {
    start();
  }
})();

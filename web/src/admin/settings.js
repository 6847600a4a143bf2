// Settings: the directory's title, time zone, colours and weather, edited in
// the draft, with the contrast of its text on its background beside the
// colour pickers and, when too low, in the publish bar.

// ---- Rules ----

const kContrastFloor = 3;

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

// A settings field's raw value ('flag': checked; otherwise the text) as the
// draft member takes it: numbers from text, with an empty field giving 0.
function settingValue(kind, raw) {
  if (kind === 'flag') return !!raw;
  if (kind === 'number') return raw === '' ? 0 : Number(raw) || 0;
  return text(raw);
}

// ---- View ----

function settingsView(shell) {
  const $ = shell.$;
  const el = { contrast: $('contrast'), contrastWarning: $('contrast-warning') };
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
  return {
    wire(h) {
      for (const { field, member, kind } of settings) {
        const raw = () => (kind === 'flag' ? field.checked : field.value);
        field.addEventListener('input', () => h.settingInput(member, kind, raw()));
      }
    },

    fillSettings(draft) {
      for (const { field, member, kind } of settings) {
        const value = draft[member];
        if (kind === 'flag') field.checked = !!value;
        else field.value = value == null ? '' : String(value);
      }
    },

    showContrast(contrast) {
      el.contrast.textContent = contrast.text;
      el.contrast.classList.toggle('low', contrast.low);
      el.contrastWarning.textContent = contrast.warning;
      el.contrastWarning.hidden = !contrast.low;
    },
  };
}

// ---- Handlers ----

function settingsFeature(app) {
  const { page, shell } = app;
  const view = settingsView(shell);

  function settingInput(member, kind, raw) {
    if (!page.draft) return;
    page.draft[member] = settingValue(kind, raw);
    app.changed();
  }

  view.wire({ settingInput });
  return { fillSettings: (draft) => view.fillSettings(draft), showContrast: (c) => view.showContrast(c) };
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, { luminance, contrastRatio, formatRatio, contrastOf, settingValue });
}

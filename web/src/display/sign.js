// The sign: the building's title and its tenant rows on a fixed 1080 x 1920
// canvas scaled to the window, each text fitted to its box.

// ---- Rules ----

const kCanvasWidth = 1080;
const kCanvasHeight = 1920;
const kListHeight = 1488;
const kRowHeight = 40.6;
const kFontFloor = 12;
const kFontStep = 0.5;
const kTooLong = ' is too long to read comfortably. Shorten it before publishing.';

const collator = new Intl.Collator();

// A copy of tenants in screen order: names compared upper-cased, then
// suites as they are, both with the locale-aware comparison.
function sortTenants(tenants) {
  const rows = Array.isArray(tenants) ? tenants.filter((t) => t && typeof t === 'object') : [];
  return rows
    .map((t) => ({ suite: text(t.suite), name: text(t.name), key: text(t.name).toUpperCase() }))
    .sort((a, b) => collator.compare(a.key, b.key) || collator.compare(a.suite, b.suite));
}

// Rows keep their natural height until they would overflow the column;
// then they share it equally.
function rowHeight(count) {
  return Math.min(kRowHeight, kListHeight / Math.max(count, 1));
}

// ---- View ----

function signView() {
  const byId = (id) => document.getElementById(id);
  const el = {
    waiting: byId('waiting'),
    sign: byId('sign'),
    title: byId('title'),
    tenants: byId('tenants'),
  };

  function setSize(item, size) {
    item.size = size;
    item.el.style.fontSize = `${size}px`;
  }

  const fits = (item) => item.el.scrollWidth - item.el.clientWidth <= 1;

  return {
    showSign() {
      el.waiting.hidden = true;
      el.sign.hidden = false;
    },

    // Replaces colours, title and rows with those of `directory`.
    buildRows(directory) {
      document.body.style.background = text(directory.background);
      el.sign.style.background = text(directory.background);
      el.sign.style.color = text(directory.foreground);
      el.title.textContent = text(directory.title);
      const tenants = sortTenants(directory.tenants);
      const height = `${rowHeight(tenants.length)}px`;
      const rows = tenants.map((t) => {
        const row = document.createElement('li');
        row.className = 'tenant';
        row.style.height = height;
        const suite = document.createElement('span');
        suite.className = 'suite';
        suite.textContent = t.suite;
        const name = document.createElement('span');
        name.className = 'name';
        name.textContent = t.name;
        row.append(suite, name);
        return row;
      });
      el.tenants.replaceChildren(...rows);
    },

    // Fits every text to its box: the largest size from its largest down in
    // 0.5 px steps at which it overflows by at most 1 px, or 12 px when none
    // does. Returns the problem texts of those that ended below their
    // readable size, in screen order; null when the page is not laid out.
    //
    // Stepping down one size at a time costs a layout per step. Since a
    // text's width grows with its size, the answer is found from an estimate
    // scaled from the overflow at the largest size, then corrected step by
    // step up or down; all texts move together, so each round costs one
    // layout. A box's width never depends on another text's size, so the
    // outcome is that of fitting them one by one.
    fitTexts() {
      if (el.title.offsetWidth === 0) return null;
      const items = [{ el: el.title, max: 58, min: 38, label: 'Building title' }];
      for (const row of el.tenants.children) {
        const [suite, name] = row.children;
        items.push({ el: suite, max: 31, min: 22, label: `Suite ${suite.textContent}` });
        items.push({ el: name, max: 31, min: 22, label: name.textContent });
      }
      for (const item of items) setSize(item, item.max);
      let active = items.filter((item) => !fits(item));
      for (const item of active) {
        const scaled = (item.max * (item.el.clientWidth + 1)) / item.el.scrollWidth;
        const estimate = Math.floor(scaled / kFontStep) * kFontStep;
        item.direction = 0;
        setSize(item, Math.min(item.max - kFontStep, Math.max(kFontFloor, estimate)));
      }
      while (active.length > 0) {
        for (const item of active) item.fit = fits(item);
        active = active.filter((item) => {
          if (item.fit) {
            // Down from a size that overflowed, or just below the largest
            // (which overflows): this is the answer.
            if (item.direction < 0 || item.size + kFontStep >= item.max) return false;
            item.direction = 1;
            item.good = item.size;
            setSize(item, item.size + kFontStep);
            return true;
          }
          if (item.direction > 0) {
            setSize(item, item.good);
            return false;
          }
          if (item.size <= kFontFloor) return false;
          item.direction = -1;
          setSize(item, item.size - kFontStep);
          return true;
        });
      }
      return items.filter((item) => item.size < item.min).map((item) => item.label + kTooLong);
    },

    // Scales the canvas to the window and centres it.
    rescale() {
      const w = window.innerWidth;
      const h = window.innerHeight;
      const factor = Math.min(w / kCanvasWidth, h / kCanvasHeight);
      el.sign.style.transform = `scale(${factor})`;
      el.sign.style.left = `${(w - kCanvasWidth * factor) / 2}px`;
      el.sign.style.top = `${(h - kCanvasHeight * factor) / 2}px`;
    },
  };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { sortTenants, rowHeight });

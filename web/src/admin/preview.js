// The live preview: the display page in preview mode in a frame (and in an
// enlarged one in a dialog), sent the draft on every edit; it answers with
// the texts that had to be shrunk below a readable size. The frame is made
// and loads once there is a draft to show, so that neither the display
// page's loading nor the frame's own empty document (which a frame in the
// markup costs while the page is parsed) holds back the editor's.

// ---- Rules ----

// The building's entry of the state's weather table, or undefined.
function weatherOf(state, id) {
  const table = state && state.weather;
  return table && Object.prototype.hasOwnProperty.call(table, id) ? table[id] : undefined;
}

// ---- View ----

function previewView(shell) {
  const kPreviewUrl = '/display.html?preview=1';
  let loadScheduled = false;
  const $ = shell.$;
  const el = {
    expandPreview: $('expand-preview'),
    previewSlot: $('preview-slot'),
    fitError: $('fit-error'),
    previewDialog: $('preview-dialog'),
    largeBezel: $('large-preview-bezel'),
    preview: null,      // made by loadPreview
    largePreview: null, // made by openLargePreview
  };
  const frame = (id, title) => {
    const made = document.createElement('iframe');
    made.id = id;
    made.title = title;
    made.src = kPreviewUrl;
    return made;
  };
  return {
    wire(h) {
      el.expandPreview.addEventListener('click', h.openLargePreview);
      shell.dialog(el.previewDialog, el.expandPreview);
      el.previewDialog.addEventListener('close', () => {
        if (el.largePreview) el.largePreview.src = 'about:blank';
      });
      window.addEventListener('message', (event) => h.frameMessage(event));
      // The focus inside a preview frame leaves the frame element without
      // :focus in this document, so the frame's ring follows the window's
      // focus: the page loses it to the frame, and gets it back from it.
      const ringFrames = () => {
        for (const made of [el.preview, el.largePreview]) {
          if (made) made.classList.toggle('frame-focus', document.activeElement === made);
        }
      };
      window.addEventListener('blur', ringFrames);
      window.addEventListener('focus', ringFrames);
    },

    // Starts loading the preview frame once the editor has been painted, so
    // that making the frame does not delay the first view of the draft;
    // false when it has started before.
    loadPreview() {
      if (el.preview) return false;
      if (!loadScheduled) {
        loadScheduled = true;
        requestAnimationFrame(() => setTimeout(() => {
          el.preview = frame('preview', 'Live portrait directory preview');
          el.previewSlot.replaceWith(el.preview);
        }));
      }
      return true;
    },

    // Posts `message` to the preview frame, and to the enlarged one while
    // its dialog is open.
    postPreview(message) {
      for (const made of el.previewDialog.open ? [el.preview, el.largePreview] : [el.preview]) {
        const target = made && made.contentWindow;
        if (target) target.postMessage(message, location.origin);
      }
    },

    // Whether a message event comes from one of the preview frames on the
    // page's own origin.
    fromPreview(event) {
      if (event.origin !== location.origin) return false;
      const source = event.source;
      return !!source && [el.preview, el.largePreview].some((made) => made && made.contentWindow === source);
    },

    showFit(problems) {
      el.fitError.textContent = problems;
      el.fitError.hidden = problems === '';
    },

    // The preview frame's DirectoryDisplay, or null while it is loading.
    previewDisplay() {
      try {
        const display = el.preview && el.preview.contentWindow && el.preview.contentWindow.DirectoryDisplay;
        return display && typeof display.inspect === 'function' ? display : null;
      } catch {
        return null;
      }
    },

    openLargePreview() {
      if (el.largePreview) {
        el.largePreview.src = kPreviewUrl;
      } else {
        el.largePreview = frame('large-preview', 'Enlarged directory preview');
        el.largeBezel.append(el.largePreview);
      }
      if (!el.previewDialog.open) el.previewDialog.showModal();
    },
  };
}

// ---- Handlers ----

function previewFeature(app) {
  const { page, shell } = app;
  const view = previewView(shell);

  function previewMessage() {
    const message = { type: 'directory-preview', directory: page.draft, revision: publishedRevision(app.building()) };
    const weather = weatherOf(page.state, page.selected);
    if (weather !== undefined && weather !== null) message.weather = weather;
    return message;
  }

  // A frame that has just started loading asks for the draft once it is
  // ready ('directory-ready').
  function sendPreview() {
    if (!page.draft || !app.building()) return;
    if (view.loadPreview()) return;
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

  view.wire({ openLargePreview: () => view.openLargePreview(), frameMessage });
  return { sendPreview, previewDisplay: () => view.previewDisplay() };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { weatherOf });

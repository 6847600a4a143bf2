// Owner console: sign-in and first-owner setup, the tenant editor with its live
// preview and its spreadsheet import and export, saving and publishing, and the
// screens (with how far the latest publish has reached), history and settings
// tabs, all kept current by the server's events while signed in.
//
// The composition root: it holds the page's state, makes the shell and the
// API, and lets each feature wire its view to its handlers. A feature reaches
// the others through `app`, which holds every feature's handlers once all are
// made. Without a document (plain Node) nothing starts.
//
// Every text that comes from the server or the owner is set with textContent
// or as a field value, never parsed as markup. The page does one thing at a
// time: `action` refuses new work while `busy` is set, and the state refresh
// skips its turn. Every 60 s the screen cards are drawn again for their
// time-based chips; the state is fetched for them only from a server
// without events.

function startConsole() {
  const kRefreshMs = 60000;
  const kSessionExpired =
    'Your session expired. Reload and sign in again; copy any unsaved changes first.';

  // The page's state.
  const page = {
    csrf: '',
    state: null,       // last GET /api/state reply
    selected: '',      // id of the building on show
    draft: null,       // deep copy of that building's draft, edited in place
    dirty: false,
    busy: false,
    setup: false,
    username: '',      // the owner's, from the session
    activeTab: 'directory',
    watch: null,       // the publish whose reach is being watched (watchPublish)
    newer: null,       // a newer draft of that building from elsewhere, not yet loaded
  };

  const shell = createShell();
  const api = createApi(() => shell.toast(kSessionExpired));
  const app = {
    page,
    shell,
    api,
    errorText: (e) => (e && e.message) || kRequestFailed,
    building: () => buildingOf(page.state, page.selected),

    // Runs work unless another action is running; a failure becomes a toast.
    // The control that started it gets the focus back.
    async action(work) {
      if (page.busy) return;
      const origin = shell.focused();
      setBusy(true);
      try {
        await work();
      } catch (e) {
        shell.toast(app.errorText(e));
      } finally {
        setBusy(false);
        shell.restoreFocus(origin);
        app.afterAction();
      }
    },
  };

  function setBusy(value) {
    page.busy = value;
    shell.setBusy(value);
  }

  const features = [sessionFeature, buildingsFeature, editorFeature, importExportFeature, previewFeature,
    screensFeature, historyFeature, settingsFeature, liveFeature, alertsFeature, securityFeature,
    updatesFeature];
  for (const feature of features) Object.assign(app, feature(app));
  setInterval(app.refresh, kRefreshMs);
  app.init();
}

if (typeof document !== 'undefined') {
  // Loaded async, so as not to wait for the stylesheet: it may come before
  // the page is parsed.
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', startConsole, { once: true });
  } else {
    startConsole();
  }
}

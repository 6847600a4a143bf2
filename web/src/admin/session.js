// Sign-in, first-owner setup and signing out. A signed-in page loads the
// state and follows the server's events; a signed-out one shows the sign-in
// form, or the setup form while the server has no owner yet.

// ---- View ----

function sessionView(shell) {
  const $ = shell.$;
  const el = {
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
    logout: $('logout'),
  };
  return {
    wire(h) {
      el.authForm.addEventListener('submit', (event) => {
        event.preventDefault();
        h.submitAuth();
      });
      el.logout.addEventListener('click', h.signOut);
    },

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
  };
}

// ---- Handlers ----

function sessionFeature(app) {
  const { page, api, shell } = app;
  const view = sessionView(shell);

  async function init() {
    // A signed-in page needs the state and the events' cursor too, so the
    // state (which carries the cursor) is asked for beside the session
    // rather than a round trip later. A signed-out page drops the refusal.
    // Without a cursor, following starts with a reset, which loads the state
    // again: nothing is missed either way.
    const early = api.stateBeforeSession();
    early.catch(() => {});
    const state = early.then((r) => r.state);
    const cursor = early.then((r) => (r.cursor ? { ...r.cursor, reset: false, events: [] } : null));
    state.catch(() => {});
    cursor.catch(() => {});
    try {
      const session = await api.session();
      page.setup = !!session.setupRequired;
      view.showSession(!!session.signedIn);
      if (session.signedIn) {
        page.username = session.username || '';
        page.csrf = session.csrf || '';
        api.setCsrf(page.csrf);
        await app.reload(page.selected, state);
        app.follow(cursor);
        return;
      }
      view.prepareAuthForm(page.setup);
    } catch (e) {
      view.showAuthError(app.errorText(e));
    }
  }

  async function submitAuth() {
    view.authPending(true);
    let failure = '';
    try {
      // With a second factor on, a right password leads to the code step.
      if (app.codeStep()) {
        await app.submitCode();
        await init();
        return;
      }
      const { username, password, key } = view.authValues();
      const body = { username: username.trim(), password };
      if (page.setup) body.key = key.trim();
      const reply = await api.signIn(page.setup, body);
      view.clearAuthSecrets();
      if (!page.setup && app.afterPassword(reply)) return;
      await init();
    } catch (e) {
      failure = app.errorText(e);
    } finally {
      view.authPending(false, failure);
    }
  }

  function signOut() {
    const question = dirtyGuard(page.dirty, 'signOut');
    if (question && !shell.ask(question)) return;
    app.action(async () => {
      await api.signOut();
      page.dirty = false;
      shell.reloadPage();
    });
  }

  view.wire({ submitAuth, signOut });
  return { init };
}

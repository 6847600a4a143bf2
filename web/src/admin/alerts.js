// Alerts: the server-wide settings of the messages the owner gets when a
// lobby screen goes dark or its page stops, and when it is back: the delay,
// the e-mail and webhook channels with a test for each, quiet hours per
// building, and how the last delivery over each channel went. A dialog
// opened from the page header; nothing here changes a building's draft.

// ---- Rules ----

// The addresses of a "To" field: separated by commas, semicolons or white
// space, blanks dropped.
const recipientsOf = (value) => text(value).split(/[\s,;]+/).filter((a) => a !== '');

// The request body of a save or a test from the form's values. The password
// is sent only when typed (an empty one keeps the saved password), and
// `clearPassword` only asks to remove it.
function alertsBody(values) {
  return {
    darkMinutes: Number(values.darkMinutes) || 0,
    email: {
      enabled: !!values.emailOn,
      host: text(values.host).trim(),
      port: Number(values.port) || 0,
      security: values.security === 'tls' ? 'tls' : 'starttls',
      username: text(values.username).trim(),
      password: text(values.password),
      clearPassword: !!values.clearPassword && text(values.password) === '',
      from: text(values.from).trim(),
      to: recipientsOf(values.to),
    },
    webhook: { enabled: !!values.webhookOn, url: text(values.url).trim() },
    quietHours: (values.quiet || [])
      .filter((q) => q.on)
      .map((q) => ({ buildingId: q.buildingId, start: text(q.start), end: text(q.end) })),
  };
}

// The form's values for the settings of a GET /api/alerts reply and the
// buildings of the state: a building without quiet hours gets 22:00 to
// 07:00 ready to switch on.
function alertsValues(settings, buildings) {
  const s = settings || {};
  const email = s.email || {};
  const webhook = s.webhook || {};
  const hours = Array.isArray(s.quietHours) ? s.quietHours : [];
  return {
    darkMinutes: s.darkMinutes ?? 15,
    emailOn: !!email.enabled,
    host: text(email.host),
    port: email.port ?? 587,
    security: email.security === 'tls' ? 'tls' : 'starttls',
    username: text(email.username),
    password: '',
    passwordSet: !!email.passwordSet,
    clearPassword: false,
    from: text(email.from),
    to: (Array.isArray(email.to) ? email.to : []).join(', '),
    webhookOn: !!webhook.enabled,
    url: text(webhook.url),
    quiet: (Array.isArray(buildings) ? buildings : []).map((b) => {
      const q = hours.find((h) => h && h.buildingId === b.id);
      const zone = b.published && b.published.directory ? text(b.published.directory.timezone) : '';
      return {
        buildingId: b.id,
        name: text(b.name),
        zone: zone === '' || zone === 'Local' ? 'UTC' : zone,
        on: !!q,
        start: q ? text(q.start) : '22:00',
        end: q ? text(q.end) : '07:00',
      };
    }),
  };
}

// The line under a channel's test button: what the last delivery over it
// did, at the browser's local time. `label` names the channel ("e-mail").
function deliveryLine(label, outcome) {
  if (!outcome) return `No ${label} sent since the server started.`;
  const when = localTime(parseTime(outcome.at));
  const what = outcome.test ? 'test' : text(outcome.subject);
  if (outcome.ok) return `Last ${label} (${what}), ${when}: ${text(outcome.detail)}`;
  const tries = Number(outcome.attempts) > 1 ? ` after ${outcome.attempts} tries` : '';
  const retry = outcome.retryAt ? ` Trying again at ${localTime(parseTime(outcome.retryAt))}.` : '';
  return `Last ${label} (${what}) failed${tries}, ${when}: ${text(outcome.detail)}${retry}`;
}

const passwordNote = (set) =>
  set ? 'A password is saved; it is never shown. Type a new one to replace it.' : 'No password is saved.';

// ---- View ----

function alertsView(shell) {
  const $ = shell.$;
  const el = {
    open: $('open-alerts'),
    dialog: $('alerts-dialog'),
    form: $('alerts-form'),
    darkMinutes: $('alerts-dark'),
    emailOn: $('alerts-email-on'),
    emailFields: $('alerts-email-fields'),
    emailUnavailable: $('alerts-email-unavailable'),
    host: $('alerts-email-host'),
    port: $('alerts-email-port'),
    security: $('alerts-email-security'),
    username: $('alerts-email-username'),
    password: $('alerts-email-password'),
    passwordState: $('alerts-password-state'),
    clearLabel: $('alerts-email-clear-label'),
    clearPassword: $('alerts-email-clear'),
    from: $('alerts-email-from'),
    to: $('alerts-email-to'),
    webhookOn: $('alerts-webhook-on'),
    url: $('alerts-webhook-url'),
    quietRows: $('alerts-quiet-rows'),
    error: $('alerts-error'),
    save: $('alerts-save'),
    tests: { email: $('alerts-email-test'), webhook: $('alerts-webhook-test') },
    results: { email: $('alerts-email-result'), webhook: $('alerts-webhook-result') },
    lasts: { email: $('alerts-email-last'), webhook: $('alerts-webhook-last') },
  };
  let quiet = [];  // [{ buildingId, on, start, end }] with their inputs

  function quietRow(q) {
    const row = document.createElement('div');
    row.className = 'alerts-quiet-row';
    const on = document.createElement('input');
    on.type = 'checkbox';
    on.checked = q.on;
    const label = document.createElement('label');
    label.className = 'check';
    label.append(on, ` ${q.name}`);
    const time = (value, name) => {
      const input = document.createElement('input');
      input.type = 'time';
      input.value = value;
      input.setAttribute('aria-label', `${name}, ${q.name}`);
      return input;
    };
    const start = time(q.start, 'Quiet from');
    const end = time(q.end, 'Quiet until');
    const zone = shell.line('span', q.zone);
    zone.className = 'quiet';
    const span = document.createElement('span');
    span.className = 'alerts-quiet-times';
    span.append(start, ' to ', end, ' ', zone);
    row.append(label, span);
    quiet.push({ buildingId: q.buildingId, on, start, end });
    return row;
  }

  return {
    wire(h) {
      shell.dialog(el.dialog, el.open);
      el.open.addEventListener('click', h.openAlerts);
      el.form.addEventListener('submit', (event) => {
        event.preventDefault();
        h.saveAlerts();
      });
      el.tests.email.addEventListener('click', () => h.testAlert('email'));
      el.tests.webhook.addEventListener('click', () => h.testAlert('webhook'));
      el.password.addEventListener('input', () => {
        if (el.password.value !== '') el.clearPassword.checked = false;
      });
    },

    fill(values, emailAvailable) {
      el.darkMinutes.value = String(values.darkMinutes);
      el.emailOn.checked = values.emailOn;
      el.emailOn.disabled = !emailAvailable;
      el.emailUnavailable.hidden = emailAvailable;
      el.tests.email.disabled = !emailAvailable;
      el.host.value = values.host;
      el.port.value = String(values.port);
      el.security.value = values.security;
      el.username.value = values.username;
      el.password.value = '';
      el.password.placeholder = values.passwordSet ? 'Saved (type to replace)' : '';
      el.passwordState.textContent = passwordNote(values.passwordSet);
      el.clearLabel.hidden = !values.passwordSet;
      el.clearPassword.checked = false;
      el.from.value = values.from;
      el.to.value = values.to;
      el.webhookOn.checked = values.webhookOn;
      el.url.value = values.url;
      quiet = [];
      el.quietRows.replaceChildren(...values.quiet.map(quietRow));
      el.error.textContent = '';
      for (const r of Object.values(el.results)) {
        r.textContent = '';
        r.className = 'alerts-result';
      }
    },

    values: () => ({
      darkMinutes: el.darkMinutes.value,
      emailOn: el.emailOn.checked,
      host: el.host.value,
      port: el.port.value,
      security: el.security.value,
      username: el.username.value,
      password: el.password.value,
      clearPassword: el.clearPassword.checked,
      from: el.from.value,
      to: el.to.value,
      webhookOn: el.webhookOn.checked,
      url: el.url.value,
      quiet: quiet.map((q) => ({ buildingId: q.buildingId, on: q.on.checked, start: q.start.value, end: q.end.value })),
    }),

    showDeliveries(deliveries) {
      const d = deliveries || {};
      el.lasts.email.textContent = deliveryLine('e-mail', d.email);
      el.lasts.webhook.textContent = deliveryLine('webhook message', d.webhook);
    },

    showResult(channel, ok, message) {
      const r = el.results[channel];
      r.textContent = message;
      r.className = `alerts-result ${ok ? 'sent' : 'refused'}`;
    },

    showError(message) {
      el.error.textContent = message;
    },

    // Disables the dialog's buttons while a save or a test runs.
    setPending(pending, emailAvailable) {
      el.save.disabled = pending;
      el.tests.webhook.disabled = pending;
      el.tests.email.disabled = pending || !emailAvailable;
    },

    show: () => el.dialog.showModal(),
    close: () => el.dialog.close(),
    isOpen: () => el.dialog.open,
  };
}

// ---- Handlers ----

function alertsFeature(app) {
  const { page, api, shell } = app;
  const view = alertsView(shell);
  let emailAvailable = true;
  let pending = false;

  function show(reply) {
    emailAvailable = reply.emailAvailable !== false;
    view.fill(alertsValues(reply.settings, page.state && page.state.buildings), emailAvailable);
    view.showDeliveries(reply.deliveries);
  }

  // Runs work with the dialog's buttons disabled, one at a time.
  async function run(work) {
    if (pending) return;
    pending = true;
    view.setPending(true, emailAvailable);
    try {
      await work();
    } finally {
      pending = false;
      view.setPending(false, emailAvailable);
    }
  }

  function openAlerts() {
    app.action(async () => {
      show(await api.alerts());
      view.show();
    });
  }

  function saveAlerts() {
    run(async () => {
      view.showError('');
      try {
        show(await api.saveAlerts(alertsBody(view.values())));
      } catch (e) {
        view.showError(app.errorText(e));
        return;
      }
      view.close();
      shell.toast('Alert settings saved.');
    });
  }

  function testAlert(channel) {
    run(async () => {
      view.showResult(channel, true, 'Sending…');
      try {
        const reply = await api.testAlert(channel, alertsBody(view.values()));
        view.showResult(channel, true, `Sent. ${text(reply.sent)}`);
      } catch (e) {
        view.showResult(channel, false, `Not sent. ${app.errorText(e)}`);
      }
      // The outcome lines follow; the form keeps what was typed.
      try {
        if (view.isOpen()) view.showDeliveries((await api.alerts()).deliveries);
      } catch {
        // The line stays as it was.
      }
    });
  }

  view.wire({ openAlerts, saveAlerts, testAlert });
  return {};
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, { recipientsOf, alertsBody, alertsValues, deliveryLine, passwordNote });
}

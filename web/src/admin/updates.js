// Player updates: the releases the server keeps, and per building the plan
// of how one reaches its screens (the first screen, the canary; the daily
// window on the building's clock; how long the canary must prove it), the
// state of its roll-out with the reason a failed one stopped, each screen's
// version, and the start and roll back of a roll-out. A dialog opened from
// the page header; releases are handed to the server with its `release`
// command, not from here.

// ---- Rules ----

// One line on a building's roll-out.
function rolloutText(rollout) {
  if (!rollout) return 'No update started.';
  const v = text(rollout.version);
  switch (rollout.phase) {
    case 'canary': return `Release ${v} is offered to the first screen, in the update window.`;
    case 'proving': return `The first screen runs ${v}; the others follow once it has shown the directory for its proving time.`;
    case 'all': return `Release ${v} is offered to every screen, in the update window.`;
    case 'failed': return `Release ${v} stopped: ${text(rollout.reason)}.`;
    case 'rolled-back': return `Rolled back from ${v} to ${text(rollout.previous)}.`;
    default: return `Release ${v}: ${text(rollout.phase)}.`;
  }
}

// One line on a screen: its name, the version it last reported, and how its
// last update went.
function screenUpdateText(name, screen) {
  const version = screen && text(screen.version) !== '' ? text(screen.version) : 'no version reported yet';
  let line = `${text(name)}: ${version}`;
  const o = screen && screen.outcome;
  if (o) {
    const what = { installed: 'took', refused: 'refused', restored: 'undid' }[o.result] || text(o.result);
    line += ` (last update: ${what} ${text(o.version)}${text(o.reason) ? `: ${text(o.reason)}` : ''})`;
  }
  return line;
}

// The form's values for a building from its plan, if any.
function planValues(plan) {
  const p = plan || {};
  return {
    canary: text(p.canary),
    windowStart: text(p.windowStart) || '02:00',
    windowEnd: text(p.windowEnd) || '05:00',
    provingMinutes: p.provingMinutes ?? 30,
  };
}

// The body of a plan save from the form's values.
function planBody(values) {
  return {
    canary: text(values.canary),
    windowStart: text(values.windowStart),
    windowEnd: text(values.windowEnd),
    provingMinutes: Number(values.provingMinutes) || 0,
  };
}

// ---- View ----

function updatesView(shell) {
  const { $ } = shell;
  const el = {
    open: $('open-updates'),
    dialog: $('updates-dialog'),
    key: $('updates-key'),
    releases: $('updates-releases'),
    buildings: $('updates-buildings'),
    error: $('updates-error'),
  };

  // The dialog lies outside the page's busy switch (shell.setBusy), so its
  // buttons are made plain: app.action still runs one thing at a time.
  const button = (label, cls, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  };
  const labelled = (label, control) => {
    const l = document.createElement('label');
    l.append(label, control);
    return l;
  };

  function buildingSection(b, h) {
    const section = document.createElement('section');
    section.className = 'updates-building';
    section.append(shell.line('h3', b.name));
    const state = shell.line('p', rolloutText(b.rollout));
    state.className = 'updates-rollout';
    section.append(state);

    const canary = document.createElement('select');
    canary.append(new Option('No first screen', ''));
    for (const s of b.screens) canary.append(new Option(s.name, s.id));
    canary.value = b.values.canary;
    const time = (value) => {
      const input = document.createElement('input');
      input.type = 'time';
      input.value = value;
      return input;
    };
    const start = time(b.values.windowStart);
    const end = time(b.values.windowEnd);
    const proving = document.createElement('input');
    proving.type = 'number';
    proving.min = '1';
    proving.max = '10080';
    proving.value = String(b.values.provingMinutes);
    const plan = document.createElement('div');
    plan.className = 'updates-plan';
    plan.append(
      labelled('First screen ', canary), labelled('Window from ', start), labelled(' to ', end),
      labelled(` (${b.zone}) Proving minutes `, proving),
      button('Save plan', 'secondary', () => h.savePlan(b.id, {
        canary: canary.value, windowStart: start.value, windowEnd: end.value, provingMinutes: proving.value,
      })));
    section.append(plan);

    const actions = document.createElement('div');
    actions.className = 'updates-actions';
    const release = document.createElement('select');
    for (const r of b.releases) release.append(new Option(`${r.version} (${r.platform})`, `${r.platform} ${r.version}`));
    const startButton = button('Start update', 'primary', () => {
      const [platform, version] = release.value.split(' ');
      h.start(b.id, platform, version);
    });
    startButton.disabled = b.releases.length === 0;
    actions.append(labelled('Release ', release), startButton,
      button('Roll back', 'secondary', () => h.rollBack(b.id, b.name)));
    section.append(actions);

    const screens = document.createElement('ul');
    screens.className = 'updates-screens';
    for (const s of b.screens) screens.append(shell.line('li', screenUpdateText(s.name, s.update)));
    section.append(screens);
    return section;
  }

  return {
    wire(h) {
      shell.dialog(el.dialog, el.open);
      el.open.addEventListener('click', h.openUpdates);
    },

    // reply: GET /api/updates; buildings: [{ id, name, zone, screens, ... }].
    fill(reply, buildings, h) {
      el.key.textContent = reply.keyId
        ? `Releases are checked with the release key ${reply.keyId}.`
        : 'This server was built without a release key, so it keeps no releases and offers no updates.';
      const kept = reply.releases || [];
      el.releases.replaceChildren(...(kept.length === 0
        ? [shell.line('li', 'No release kept. Hand one to the server with: directory release MANIFEST FILE')]
        : kept.map((r) => shell.line('li', `${text(r.version)} for ${text(r.platform)}, ${text(r.file)}, ${r.size} bytes, expires ${text(r.expires)}`))));
      el.buildings.replaceChildren(...buildings.map((b) => buildingSection(b, h)));
    },

    showError: (message) => { el.error.textContent = message; },
    show: () => { if (!el.dialog.open) el.dialog.showModal(); },
  };
}

// ---- Handlers ----

function updatesFeature(app) {
  const { page, api, shell } = app;
  const view = updatesView(shell);

  // The dialog's buildings from the reply and the console's state.
  function buildingsOf(reply) {
    const state = page.state || {};
    const devices = Array.isArray(state.devices) ? state.devices : [];
    const plans = Array.isArray(reply.plans) ? reply.plans : [];
    const screens = Array.isArray(reply.screens) ? reply.screens : [];
    return (Array.isArray(state.buildings) ? state.buildings : []).map((b) => {
      const plan = plans.find((p) => p && p.buildingId === b.id);
      const zone = b.published && b.published.directory ? text(b.published.directory.timezone) : '';
      return {
        id: b.id,
        name: text(b.name),
        zone: zone === '' || zone === 'Local' ? 'UTC' : zone,
        rollout: plan ? plan.rollout : null,
        values: planValues(plan),
        releases: reply.releases || [],
        screens: devices.filter((d) => d && d.buildingId === b.id && !d.revoked).map((d) => ({
          id: d.id, name: text(d.name), update: screens.find((s) => s && s.deviceId === d.id),
        })),
      };
    });
  }

  const handlers = {
    openUpdates: () => app.action(refresh),
    savePlan: (id, values) => change(() => api.savePlan(id, planBody(values)), 'Update plan saved.'),
    start: (id, platform, version) => change(() => api.startUpdate(id, platform, version),
      `Update to ${version} started.`),
    rollBack: (id, name) => {
      if (!shell.ask(`Roll ${name} back to the version its first screen ran before?`)) return;
      change(() => api.rollBack(id), 'Roll back started.');
    },
  };

  async function refresh() {
    const reply = await api.updates();
    view.fill(reply, buildingsOf(reply), handlers);
    view.show();
  }

  function change(call, done) {
    app.action(async () => {
      view.showError('');
      try {
        await call();
      } catch (e) {
        view.showError(app.errorText(e));
        return;
      }
      shell.toast(done);
      await refresh();
    });
  }

  view.wire(handlers);
  return {};
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, { rolloutText, screenUpdateText, planValues, planBody });
}

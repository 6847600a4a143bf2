// The buildings and the tabs: the state's buildings in the picker, the one
// on show (its draft copied for editing), adding a building, and the tab
// that is open.

// ---- Rules ----

// The building of `state` with the id `id`, or null.
const buildingOf = (state, id) =>
  (state && Array.isArray(state.buildings) ? state.buildings : []).find((b) => b.id === id) || null;

const publishedRevision = (b) => (b && b.published ? Number(b.published.revision) || 0 : 0);

// ---- View ----

function buildingsView(shell) {
  const $ = shell.$;
  const el = {
    buildingSelect: $('building-select'),
    addBuilding: $('add-building'),
    buildingName: $('building-name'),
  };
  return {
    wire(h) {
      el.buildingSelect.addEventListener('change', () => h.switchBuilding(el.buildingSelect.value));
      el.addBuilding.addEventListener('click', h.addBuilding);
      for (const b of shell.tabButtons) b.addEventListener('click', () => h.setTab(b.dataset.tab));
    },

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
      for (const b of shell.tabButtons) {
        const active = b.dataset.tab === tab;
        b.classList.toggle('active', active);
        if (active) b.setAttribute('aria-current', 'page');
        else b.removeAttribute('aria-current');
      }
    },
  };
}

// ---- Handlers ----

function buildingsFeature(app) {
  const { page, api, shell } = app;
  const view = buildingsView(shell);
  let panelsScheduled = false;

  // Loads the state (or takes it from `early`, a request already under way,
  // unless that failed) and shows building `id`, else the first.
  async function reload(id = page.selected, early = null) {
    page.state = await app.loadState(early);
    const buildings = Array.isArray(page.state.buildings) ? page.state.buildings : [];
    view.showBuildings(buildings);
    const chosen = buildings.find((b) => b.id === id) || buildings[0];
    if (chosen) selectBuilding(chosen.id);
  }

  // The picker again, after buildings came or changed their names.
  function showBuildings() {
    view.showBuildings(Array.isArray(page.state.buildings) ? page.state.buildings : []);
    const b = app.building();
    if (b) view.showBuilding(b.id, b.name);
  }

  function selectBuilding(id) {
    page.selected = id;
    app.dropConflict();
    loadDraft();
  }

  // Copies the draft of the building on show into the editor and shows it.
  function loadDraft() {
    const b = app.building();
    page.draft = structuredClone(b.draft || {});
    if (!Array.isArray(page.draft.tenants)) page.draft.tenants = [];
    page.dirty = dirtyAfter(page.dirty, 'load');
    view.showBuilding(b.id, b.name);
    app.renderRows();
    app.fillSettings(page.draft);
    app.sendPreview();
    // The screens (whose count and reach show beside the editor) and the
    // history, when its tab is open, follow once the editor is painted.
    if (!panelsScheduled) {
      panelsScheduled = true;
      requestAnimationFrame(() => setTimeout(() => {
        panelsScheduled = false;
        app.renderDevices();
        app.renderHistory();
      }));
    }
  }

  function switchBuilding(id) {
    if (id === page.selected) return;
    const question = dirtyGuard(page.dirty, 'switch');
    if (question && !shell.ask(question)) {
      view.showBuilding(page.selected, app.building().name);
      return;
    }
    selectBuilding(id);
  }

  function addBuilding() {
    const refusal = dirtyGuard(page.dirty, 'addBuilding');
    if (refusal) {
      shell.toast(refusal);
      return;
    }
    const name = (shell.askText('Name of the new building:') || '').trim();
    if (!name) return;
    app.action(async () => {
      const reply = await api.addBuilding(name);
      await reload(reply.id);
      setTab('directory');
    });
  }

  function setTab(tab) {
    page.activeTab = tab;
    view.showTab(tab);
    // The screens' cards and the history are drawn only while shown.
    if (tab === 'screens') app.renderDevices();
    if (tab === 'history') app.renderHistory();
    app.sendPreview();
  }

  view.wire({ switchBuilding, addBuilding, setTab });
  return { reload, setTab, showBuildings, selectBuilding, loadDraft };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { buildingOf, publishedRevision });

// The draft editor: the tenant table, the draft's status and dirty tracking,
// saving, publishing (after the preview's fit check), and the guard against
// leaving with unsaved edits.

// ---- Rules ----

const kMaxTenants = 42;
const kSuiteMax = 12;
const kNameMax = 80;
const kSavedColor = '#6e915f';
const kUnsavedColor = '#bf9653';

// A fresh random UUID in its 36-character text form.
function newId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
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

// ---- View ----

function editorView(shell) {
  const $ = shell.$;
  const el = {
    publishedStatus: $('published-status'),
    tenantCount: $('tenant-count'),
    addTenant: $('add-tenant'),
    tenantRows: $('tenant-rows'),
    emptyTenants: $('empty-tenants'),
    capacity: $('capacity'),
    draftDot: $('draft-dot'),
    draftStatus: $('draft-status'),
    draftDetail: $('draft-detail'),
    save: $('save'),
    publish: $('publish'),
  };
  return {
    wire(h) {
      el.addTenant.addEventListener('click', h.addTenant);
      el.save.addEventListener('click', h.save);
      el.publish.addEventListener('click', h.publish);
      window.addEventListener('beforeunload', (event) => {
        if (!h.leaving()) return;
        event.preventDefault();
        event.returnValue = '';
      });
    },

    showDraftStatus(s) {
      el.draftStatus.textContent = s.status;
      el.draftDot.style.backgroundColor = s.dot;
      el.draftDetail.textContent = s.detail;
      el.publishedStatus.textContent = s.chip;
      el.publishedStatus.classList.toggle('unpublished', s.unpublished);
      el.tenantCount.textContent = s.count;
      el.capacity.textContent = s.capacity;
      el.emptyTenants.hidden = !s.empty;
    },

    // One row per tenant, each with its suite and name fields and its
    // remove button; `on.suite`, `on.name` and `on.remove` get the tenant.
    showRows(tenants, on) {
      el.tenantRows.replaceChildren(...tenants.map((tenant) => {
        const row = document.createElement('tr');
        const suite = shell.textInput(tenant.suite, kSuiteMax, 'suite');
        const name = shell.textInput(tenant.name, kNameMax, 'name');
        const remove = shell.button('×', 'remove', () => on.remove(tenant));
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
  };
}

// ---- Handlers ----

function editorFeature(app) {
  const { page, api, shell } = app;
  const view = editorView(shell);
  const kPublished = 'Published. Screens will update at their next check-in (within five minutes).';

  function changed() {
    page.dirty = dirtyAfter(page.dirty, 'edit');
    updateDraftStatus();
    app.sendPreview();
  }

  function updateDraftStatus() {
    const b = app.building();
    if (!b || !page.draft) return;
    view.showDraftStatus(draftStatus(page.dirty, publishedRevision(b), page.draft.tenants.length));
    app.showContrast(contrastOf(page.draft));
  }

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
      shell.toast('Tenant removed from the draft. Publish when ready.');
    },
  };

  function renderRows() {
    view.showRows(page.draft.tenants, rowHandlers);
    updateDraftStatus();
  }

  function addTenant() {
    if (!page.draft) return;
    if (page.draft.tenants.length >= kMaxTenants) {
      shell.toast('This portrait layout supports up to 42 tenants.');
      return;
    }
    page.draft.tenants.push({ id: newId(), suite: '', name: '' });
    renderRows();
    changed();
    view.focusRow(page.draft.tenants.length - 1, 'suite');
  }

  async function saveDraft() {
    if (!page.dirty) return;
    const b = app.building();
    const reply = await api.save(page.selected, b.draftVersion, page.draft);
    b.draftVersion = reply.version;
    b.draft = structuredClone(page.draft);
    page.dirty = dirtyAfter(page.dirty, 'save');
    updateDraftStatus();
  }

  async function publishDraft() {
    app.setTab('directory');
    await shell.nextFrame();
    const display = app.previewDisplay();
    if (!display) throw new Error('The preview is still loading. Try again in a moment.');
    const b = app.building();
    const problems = display.inspect(structuredClone(page.draft), weatherOf(page.state, page.selected) || null,
      publishedRevision(b));
    if (problems && problems.length > 0) throw new Error(String(problems[0]));
    await saveDraft();
    const snapshot = await api.publish(page.selected, app.building().draftVersion);
    page.watch = watchPublish(page.selected, Number(snapshot && snapshot.revision) || 0, Date.now());
    await app.reload();
    const { warning } = contrastOf(page.draft);
    shell.toast(warning ? `${kPublished} ${warning}` : kPublished);
  }

  view.wire({
    addTenant,
    save: () => app.action(async () => {
      await saveDraft();
      shell.toast('Draft saved. Publish when you’re ready.');
    }),
    publish: () => app.action(publishDraft),
    leaving: () => page.dirty,
  });
  return { changed, renderRows, updateDraftStatus };
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, { kMaxTenants, newId, draftStatus, dirtyAfter, dirtyGuard });
}

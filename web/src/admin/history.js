// History: the building's published versions, newest first, each of which
// can be restored to the draft. The state comes without the buildings'
// histories (nearly all of its bytes at the largest state), so the list is
// drawn only while its tab is shown, and a building's history is fetched
// then, unless the building already carries it (its events bring it whole).

// ---- Rules ----

// Whether building `b` carries its history: a list, or null for none kept.
const carriesHistory = (b) => !!b && typeof b === 'object' && Object.hasOwn(b, 'history');

// The published versions of building `b`, newest first.
const versionsOf = (b) => [...(b && Array.isArray(b.history) ? b.history : []), b && b.published]
  .filter((s) => s && Number(s.revision) > 0)
  .reverse();

// ---- View ----

function historyView(shell) {
  const el = { historyList: shell.$('history-list') };
  const line = shell.line;
  const note = (message) => {
    const p = line('p', message);
    p.className = 'empty';
    el.historyList.replaceChildren(p);
  };
  return {
    showHistory(snapshots, published, onRestore) {
      if (snapshots.length === 0) {
        note('No published versions yet.');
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
        row.append(texts, shell.button('Restore to draft', 'secondary', () => onRestore(snapshot.revision)));
        return row;
      }));
    },

    showNote: note,
  };
}

// ---- Handlers ----

function historyFeature(app) {
  const { page, api, shell } = app;
  const view = historyView(shell);
  const fetching = new Set(); // ids of the buildings whose histories are on their way

  // Draws the history of the building on show while the tab is shown; a
  // building that does not carry it has it fetched first.
  function renderHistory() {
    const b = app.building();
    if (!b || page.activeTab !== 'history') return;
    if (carriesHistory(b)) {
      view.showHistory(versionsOf(b), publishedRevision(b), restoreVersion);
      return;
    }
    if (fetching.has(b.id)) return;
    view.showNote('Loading the publish history…');
    fetchHistory(b.id);
  }

  // The building with its history from the server. The history is kept on
  // the page's building when both are at one published revision; a reply
  // from a later revision (the page has not heard of it yet) is shown as it
  // is. A failure is told in the list; showing the tab again tries again.
  async function fetchHistory(id) {
    fetching.add(id);
    let whole;
    try {
      whole = await api.buildingWithHistory(id);
    } catch (e) {
      if (app.building() && page.selected === id && page.activeTab === 'history') view.showNote(app.errorText(e));
      return;
    } finally {
      fetching.delete(id);
    }
    const b = app.building();
    if (!b || b.id !== id) return;
    if (!carriesHistory(b) && publishedRevision(whole) === publishedRevision(b)) {
      b.history = carriesHistory(whole) ? whole.history : null;
    }
    if (page.activeTab !== 'history') return;
    if (carriesHistory(b)) renderHistory();
    else view.showHistory(versionsOf(whole), publishedRevision(whole), restoreVersion);
  }

  function restoreVersion(revision) {
    const question = dirtyGuard(page.dirty, 'restore');
    if (question && !shell.ask(question)) return;
    app.action(async () => {
      await api.restore(page.selected, revision, app.building().draftVersion);
      await app.reload();
      app.setTab('directory');
      shell.toast('Version restored to draft. Review the preview, then publish.');
    });
  }

  return { renderHistory };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { carriesHistory, versionsOf });

// History: the building's published versions, newest first, each of which
// can be restored to the draft.

// ---- View ----

function historyView(shell) {
  const el = { historyList: shell.$('history-list') };
  const line = shell.line;
  return {
    showHistory(snapshots, published, onRestore) {
      if (snapshots.length === 0) {
        const empty = line('p', 'No published versions yet.');
        empty.className = 'empty';
        el.historyList.replaceChildren(empty);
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
  };
}

// ---- Handlers ----

function historyFeature(app) {
  const { page, api, shell } = app;
  const view = historyView(shell);

  function renderHistory() {
    const b = app.building();
    const snapshots = [...(Array.isArray(b.history) ? b.history : []), b.published]
      .filter((s) => s && Number(s.revision) > 0)
      .reverse();
    view.showHistory(snapshots, publishedRevision(b), restoreVersion);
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

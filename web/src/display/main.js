// Lobby display page. Draws one building directory on a fixed 1080 x 1920
// canvas scaled to the window, with the time, the date and the weather.
//
// Screen mode (the default) polls the local player's /api/screen every 15 s
// and reports the rendered revision to /api/heartbeat; beside that it waits
// on the player's /api/wait and polls at once when the cache changes. Preview mode
// (?preview=1) makes no HTTP calls: it renders what its parent window on the
// same origin posts, and posts back the texts that had to be shrunk below a
// readable size. Both modes expose window.DirectoryDisplay.
//
// The composition root: it holds the page's state and wires the sign and the
// clock to the player's API or to the parent's messages. Without a document
// (plain Node) nothing starts.

function startDisplay() {
  const kPollMs = 15000;
  const kTickMs = 1000;
  const sign = signView();
  const clock = clockView();
  const preview = new URLSearchParams(window.location.search).get('preview') === '1';
  const page = {
    directory: null,
    weather: null,
    revision: 0,
    signature: '',
    problems: [],
  };

  function fitCheck() {
    const problems = sign.fitTexts();
    if (problems !== null) page.problems = problems;
  }

  function tick() {
    if (!page.directory) return;
    clock.showTimeAndWeather(page.directory, page.weather, Date.now());
  }

  function post(message) {
    window.parent.postMessage(message, window.location.origin);
  }

  function render(directory, weather, revision = 0) {
    page.directory = directory && typeof directory === 'object' ? directory : null;
    page.weather = weather ?? null;
    page.revision = revision ?? 0;
    if (!page.directory) return;
    sign.showSign();
    const signature = JSON.stringify(page.directory);
    if (signature !== page.signature) {
      page.signature = signature;
      page.problems = [];
      sign.buildRows(page.directory);
    }
    fitCheck();
    tick();
    sign.rescale();
    if (preview) post({ type: 'directory-fit', problems: page.problems.slice() });
  }

  // One poll's cycle: fetch the cache, render it, report what is shown.
  // Never two at once: a cycle asked for while one runs is that one.
  let cycle = null;
  function pollOnce() {
    if (!cycle) {
      cycle = (async () => {
        try {
          const cache = await fetchScreen();
          if (cache && cache.snapshot) {
            render(cache.snapshot.directory, cache.weather, cache.snapshot.revision);
          }
          if (page.directory) await postHeartbeat(page.revision);
        } catch {
          // The player is away or answered badly: keep the last rendering.
        }
      })().finally(() => {
        cycle = null;
      });
    }
    return cycle;
  }

  // A poll at once for `revision`, which the player reported: after a cycle
  // under way (which may have fetched the cache before it changed), unless
  // that one brought it.
  async function pollNow(revision) {
    if (cycle) await cycle;
    if (page.revision !== revision) await pollOnce();
  }

  const live = followPlayer(page, pollNow);

  async function poll() {
    await pollOnce();
    setTimeout(poll, kPollMs);
    live.resume();
  }

  function onMessage(event) {
    if (event.origin !== window.location.origin) return;
    if (window.parent === window || event.source !== window.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.type !== 'directory-preview') return;
    render(data.directory, data.weather, data.revision);
  }

  window.DirectoryDisplay = Object.freeze({
    problems: () => page.problems.slice(),
    inspect(directory, weather, revision) {
      render(directory, weather, revision);
      return page.problems.slice();
    },
  });

  window.addEventListener('resize', () => {
    sign.rescale();
    fitCheck();
  });
  setInterval(tick, kTickMs);
  if (preview) {
    window.addEventListener('message', onMessage);
    post({ type: 'directory-ready' });
  } else {
    poll();
  }
}

if (typeof document !== 'undefined') startDisplay();

// The live path of screen mode: beside the 15-second poll, the page keeps
// one /api/wait open with the revision it shows; the player answers when its
// cache holds another one (or its hold ends), and the page then polls at
// once instead of up to 15 s later.

// ---- Rules ----

// What the page does after a wait reported revision `reported` while it
// shows `shown`, having already polled at once for `chased` (0 before any):
// 'wait' again when it shows that revision; 'poll' at once for one it has
// not polled for yet; else 'rest' until its next scheduled poll, since
// polling again would only bring the same answer (a player whose
// /api/screen and /api/wait disagree must not make the page spin).
function afterWait(shown, reported, chased) {
  if (reported === shown) return 'wait';
  if (reported !== chased) return 'poll';
  return 'rest';
}

// ---- Handlers ----

// Follows the player for `page` (its `revision` is the one shown);
// `pollNow()` polls at once and resolves when the page has rendered and
// reported. A failed wait (a player without the live path answers 404, or
// the player is away) rests like a repeated answer: the follow starts again
// from `resume()`, which the scheduled poll calls after each of its cycles,
// so a retry never comes faster than every 15 s. One wait at a time.
function followPlayer(page, pollNow) {
  let following = false;
  let chased = 0;

  async function follow() {
    following = true;
    try {
      for (;;) {
        const reported = await waitForRevision(page.revision);
        const next = afterWait(page.revision, reported, chased);
        if (next === 'rest') return;
        if (next === 'poll') {
          chased = reported;
          await pollNow(reported);
        }
      }
    } catch {
      // Rests until the next scheduled poll.
    } finally {
      following = false;
    }
  }

  return {
    resume() {
      if (!following) follow();
    },
  };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { afterWait });

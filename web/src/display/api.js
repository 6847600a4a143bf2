// The local player's API: the only code of the display page that calls HTTP.

// The player's cache; throws on a failed call, a bad status or bad JSON.
async function fetchScreen() {
  const reply = await fetch('/api/screen', { cache: 'no-store' });
  if (!reply.ok) throw new Error(`screen: HTTP ${reply.status}`);
  return reply.json();
}

// Waits until the player's cache holds a revision other than `revision`, or
// until the player's hold ends; resolves to the cache's revision. Throws on
// a failed call (a player without the live path answers 404), a bad status
// or a reply without a revision.
async function waitForRevision(revision) {
  const reply = await fetch(`/api/wait?revision=${encodeURIComponent(revision)}`, { cache: 'no-store' });
  if (!reply.ok) throw new Error(`wait: HTTP ${reply.status}`);
  const body = await reply.json();
  const reported = body && body.revision;
  if (!Number.isSafeInteger(reported) || reported < 0) throw new Error('wait: no revision');
  return reported;
}

// Reports the revision the page has rendered.
async function postHeartbeat(revision) {
  await fetch('/api/heartbeat', {
    method: 'POST',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ revision }),
  });
}

// The local player's API: the only code of the display page that calls HTTP.

// The player's cache; throws on a failed call, a bad status or bad JSON.
async function fetchScreen() {
  const reply = await fetch('/api/screen', { cache: 'no-store' });
  if (!reply.ok) throw new Error(`screen: HTTP ${reply.status}`);
  return reply.json();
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

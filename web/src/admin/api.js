// The server's JSON API on the page's own origin: the only code of the
// console that calls HTTP. `call` makes every request: "/api" + path, a GET
// without a body, else a JSON POST carrying the CSRF token. It resolves to
// the parsed reply, and rejects with the server's `error` text on a failure
// status (after `onExpired` on a 401 other than a failed sign-in or a
// `quiet` call), or with the parse error when the reply is not JSON; either
// error carries the failure status as `status` (none when the request
// itself failed).

const kRequestFailed = 'The request could not be completed.';
// The state without the buildings' histories, which are nearly all of its
// bytes; index.html preloads this very path under /api.
const kStatePath = '/state?history=0';

function createApi(onExpired) {
  let csrf = '';
  // The response and its parsed reply.
  async function exchange(path, body, quiet) {
    const init = body === undefined ? {} : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
      body: JSON.stringify(body),
    };
    const res = await fetch('/api' + path, init);
    let reply;
    try {
      reply = await res.json();
    } catch (e) {
      if (!res.ok) e.status = res.status;
      throw e;
    }
    if (!res.ok) {
      if (res.status === 401 && !path.startsWith('/login') && !quiet) onExpired();
      const message = reply && typeof reply.error === 'string' && reply.error ? reply.error : '';
      const error = new Error(message || kRequestFailed);
      error.status = res.status;
      throw error;
    }
    return { res, reply };
  }
  const call = async (path, body, quiet = false) => (await exchange(path, body, quiet)).reply;
  const building = (id, verb) => `/buildings/${encodeURIComponent(id)}/${verb}`;
  return {
    setCsrf: (token) => { csrf = token || ''; },
    session: () => call('/session'),
    signIn: (setup, body) => call(setup ? '/setup' : '/login', body),
    signOut: () => call('/logout', {}),
    state: () => call(kStatePath),
    // The state asked for beside the session, before it is known whether
    // anyone is signed in (a 401 then is no expired session), with the
    // events' cursor taken before it was read: { state, cursor }, the cursor
    // null from a server that sends none.
    stateBeforeSession: async () => {
      const { res, reply } = await exchange(kStatePath, undefined, true);
      return { state: reply, cursor: parseCursor(res.headers.get('X-Events-Cursor')) };
    },
    // One building whole, its history included (history.js).
    buildingWithHistory: (id) => call(`/buildings/${encodeURIComponent(id)}`),
    // The server's events after `cursor` ({ stream, seq }), held until there
    // are some; without a stream, the cursor alone.
    events: (cursor) => call(cursor && cursor.stream
      ? `/events?stream=${encodeURIComponent(cursor.stream)}&after=${cursor.seq}` : '/events'),
    addBuilding: (name) => call('/buildings', { name }),
    save: (id, version, directory) => call(building(id, 'save'), { version, directory }),
    publish: (id, version) => call(building(id, 'publish'), { version }),
    restore: (id, revision, version) => call(building(id, 'restore'), { revision, version }),
    addScreen: (buildingId, name) => call('/devices', { buildingId, name }),
    revokeScreen: (id) => call(`/devices/${encodeURIComponent(id)}/revoke`, {}),
    // Alerts (alerts.js).
    alerts: () => call('/alerts'),
    saveAlerts: (body) => call('/alerts', body),
    testAlert: (channel, settings) => call('/alerts/test', { channel, settings }),
    // Sign-in security (security.js). A wrong code is a 401 too, so the
    // calls that check one are quiet: it is no expired session.
    signInCode: (pending, code) => call('/login/code', { pending, code }),
    signInPasskeyOptions: () => call('/login/passkey/options', {}),
    signInPasskey: (body) => call('/login/passkey', body),
    factors: () => call('/factors'),
    startTotp: () => call('/factors/totp/start', {}),
    confirmTotp: (code) => call('/factors/totp/confirm', { code }, true),
    disableTotp: (code) => call('/factors/totp/disable', { code }, true),
    passkeyOptions: (purpose) => call('/factors/passkeys/options', { purpose }),
    addPasskey: (body) => call('/factors/passkeys', body, true),
    removePasskey: (body) => call('/factors/passkeys/remove', body, true),
    // Player updates (updates.js).
    updates: () => call('/updates'),
    savePlan: (id, body) => call(`/updates/${encodeURIComponent(id)}/plan`, body),
    startUpdate: (id, platform, version) => call(`/updates/${encodeURIComponent(id)}/start`, { platform, version }),
    rollBack: (id) => call(`/updates/${encodeURIComponent(id)}/rollback`, {}),
  };
}

// "stream/seq" from the state reply's header as { stream, seq }, else null.
function parseCursor(text) {
  const m = /^([0-9a-f]+)\/(\d{1,15})$/.exec(text || '');
  return m ? { stream: m[1], seq: Number(m[2]) } : null;
}

if (typeof module !== 'undefined') Object.assign(module.exports, { createApi, kRequestFailed, kStatePath, parseCursor });

// Sign-in security: the owner's second factors. Authenticator codes are
// turned on in the Sign-in security dialog (QR code, key, a first code, then
// the recovery codes shown once) and off with a current code; passkeys are
// added with a name, listed and removed, a removal confirmed by a code or a
// passkey. At sign-in, a right password is followed by a code step when the
// server asks for one, and "Sign in with a passkey" needs no password.

// ---- Rules ----

// Base64url text (no padding) to bytes and back, as WebAuthn's binary
// members cross JSON.
function fromBase64Url(value) {
  const b64 = text(value).replace(/-/g, '+').replace(/_/g, '/');
  const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
  const raw = atob(padded);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

function toBase64Url(buffer) {
  const bytes = new Uint8Array(buffer);
  let raw = '';
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// A code as typed: spaces dropped, so "123 456" is six digits.
const typedCode = (value) => text(value).replace(/\s+/g, '');

// The creation options of navigator.credentials.create for a registration
// challenge reply: user verification and a discoverable key required, no
// attestation, ES256 or Ed25519.
function creationOptions(reply, userName) {
  return {
    challenge: fromBase64Url(reply.challenge),
    rp: { id: reply.rpId, name: text(reply.rpName) || 'Directory' },
    user: { id: fromBase64Url(reply.userId), name: userName, displayName: userName },
    pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -8 }],
    authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'required' },
    attestation: 'none',
    timeout: reply.timeout,
    excludeCredentials: (reply.excludeCredentials || []).map((id) => ({ type: 'public-key', id: fromBase64Url(id) })),
  };
}

// The request options of navigator.credentials.get for a sign-in or
// confirmation challenge reply.
function requestOptions(reply) {
  return {
    challenge: fromBase64Url(reply.challenge),
    rpId: reply.rpId,
    userVerification: 'required',
    timeout: reply.timeout,
    allowCredentials: (reply.allowCredentials || []).map((id) => ({ type: 'public-key', id: fromBase64Url(id) })),
  };
}

// The server's bodies for a new passkey and a sign-in response.
const registrationBody = (name, cred) => ({
  name,
  clientDataJSON: toBase64Url(cred.response.clientDataJSON),
  attestationObject: toBase64Url(cred.response.attestationObject),
});
const assertionBody = (cred) => ({
  id: toBase64Url(cred.rawId),
  clientDataJSON: toBase64Url(cred.response.clientDataJSON),
  authenticatorData: toBase64Url(cred.response.authenticatorData),
  signature: toBase64Url(cred.response.signature),
});

// The status lines of the dialog for a GET /api/factors reply.
function factorLines(reply) {
  const r = reply || {};
  const left = Number(r.recoveryCodesLeft) || 0;
  const totp = r.totp
    ? `On. ${left} recovery code${left === 1 ? '' : 's'} left.`
    : 'Off. Any authenticator app that shows six-digit codes works.';
  const count = Array.isArray(r.passkeys) ? r.passkeys.length : 0;
  let passkeys;
  if (!r.passkeysSupported) passkeys = 'Passkeys need the Linux server.';
  else if (count === 0) passkeys = 'None yet. A passkey signs you in without a password.';
  else passkeys = `${count} passkey${count === 1 ? '' : 's'}. Each one signs you in without a password.`;
  return { totp, passkeys };
}

// What a refused passkey ceremony in the browser means to the owner.
function passkeyErrorText(e) {
  if (e && e.name === 'NotAllowedError') return 'The passkey request was cancelled or timed out.';
  if (e && e.name === 'InvalidStateError') return 'This passkey is already registered.';
  return (e && e.message) || kRequestFailed;
}

// ---- View ----

function securityView(shell) {
  const $ = shell.$;
  const el = {
    open: $('open-security'),
    dialog: $('security-dialog'),
    totpStatus: $('totp-status'),
    totpStart: $('totp-start'),
    enrol: $('totp-enrol'),
    qr: $('totp-qr'),
    secret: $('totp-secret'),
    uri: $('totp-uri'),
    code: $('totp-code'),
    confirm: $('totp-confirm'),
    recovery: $('totp-recovery'),
    recoveryList: $('totp-recovery-list'),
    off: $('totp-off'),
    offCode: $('totp-off-code'),
    disable: $('totp-disable'),
    passkeysStatus: $('passkeys-status'),
    list: $('passkey-list'),
    addRow: $('passkey-add-row'),
    name: $('passkey-name'),
    add: $('passkey-add'),
    remove: $('passkey-remove'),
    removeWhat: $('passkey-remove-what'),
    removeCodeLabel: $('passkey-remove-code-label'),
    removeCode: $('passkey-remove-code'),
    removeCodeGo: $('passkey-remove-code-go'),
    removePasskeyGo: $('passkey-remove-passkey-go'),
    removeCancel: $('passkey-remove-cancel'),
    error: $('security-error'),
    done: $('security-done'),
    // The sign-in card's parts.
    passwordStep: $('auth-password-step'),
    username: $('username'),
    password: $('password'),
    authCodeLabel: $('auth-code-label'),
    authCode: $('auth-code'),
    authSubmit: $('auth-submit'),
    authPasskey: $('auth-passkey'),
    authError: $('auth-error'),
  };
  const buttons = () => Array.from(el.dialog.querySelectorAll('button:not([data-close])'));
  return {
    wire(h) {
      shell.dialog(el.dialog, el.open);
      el.open.addEventListener('click', h.open);
      el.totpStart.addEventListener('click', h.startTotp);
      el.confirm.addEventListener('click', h.confirmTotp);
      el.code.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); h.confirmTotp(); } });
      el.disable.addEventListener('click', h.disableTotp);
      el.add.addEventListener('click', h.addPasskey);
      el.removeCodeGo.addEventListener('click', () => h.removePasskey('code'));
      el.removePasskeyGo.addEventListener('click', () => h.removePasskey('passkey'));
      el.removeCancel.addEventListener('click', h.cancelRemove);
      el.authPasskey.addEventListener('click', h.signInWithPasskey);
    },
    show: () => el.dialog.showModal(),
    setWorking(working) {
      for (const b of buttons()) b.disabled = working;
      el.authPasskey.disabled = working;
    },
    message(error, done = '') {
      el.error.textContent = error;
      el.done.textContent = done;
    },
    showFactors(reply, onRemove) {
      const lines = factorLines(reply);
      el.totpStatus.textContent = lines.totp;
      el.passkeysStatus.textContent = lines.passkeys;
      el.totpStart.hidden = !!reply.totp;
      el.off.hidden = !reply.totp;
      el.removeCodeLabel.hidden = !reply.totp;
      el.removeCodeGo.hidden = !reply.totp;
      el.addRow.hidden = !reply.passkeysSupported;
      el.list.replaceChildren();
      for (const p of reply.passkeys || []) {
        const li = document.createElement('li');
        const name = document.createElement('span');
        const when = parseTime(p.created);
        name.textContent = when ? `${text(p.name)} · added ${localTime(when)}` : text(p.name);
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'secondary';
        remove.textContent = 'Remove';
        remove.setAttribute('aria-label', `Remove passkey ${text(p.name)}`);
        remove.addEventListener('click', () => onRemove(p));
        li.append(name, remove);
        el.list.append(li);
      }
    },
    showEnrolment(reply) {
      el.totpStart.hidden = true;
      el.enrol.hidden = false;
      el.recovery.hidden = true;
      el.qr.hidden = !reply.qr;
      if (reply.qr) el.qr.src = reply.qr;
      el.secret.textContent = reply.secret;
      el.uri.href = reply.uri;
      el.code.value = '';
      el.code.focus();
    },
    enrolCode: () => typedCode(el.code.value),
    showRecovery(codes) {
      el.enrol.hidden = true;
      el.qr.removeAttribute('src');
      el.secret.textContent = '';
      el.recoveryList.replaceChildren(...codes.map((c) => {
        const li = document.createElement('li');
        li.textContent = c;
        return li;
      }));
      el.recovery.hidden = false;
    },
    hideRecovery() {
      el.recovery.hidden = true;
      el.recoveryList.replaceChildren();
      el.enrol.hidden = true;
    },
    offCode: () => typedCode(el.offCode.value),
    clearOffCode: () => { el.offCode.value = ''; },
    passkeyName: () => text(el.name.value).trim(),
    clearPasskeyName: () => { el.name.value = ''; },
    askRemove(p) {
      el.remove.hidden = false;
      el.removeWhat.textContent = `Remove the passkey "${text(p.name)}"? Confirm that it is you.`;
      el.removeCode.value = '';
      (el.removeCodeGo.hidden ? el.removePasskeyGo : el.removeCode).focus();
    },
    removeCode: () => typedCode(el.removeCode.value),
    hideRemove() {
      el.remove.hidden = true;
      el.open.focus();
    },
    focusDialog: () => el.totpStatus.focus(),

    // The sign-in card.
    offerPasskey(on) { el.authPasskey.hidden = !on; },
    showCodeStep(on) {
      el.passwordStep.hidden = on;
      el.username.required = !on;
      el.password.required = !on;
      el.authCodeLabel.hidden = !on;
      el.authCode.required = on;
      el.authCode.value = '';
      el.authSubmit.textContent = on ? 'Continue' : 'Sign in';
      if (on) el.authCode.focus();
    },
    authCode: () => typedCode(el.authCode.value),
    authError(message) { el.authError.textContent = message; },
  };
}

// ---- Handlers ----

function securityFeature(app) {
  const { api, shell } = app;
  const view = securityView(shell);
  const webauthn = typeof window !== 'undefined' && !!window.PublicKeyCredential;
  let pending = '';   // the token of a sign-in waiting for its code
  let removing = null;  // the passkey whose removal waits for a proof

  async function run(work) {
    view.setWorking(true);
    view.message('');
    try {
      await work();
    } catch (e) {
      view.message(app.errorText(e));
    } finally {
      view.setWorking(false);
    }
  }

  const showFactors = (reply) => view.showFactors(reply, askRemove);

  function open() {
    view.hideRecovery();
    view.message('');
    view.show();
    run(async () => showFactors(await api.factors()));
  }

  function startTotp() {
    run(async () => view.showEnrolment(await api.startTotp()));
  }

  function confirmTotp() {
    run(async () => {
      const reply = await api.confirmTotp(view.enrolCode());
      view.showRecovery(reply.recoveryCodes);
      showFactors(await api.factors());
      view.message('', 'Authenticator codes are on.');
    });
  }

  function disableTotp() {
    run(async () => {
      showFactors(await api.disableTotp(view.offCode()));
      view.clearOffCode();
      view.message('', 'Authenticator codes are off.');
    });
  }

  function addPasskey() {
    const name = view.passkeyName();
    if (!name) {
      view.message('Name the passkey first, for example after the device it lives on.');
      return;
    }
    run(async () => {
      const options = await api.passkeyOptions('register');
      let cred;
      try {
        cred = await navigator.credentials.create({ publicKey: creationOptions(options, app.page.username || 'owner') });
      } catch (e) {
        throw new Error(passkeyErrorText(e));
      }
      showFactors(await api.addPasskey(registrationBody(name, cred)));
      view.clearPasskeyName();
      view.message('', `Passkey "${name}" added.`);
    });
  }

  function askRemove(p) {
    removing = p;
    view.askRemove(p);
  }

  function cancelRemove() {
    removing = null;
    view.hideRemove();
  }

  function removePasskey(how) {
    if (!removing) return;
    const target = removing;
    run(async () => {
      const body = { id: target.id, code: '' };
      if (how === 'code') {
        body.code = view.removeCode();
      } else {
        const options = await api.passkeyOptions('confirm');
        try {
          body.assertion = assertionBody(await navigator.credentials.get({ publicKey: requestOptions(options) }));
        } catch (e) {
          throw new Error(passkeyErrorText(e));
        }
      }
      showFactors(await api.removePasskey(body));
      removing = null;
      view.hideRemove();
      view.message('', `Passkey "${text(target.name)}" removed.`);
    });
  }

  // The sign-in's second step: the server asked for one after the password.
  // Returns true when it took the reply.
  function afterPassword(reply) {
    if (!reply || typeof reply.pending !== 'string' || !reply.pending) return false;
    pending = reply.pending;
    view.showCodeStep(true);
    return true;
  }

  // The code step's submit; resolves once signed in, rejects on a refusal
  // (a sign-in that has expired starts over at the password).
  async function submitCode() {
    try {
      await api.signInCode(pending, view.authCode());
      pending = '';
      view.showCodeStep(false);
    } catch (e) {
      if (e.status === 401 && /expired/.test(e.message)) {
        pending = '';
        view.showCodeStep(false);
      }
      throw e;
    }
  }

  function signInWithPasskey() {
    view.setWorking(true);
    view.authError('');
    (async () => {
      const options = await api.signInPasskeyOptions();
      let cred;
      try {
        cred = await navigator.credentials.get({ publicKey: requestOptions(options) });
      } catch (e) {
        throw new Error(passkeyErrorText(e));
      }
      await api.signInPasskey(assertionBody(cred));
      pending = '';
      view.showCodeStep(false);
      await app.init();
    })().catch((e) => view.authError(app.errorText(e))).finally(() => view.setWorking(false));
  }

  view.wire({ open, startTotp, confirmTotp, disableTotp, addPasskey, removePasskey, cancelRemove, signInWithPasskey });
  view.offerPasskey(webauthn);
  return {
    afterPassword,
    codeStep: () => pending !== '',
    submitCode,
  };
}

if (typeof module !== 'undefined') {
  Object.assign(module.exports, {
    fromBase64Url, toBase64Url, typedCode, creationOptions, requestOptions, registrationBody, assertionBody,
    factorLines, passkeyErrorText,
  });
}

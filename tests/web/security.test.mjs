// Sign-in security's rules under plain Node: base64url both ways, codes as
// typed, the WebAuthn options built from the server's challenge replies, the
// bodies sent back, and the dialog's status lines.
import assert from 'node:assert/strict';
import test from 'node:test';

import { load } from './load.mjs';

const s = load('shared/text.js', 'shared/time.js', 'admin/api.js', 'admin/security.js');

test('base64url round trip, without padding', () => {
  for (const bytes of [[], [0xfb], [0xfb, 0xff], [1, 2, 3], [255, 254, 253, 252, 0]]) {
    const encoded = s.toBase64Url(new Uint8Array(bytes).buffer);
    assert.doesNotMatch(encoded, /[+/=]/);
    assert.deepEqual(Array.from(s.fromBase64Url(encoded)), bytes);
  }
  assert.equal(s.toBase64Url(new Uint8Array([0xfb, 0xff]).buffer), '-_8');
});

test('codes as typed lose their spaces only', () => {
  assert.equal(s.typedCode(' 123 456 '), '123456');
  assert.equal(s.typedCode('ab12-cd34'), 'ab12-cd34');
  assert.equal(s.typedCode(undefined), '');
});

test('creation and request options ask for user verification and no attestation', () => {
  const reply = {
    challenge: 'AAEC', rpId: 'directory.example.com', rpName: 'Directory', userId: 'BwgJ',
    timeout: 120000, excludeCredentials: ['CgsM'], allowCredentials: [],
  };
  const c = s.creationOptions(reply, 'owner');
  assert.deepEqual(Array.from(c.challenge), [0, 1, 2]);
  assert.deepEqual(c.rp, { id: 'directory.example.com', name: 'Directory' });
  assert.deepEqual(Array.from(c.user.id), [7, 8, 9]);
  assert.deepEqual(c.pubKeyCredParams.map((p) => p.alg), [-7, -8]);
  assert.equal(c.attestation, 'none');
  assert.equal(c.authenticatorSelection.userVerification, 'required');
  assert.equal(c.authenticatorSelection.residentKey, 'required');
  assert.deepEqual(Array.from(c.excludeCredentials[0].id), [10, 11, 12]);

  const r = s.requestOptions({ ...reply, allowCredentials: ['CgsM'] });
  assert.equal(r.rpId, 'directory.example.com');
  assert.equal(r.userVerification, 'required');
  assert.equal(r.allowCredentials.length, 1);
});

test('the bodies carry each binary member as base64url', () => {
  const buf = (...b) => new Uint8Array(b).buffer;
  const created = { response: { clientDataJSON: buf(1), attestationObject: buf(2) } };
  assert.deepEqual(s.registrationBody('Laptop', created), { name: 'Laptop', clientDataJSON: 'AQ', attestationObject: 'Ag' });
  const got = { rawId: buf(3), response: { clientDataJSON: buf(4), authenticatorData: buf(5), signature: buf(6) } };
  assert.deepEqual(s.assertionBody(got), { id: 'Aw', clientDataJSON: 'BA', authenticatorData: 'BQ', signature: 'Bg' });
});

test('status lines', () => {
  const cases = [
    [{ totp: false, passkeys: [], passkeysSupported: true },
      { totp: 'Off. Any authenticator app that shows six-digit codes works.', passkeys: 'None yet. A passkey signs you in without a password.' }],
    [{ totp: true, recoveryCodesLeft: 1, passkeys: [{}, {}], passkeysSupported: true },
      { totp: 'On. 1 recovery code left.', passkeys: '2 passkeys. Each one signs you in without a password.' }],
    [{ totp: true, recoveryCodesLeft: 10, passkeys: [], passkeysSupported: false },
      { totp: 'On. 10 recovery codes left.', passkeys: 'Passkeys need the Linux server.' }],
  ];
  for (const [reply, want] of cases) assert.deepEqual(s.factorLines(reply), want);
  assert.equal(s.passkeyErrorText({ name: 'NotAllowedError' }), 'The passkey request was cancelled or timed out.');
  assert.equal(s.passkeyErrorText(new Error('x')), 'x');
});

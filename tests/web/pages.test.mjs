// Each page's sources, in the order the build joins them (the JOIN lists of
// the top CMakeLists.txt), load together under plain Node: no name is
// declared twice (a second function declaration would silently replace the
// first), nothing starts without a document, and the rules come out.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { load } from './load.mjs';

const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8');
const joins = [...cmake.matchAll(/JOIN (\S+)\s+([^)]*?)(?=\s+JOIN |\))/g)]
  .map(([, name, list]) => ({ name, sources: list.trim().split(/\s+/).map((p) => p.replace(/^web\/src\//, '')) }));

test('both scripts are joined from their sources', () => {
  assert.deepEqual(joins.map((j) => j.name), ['admin.js', 'display.js']);
  for (const { name, sources } of joins) {
    assert.ok(sources[0].startsWith('shared/'), `${name} starts with the shared helpers`);
    assert.match(sources.at(-1), /\/main\.js$/, `${name} ends with its composition root`);
  }
});

test('no top-level name is declared twice in a page', () => {
  for (const { name, sources } of joins) {
    const seen = new Map();
    for (const source of sources) {
      const body = readFileSync(new URL(`../../web/src/${source}`, import.meta.url), 'utf8');
      for (const [, declared] of body.matchAll(/^(?:async function|function|const|let|class) (\w+)/gm)) {
        assert.ok(!seen.has(declared), `${name}: ${declared} in ${seen.get(declared)} and ${source}`);
        seen.set(declared, source);
      }
    }
  }
});

test('each page loads whole without a document and starts nothing', () => {
  const want = { 'admin.js': 'readTenantRows', 'display.js': 'sortTenants' };
  for (const { name, sources } of joins) {
    const rules = load(...sources);
    assert.equal(typeof rules[want[name]], 'function', name);
    assert.equal(typeof rules.text, 'function', `${name}: the shared helpers`);
  }
});

test('the console preloads the state at the very path its script asks for', () => {
  const html = readFileSync(new URL('../../web/index.html', import.meta.url), 'utf8');
  const preloads = [...html.matchAll(/<link rel="preload" href="([^"]+)"/g)].map(([, href]) => href);
  const { kStatePath } = load('admin/api.js');
  assert.ok(preloads.includes(`/api${kStatePath}`), String(preloads));
  assert.ok(preloads.includes('/api/session'), String(preloads));
});

// Loads page sources (paths under web/src/) under plain Node the way the build
// joins them: in the order given, in one function scope, in strict mode.
// Returns what they hand out through their guarded `module.exports`.

import { readFileSync } from 'node:fs';
import { runInThisContext } from 'node:vm';

export const kSourceRoot = new URL('../../web/src/', import.meta.url);

export function load(...paths) {
  const module = { exports: {} };
  const body = paths.map((p) => `// ---- ${p}\n${readFileSync(new URL(p, kSourceRoot), 'utf8')}`).join('\n');
  runInThisContext(`(function (module) {\n'use strict';\n${body}\n})`, { filename: paths.at(-1) })(module);
  return module.exports;
}

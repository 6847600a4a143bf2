// Text helpers of both pages: values from the server or the owner as text,
// trimmed and counted the way the server's validation does it.

// The value as text; undefined and null as ''.
const text = (value) => (value === undefined || value === null ? '' : String(value));

// Trims the white space that the server's validation trims.
const kSpace = '\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const kEdgeSpace = new RegExp(`^[${kSpace}]+|[${kSpace}]+$`, 'g');
const trim = (value) => text(value).replace(kEdgeSpace, '');

// Characters, counted as code points as the server counts them.
const length = (value) => Array.from(text(value)).length;

if (typeof module !== 'undefined') Object.assign(module.exports, { text, trim, length });

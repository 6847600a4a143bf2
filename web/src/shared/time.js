// Times of both pages: the RFC 3339 times the server writes, read into
// milliseconds since 1970.

// Parses an RFC 3339 time (any number of fraction digits, any offset) to
// milliseconds since 1970, or NaN. Handles years below 100, which Date.UTC
// would map into the 1900s, so the zero time reads as year 1.
function parseTime(value) {
  const m = /^(\d{4,})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:([Zz])|([+-])(\d\d):(\d\d))$/
    .exec(text(value));
  if (!m) return NaN;
  const d = new Date(0);
  d.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  d.setUTCHours(Number(m[4]), Number(m[5]), Number(m[6]), m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0);
  let ms = d.getTime();
  if (!m[8]) {
    const offset = (Number(m[10]) * 60 + Number(m[11])) * 60000;
    ms += m[9] === '+' ? -offset : offset;
  }
  return ms;
}

// The UTC year of a time in milliseconds; 0 for NaN.
const yearOf = (ms) => (Number.isNaN(ms) ? 0 : new Date(ms).getUTCFullYear());

// A time in milliseconds as the browser's local date and time; '' for NaN.
const localTime = (ms) => (Number.isNaN(ms) ? '' : new Date(ms).toLocaleString());

if (typeof module !== 'undefined') Object.assign(module.exports, { parseTime, yearOf, localTime });

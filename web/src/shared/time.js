// Times of both pages: the RFC 3339 times the server writes, read into
// milliseconds since 1970 by the one parser both pages use.

// Parses an RFC 3339 date-time to milliseconds since 1970, or NaN when the
// text is not one: YYYY-MM-DD, 'T' or 't', hh:mm:ss, an optional fraction of one
// or more digits (cut to milliseconds), then 'Z', 'z' or an offset ±hh:mm.
// Every field must be in range (February 29 only in a leap year); a leap
// second (ss 60) reads as the first instant of the next minute. Years below
// 100 stay as they are, which Date.UTC would map into the 1900s, so the zero
// time reads as year 1.
function parseTime(value) {
  const m = /^(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d+))?(?:[Zz]|([+-])(\d\d):(\d\d))$/
    .exec(text(value));
  if (!m) return NaN;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  if (!days || day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return NaN;
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, m[7] ? Number(m[7].slice(0, 3).padEnd(3, '0')) : 0);
  if (!m[8]) return d.getTime();
  const offsetHours = Number(m[9]);
  const offsetMinutes = Number(m[10]);
  if (offsetHours > 23 || offsetMinutes > 59) return NaN;
  const offset = (offsetHours * 60 + offsetMinutes) * 60000;
  return d.getTime() + (m[8] === '+' ? -offset : offset);
}

// The UTC year of a time in milliseconds; 0 for NaN.
const yearOf = (ms) => (Number.isNaN(ms) ? 0 : new Date(ms).getUTCFullYear());

// A time in milliseconds as the browser's local date and time; '' for NaN.
// Formats as Date.toLocaleString does, through one formatter: that call
// builds a new one each time, which costs milliseconds per row in a long
// history or screen list.
let localFormat = null;
const localTime = (ms) => {
  if (Number.isNaN(ms)) return '';
  localFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
  });
  return localFormat.format(ms);
};

if (typeof module !== 'undefined') Object.assign(module.exports, { parseTime, yearOf, localTime });

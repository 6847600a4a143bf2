// The footer: the time and the date in the directory's zone, and the weather
// while its forecast is fresh and for the directory's own place.

// ---- Rules ----

const kDefaultZone = 'America/Chicago';
// "Local" is a valid zone for the server but no zone name for a browser.
const kLocalZone = 'Local';
const kCoordinateTolerance = 0.0001;
const kAttribution = 'National Weather Service · hourly forecast';

// True when the weather may be shown for this directory at `now` (ms).
function weatherIsFresh(directory, weather, now) {
  if (!directory || directory.weatherEnabled !== true) return false;
  if (!weather || typeof weather !== 'object') return false;
  if (!(Math.abs(weather.latitude - directory.latitude) < kCoordinateTolerance)) return false;
  if (!(Math.abs(weather.longitude - directory.longitude) < kCoordinateTolerance)) return false;
  return parseTime(weather.validUntil) > now;
}

// Formatters per zone name. A zone the browser does not know, and "Local",
// get the screen's own zone, so that neither stops the clock.
const formatters = new Map();
function formattersFor(zone) {
  const name = text(zone) || kDefaultZone;
  let f = formatters.get(name);
  if (f) return f;
  const make = (timeZone) => ({
    time: new Intl.DateTimeFormat('en-US', { timeZone, hour: 'numeric', minute: '2-digit', hour12: true }),
    date: new Intl.DateTimeFormat('en-US', { timeZone, weekday: 'long', month: 'long', day: 'numeric' }),
  });
  try {
    f = make(name === kLocalZone ? undefined : name);
  } catch {
    f = make(undefined);
  }
  formatters.set(name, f);
  return f;
}

function partsOf(formatter, date) {
  const parts = {};
  for (const p of formatter.formatToParts(date)) parts[p.type] = p.value;
  return parts;
}

// "9:05 AM", built from parts so the separator is a plain space.
function formatTime(zone, date) {
  const p = partsOf(formattersFor(zone).time, date);
  return `${p.hour}:${p.minute} ${p.dayPeriod}`;
}

// "Tuesday, March 4".
function formatDate(zone, date) {
  const p = partsOf(formattersFor(zone).date, date);
  return `${p.weekday}, ${p.month} ${p.day}`;
}

// ---- View ----

function clockView() {
  const byId = (id) => document.getElementById(id);
  const el = {
    clock: byId('clock'),
    date: byId('date'),
    weather: byId('weather'),
    conditions: byId('conditions'),
    location: byId('location'),
    attribution: byId('attribution'),
  };
  return {
    showTimeAndWeather(directory, weather, now) {
      const date = new Date(now);
      el.clock.textContent = formatTime(directory.timezone, date);
      el.date.textContent = formatDate(directory.timezone, date);
      const fresh = weatherIsFresh(directory, weather, now);
      el.weather.hidden = !fresh;
      if (!fresh) return;
      el.conditions.textContent = `${text(weather.temperature)}°${text(weather.unit)} · ${text(weather.description)}`;
      el.location.textContent = text(directory.weatherLabel);
      el.attribution.textContent = kAttribution;
    },
  };
}

if (typeof module !== 'undefined') Object.assign(module.exports, { weatherIsFresh, formatTime, formatDate });

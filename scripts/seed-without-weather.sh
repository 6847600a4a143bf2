#!/usr/bin/env bash
# Writes the seed state into a data directory with weather switched off in
# every building (`reset-admin` also writes the setup key), for the checks
# that start a server: a server on the plain seed would ask the outside
# weather service for a forecast at once.
#
# Usage: bash scripts/seed-without-weather.sh DIRECTORY_EXE DATA_DIR
set -euo pipefail
exe=$1
data=$2
"$exe" reset-admin -data "$data" >/dev/null
node -e '
const fs = require("fs");
const file = process.argv[1];
const state = JSON.parse(fs.readFileSync(file, "utf8"));
for (const b of state.buildings) {
  b.draft.weatherEnabled = false;
  b.published.directory.weatherEnabled = false;
}
fs.writeFileSync(file, JSON.stringify(state, null, 2));
' "$data/state.json"

#!/usr/bin/env bash
# Installs what is missing, builds, and starts the central server on its
# loopback default (http://127.0.0.1:9870) with its data in ./data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/directory serve -data ./data "$@"

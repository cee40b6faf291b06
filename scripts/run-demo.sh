#!/usr/bin/env bash
# Installs what is missing, builds zq6 and the demo game module, and runs the demo
# (in a window; under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
exec bash scripts/with-display.sh ./build/zq6 "$@"

#!/usr/bin/env bash
# Installs what is missing, builds zq6 and the demo game module, and runs the demo to its end
# (in a window; under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ZQ6_BUILD_TARGETS="zq6 zq6game zq6_demo_game" bash scripts/build.sh build
# The demo game module libzq6game.so, its data folder (game:\default.xex) and its shader pack are built
# beside zq6; with the pack the demo runs on the native GPU. 300 frames (5 s) unless the caller says.
export ZQ6_DEMO_FRAMES="${ZQ6_DEMO_FRAMES:-300}"
exec bash scripts/with-display.sh ./build/zq6 --game_data_root="$PWD/build/demo_game" \
  --shader_cache="$PWD/build/demo_game/shaders" "$@"

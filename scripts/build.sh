#!/usr/bin/env bash
# Configures and builds zq6 into build/ (or the folder given as $1, with extra CMake options after it);
# ZQ6_BUILD_TARGETS names the targets when not everything is wanted.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# Configure when the folder is new or options are given (so they are never ignored silently).
if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" ${ZQ6_BUILD_TARGETS:+--target $ZQ6_BUILD_TARGETS}

#!/usr/bin/env bash
# Configures and builds zq6 into build/ (or the folder given as $1, with extra CMake options after it);
# ZQ6_BUILD_TARGETS names the targets when not everything is wanted.
set -euo pipefail
cd "$(dirname "$0")/.."
# The compiler cache (ccache, in the user's cache folder) is keyed relative to this checkout: paths under it
# count as relative and the working folder is left out, so a fresh clone of the same commit is served from
# what an earlier build compiled. Without a cache, or with an empty one, the build is the same, only slower.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
dir=${1:-build}
shift || true
# Configure when the folder is new or options are given (so they are never ignored silently).
if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
fi
cmake --build "$dir" ${ZQ6_BUILD_TARGETS:+--target $ZQ6_BUILD_TARGETS}

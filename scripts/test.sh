#!/usr/bin/env bash
# Installs what is missing, builds zq6 and its tests, and runs the whole suite: the normal build with the
# tests that need a window, then the unit tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Each test is built and run once, which keeps the run short on small machines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh build -DZQ6_UNIT_TESTS=OFF
bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs"
bash scripts/build.sh build-asan -DZQ6_SANITIZE=ON -DZQ6_UNIT_TESTS_ONLY=ON
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

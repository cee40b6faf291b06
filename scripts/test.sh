#!/usr/bin/env bash
# Installs what is missing, builds zq6 and its tests, and runs the whole suite: the normal build with the
# tests that need a window, then the unit tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Each test is built and run once (a window test that fails, twice), and the
# test binaries of both builds are unity builds (eight test files to a compile), which keeps the run short
# on small machines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
bash scripts/build.sh build -DZQ6_UNIT_TESTS=OFF -DZQ6_UNITY_TESTS=ON
bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs" -LE window
# The window tests run whole programs at full parallelism against one X server and a software GPU, so a
# machine busier than they expect can starve one of them. A window test that fails is run once more, alone,
# and named here; one that fails again fails the run.
if ! bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs" -L window; then
  echo "test.sh: running the failed window tests again, one at a time:"
  bash scripts/with-display.sh ctest --test-dir build --output-on-failure -L window --rerun-failed
  echo "test.sh: the window tests above failed once under load and passed alone"
fi
# Each sanitized unit-test binary runs whole, its tests shuffled, in one process (a sanitized start costs a
# third of a second of CPU, and a binary has hundreds of tests); a failure names the order's seed.
bash scripts/build.sh build-asan -DZQ6_SANITIZE=ON -DZQ6_UNIT_TESTS_ONLY=ON -DZQ6_UNITY_TESTS=ON \
  -DZQ6_WHOLE_UNIT_BINARIES=ON
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

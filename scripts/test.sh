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
bash scripts/build.sh build-asan -DZQ6_SANITIZE=ON -DZQ6_UNIT_TESTS_ONLY=ON -DZQ6_UNITY_TESTS=ON
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit
# ctest runs each case in a process of its own, which hides faults of process-wide state that cases share
# (a fixture's guest memory, a registry); the kernel services' binary also runs whole, in shuffled order.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build-asan/tests/kernel/kernel_tests --gtest_shuffle --gtest_brief=1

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
# Each window test runs zq6 with a home folder of its own, where the software Vulkan driver's disk cache of
# the shaders it compiled would start empty every time. One folder for the whole run, under the build folder
# and emptied here, lets a run take what the runs before it compiled, and keeps nothing from an earlier run
# of the command. It is the driver's cache, not zq6's: the tests of zq6's own pipeline cache name a folder
# of their own for that.
export MESA_SHADER_CACHE_DIR="$PWD/build/driver-shader-cache"
rm -rf "$MESA_SHADER_CACHE_DIR"
bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$jobs" -LE window
# The demo's window runs count two cores each, so ctest -j "$jobs" runs half as many of them as there are
# cores. A run keeps two cores busy only while the software GPU draws its frames; much of it waits (for a
# report after ten seconds, a test aid's time, the game's end), so on a machine of two or three cores two of
# them run at once, which took a quarter off the window tests' time there.
window_jobs=$jobs
if [ "$jobs" -ge 2 ] && [ "$jobs" -lt 4 ]; then window_jobs=4; fi
# The window tests run whole programs at full parallelism against one X server and a software GPU, so a
# machine busier than they expect can starve one of them. A window test that fails is run once more, alone,
# and named here; one that fails again fails the run.
if ! bash scripts/with-display.sh ctest --test-dir build --output-on-failure -j "$window_jobs" -L window; then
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

#!/bin/sh
# Runs a test program with HOME and the XDG folders in an empty folder of its own, so that no test reads or
# writes the user's files and each sees what it would on a fresh machine:
#
#   sh tests/in_own_home.sh <homes folder> <program> [arguments...]
#
# Every test is registered through this (cmake/zq6.cmake); by hand it runs a test binary the same way.
# The folder is <homes folder>/<process id>: HOME is its "home", empty at the start, and XDG_RUNTIME_DIR its
# "runtime" (mode 0700, as the session's would be). The program replaces this shell, so it keeps the process
# id, and a signal or a timeout reaches the test itself. A folder is left when its test ends; each start
# removes those whose process is gone.
set -eu
homes=$1
shift
mkdir -p "$homes"
for old in "$homes"/*; do
  if [ -d "$old" ] && [ ! -d "/proc/${old##*/}" ]; then rm -rf "$old"; fi
done
dir="$homes/$$"
rm -rf "$dir"  # a folder a gone process of this id left
mkdir -p "$dir/home"
mkdir -m 700 "$dir/runtime"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_DATA_HOME="$dir/home/.local/share" \
  XDG_CACHE_HOME="$dir/home/.cache" XDG_STATE_HOME="$dir/home/.local/state" XDG_RUNTIME_DIR="$dir/runtime"
exec "$@"

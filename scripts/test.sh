#!/usr/bin/env bash
# Runs every native suite through CTest; window and end-to-end tests get a virtual X server
# when there is no display.
set -euo pipefail
build=${1:-build}
jobs=$(nproc)
run_ctest() { ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"; }
if [ -n "${DISPLAY:-}" ]; then
  run_ctest
else
  export -f run_ctest
  export build jobs
  xvfb-run -a -s "-screen 0 1600x1000x24" bash -c run_ctest
fi

#!/usr/bin/env bash
# Runs every native suite through CTest; window and end-to-end tests get a virtual X server
# when there is no display.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build"
fi
exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Runs every native suite through CTest; window and end-to-end tests get a virtual X server
# when there is no display.
set -euo pipefail
build=${1:-build}
if [ -z "${DISPLAY:-}" ]; then
  # -noreset: otherwise the server resets whenever its last client leaves, and a test that connects
  # during that moment has its connection refused.
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" bash "$0" "$build"
fi
# Window work off the main thread aborts with a line saying where, in every suite and in the real
# program the window tests start.
export OLVARN_RUNTIME_CHECKS=1
exec ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

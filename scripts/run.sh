#!/usr/bin/env bash
# Starts the program; without a display it runs under a virtual X server.
set -euo pipefail
binary=$1; shift
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$binary" "$@"
fi
echo "No display found: starting Olvarn under Xvfb." >&2
exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$binary" "$@"

#!/usr/bin/env bash
# Starts the program against the window tests' stand-in server, with a private keyring, audio
# daemon and scripted call (tests/e2e/demo.py); without a display it runs under a virtual X server.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")/.." && pwd)
demo=(env OLVARN_KEYRING_SECONDS=86400 sh "$here/tests/credentials/with_keyring.sh"
      python3 "$here/tests/e2e/demo.py" "$build/tests/e2e/olvarn_e2e_host" "$build/src/olvarn" "$build/tests/e2e/olvarn_e2e_server")
if [ -n "${DISPLAY:-}" ]; then
  exec "${demo[@]}"
fi
echo "No display found: starting the demo under Xvfb." >&2
exec xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "${demo[@]}"

#!/bin/sh
# Runs a command on an X server of its own: a new Xvfb on the first free display number (the server
# picks it and reports it, so suites started at the same moment never share one), with a private
# authorisation cookie. Window suites then start from a clean screen (no window manager, windows,
# key grabs or pointer position left by another suite) and can run side by side.
#   own_display.sh <command> [arguments...]
set -eu

dir=$(mktemp -d "${TMPDIR:-/tmp}/olvarn-display.XXXXXX")
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    timeout 10 tail --pid="$server" -f /dev/null || kill -9 "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The server reads every cookie of its file whatever display the entry names; clients look theirs
# up by the display, added once the number is known.
cookie=$(mcookie)
: >"$dir/server"
: >"$dir/client"
xauth -q -f "$dir/server" add :0 . "$cookie"
# -noreset: otherwise the server resets whenever its last client leaves, and a client that connects
# during that moment has its connection refused.
Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp -noreset -screen 0 1600x1000x24 3>"$dir/number" 2>"$dir/log" &
server=$!

tries=0
until [ -s "$dir/number" ] && grep -q '^[0-9][0-9]*$' "$dir/number"; do
  if ! kill -0 "$server" 2>/dev/null || [ "$tries" -ge 300 ]; then
    echo "own_display: Xvfb did not start" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done

export DISPLAY=":$(cat "$dir/number")"
export XAUTHORITY="$dir/client"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

status=0
"$@" || status=$?
exit "$status"

#!/bin/sh
# Runs a command against a private Secret Service: its own session bus, its own home folder and an
# unlocked gnome-keyring-daemon, all gone afterwards. Every step has a time limit. The bus starts
# no services, so nothing else (a second keyring daemon with the real home folder, a desktop's
# unlock prompt) ever takes part.
#   with_keyring.sh <command> [arguments...]
# The whole run ends after OLVARN_KEYRING_SECONDS (600 unless set; the demo sets a day).
set -eu

if [ "${OLVARN_KEYRING_BUS:-}" != "1" ]; then
  OLVARN_KEYRING_BUS=1 exec timeout -k 5 "${OLVARN_KEYRING_SECONDS:-600}" dbus-run-session \
    --config-file="$(dirname "$0")/no_service_bus.conf" -- "$0" "$@"
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/olvarn-keyring.XXXXXX")
daemon=""
cleanup() {
  # A test may have restarted the daemon: the one that owns the name now goes too.
  current=$(timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }') || true
  if [ -n "$current" ] && [ "$current" != "$daemon" ]; then
    kill -CONT "$current" 2>/dev/null || true
    kill "$current" 2>/dev/null || true
    timeout 10 tail --pid="$current" -f /dev/null || true
  fi
  if [ -n "$daemon" ]; then
    kill -CONT "$daemon" 2>/dev/null || true
    kill "$daemon" 2>/dev/null || true
    timeout 10 tail --pid="$daemon" -f /dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT

# The daemon keeps its keyring files under these folders; never the user's own.
export HOME="$root/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Creates the login keyring with this password and leaves it unlocked; returns once the daemon
# owns the Secret Service name.
printf pw | timeout 20 gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon may claim its name on the bus a moment after it returns, later on a busy machine:
# ask for the owner for up to 20 s.
tries=0
while [ -z "$daemon" ] && [ "$tries" -lt 200 ]; do
  daemon=$(timeout 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ { print $2 }') || true
  [ -n "$daemon" ] || sleep 0.1
  tries=$((tries + 1))
done
if [ -z "$daemon" ]; then
  echo "with_keyring.sh: the keyring daemon did not take the Secret Service name" >&2
  exit 1
fi

# OLVARN_KEYRING_PID lets a test stop the daemon to see how callers cope with a service that does not
# answer.
export OLVARN_PRIVATE_KEYRING=1 OLVARN_KEYRING_PID="$daemon"
status=0
"$@" || status=$?
exit "$status"

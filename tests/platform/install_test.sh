#!/usr/bin/env bash
# An installed copy is the desktop's handler of its links: `cmake --install` into a fresh prefix
# (one with a space in it too) leaves an entry whose Exec names the installed program and a
# handler cache that the desktop's own query finds it through, with no user settings at all.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for prefix in "$root/usr" "$root/with space"; do
  cmake --install "$build" --prefix "$prefix" >/dev/null
  entry="$prefix/share/applications/com.vyr.app.desktop"
  exec_line=$(grep '^Exec=' "$entry")
  case "$prefix" in
    *" "*) want="Exec=\"$prefix/bin/olvarn\" %u" ;;
    *) want="Exec=$prefix/bin/olvarn %u" ;;
  esac
  [ "$exec_line" = "$want" ] || { echo "entry in $prefix: $exec_line, wanted $want" >&2; exit 1; }
  [ -x "$prefix/bin/olvarn" ] || { echo "no program in $prefix/bin" >&2; exit 1; }
  grep -qx 'x-scheme-handler/com.vyr.app=com.vyr.app.desktop;' "$prefix/share/applications/mimeinfo.cache" ||
    { echo "the handler cache in $prefix does not name the entry" >&2; exit 1; }
  desktop=(env -u XDG_CURRENT_DESKTOP XDG_DATA_HOME="$root/none" XDG_CONFIG_HOME="$root/none" XDG_DATA_DIRS="$prefix/share")
  handlers=$("${desktop[@]}" gio mime x-scheme-handler/com.vyr.app)
  grep -qx $'\tcom.vyr.app.desktop' <<<"$handlers" || { echo "GIO finds no entry for the links of $prefix: $handlers" >&2; exit 1; }
  # xdg-mime splits its folder list at spaces, so it is asked only where there are none.
  if [[ "$prefix" != *" "* ]]; then
    found=$("${desktop[@]}" xdg-mime query default x-scheme-handler/com.vyr.app)
    [ "$found" = "com.vyr.app.desktop" ] || { echo "xdg-mime finds '$found' for the links of $prefix" >&2; exit 1; }
  fi
  [ -f "$prefix/share/icons/hicolor/512x512/apps/com.vyr.app.png" ] || { echo "no icon in $prefix" >&2; exit 1; }
done
echo "installed copies handle their links"

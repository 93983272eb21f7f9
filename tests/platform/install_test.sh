#!/usr/bin/env bash
# An installed copy is the desktop's handler of its links: `cmake --install` into a fresh prefix
# (with a space, quotes and brackets, or letters beyond ASCII in it too) leaves an entry whose Exec
# names the installed program and a handler cache that the desktop's own query finds it through,
# with no user settings at all; the install manifest lists both, so that removing what it lists
# leaves no handler behind. A prefix an Exec line cannot name is refused before anything is copied.
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
for prefix in "$root/usr" "$root/with space" "$root/usr-Ünïcødé" "$root/it's (x)"; do
  cmake --install "$build" --prefix "$prefix" >/dev/null
  entry="$prefix/share/applications/com.vyr.app.desktop"
  exec_line=$(grep '^Exec=' "$entry")
  case "$prefix" in
    *[\ \'\(\)]*) want="Exec=\"$prefix/bin/olvarn\" %u" ;;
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
  # Everything the install put there is in its manifest: removing what it lists leaves no entry.
  for file in "$prefix/bin/olvarn" "$entry" "$prefix/share/applications/mimeinfo.cache"; do
    grep -qxF "$file" "$build/install_manifest.txt" || { echo "the manifest does not list $file" >&2; exit 1; }
  done
  while IFS= read -r file || [ -n "$file" ]; do rm -f "$file"; done <"$build/install_manifest.txt"
  left=$(find "$prefix" -type f)
  [ -z "$left" ] || { echo "removing the manifest's files left: $left" >&2; exit 1; }
  handlers=$("${desktop[@]}" gio mime x-scheme-handler/com.vyr.app 2>&1 || true)
  if grep -q 'com.vyr.app.desktop' <<<"$handlers"; then echo "a handler stays after the uninstall: $handlers" >&2; exit 1; fi
done
# A prefix an Exec line cannot name: refused, with nothing copied.
for prefix in "$root/100%" "$root/tab$(printf '\t')here"; do
  if cmake --install "$build" --prefix "$prefix" >/dev/null 2>&1; then echo "installed into $prefix" >&2; exit 1; fi
  [ ! -e "$prefix" ] || { echo "a refused install into $prefix copied: $(find "$prefix")" >&2; exit 1; }
done
echo "installed copies handle their links"

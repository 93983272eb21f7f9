#!/usr/bin/env bash
# `make demo` against a copy of the Makefile in a skeleton tree whose npm, cmake and scripts log what
# they are asked: the first run bundles, configures and builds the demo's own targets alone; a second
# run with nothing changed bundles and configures nothing; a changed source bundles again, a changed
# front-end test does not.
# Usage: demo_make_test.sh <source dir>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree bin=$work/bin log=$work/log
mkdir -p "$tree/scripts" "$tree/web/src" "$tree/web/brand" "$tree/web/public" "$tree/web/scripts" "$bin"
cp "$src/Makefile" "$tree/"
for f in src/main.tsx src/main.test.tsx brand/mark.svg public/site.webmanifest scripts/brand.mjs \
         index.html package.json package-lock.json vite.config.ts tsconfig.json; do
  echo "$f" >"$tree/web/$f"
done
old=$(( $(date +%s) - 100 ))
find "$tree/web" -type f -exec touch -d "@$old" {} +
printf 'echo setup >>%q\n' "$log" >"$tree/scripts/setup.sh"
printf 'echo "demo.sh $*" >>%q\n' "$log" >"$tree/scripts/demo.sh"
cat >"$bin/npm" <<SH
#!/bin/sh
echo "npm \$*" >>"$log"
mkdir -p dist && echo page >dist/index.html
SH
cat >"$bin/cmake" <<SH
#!/bin/sh
echo "cmake \$*" >>"$log"
case "\$*" in *"-S . -B b "*) mkdir -p b && : >b/build.ninja ;; esac
SH
chmod +x "$bin/npm" "$bin/cmake"

fail=0
run() {  # run <what> <expected log>
  : >"$log"
  (cd "$tree" && PATH="$bin:$PATH" env -u MAKEFLAGS -u MAKEOVERRIDES -u MFLAGS -u MAKELEVEL -u WERROR -u BUILD -u CMAKE_FLAGS -u JOBS make --no-print-directory -s demo BUILD=b JOBS=2 >/dev/null)
  got=$(grep -v '^setup$' "$log")
  if [ "$got" != "$2" ]; then
    printf 'FAIL %s:\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$got"
    fail=1
  else
    echo "ok   $1"
  fi
}
build="cmake --build b -j 2 --target olvarn olvarn_e2e_host olvarn_e2e_server
demo.sh b"
run "the first run" "npm run bundle
cmake -S . -B b -G Ninja -DOLVARN_WERROR=OFF
$build"
run "a second run with nothing changed" "$build"
touch "$tree/web/src/main.test.tsx"
run "a run after a front-end test changed" "$build"
touch "$tree/web/src/main.tsx"
run "a run after a front-end source changed" "npm run bundle
$build"
exit $fail

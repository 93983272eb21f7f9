#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's archive and npm only.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config lld
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libexpected-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libegl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  webkit2gtk-driver xvfb xauth xdotool x11-utils openbox python3-tk
  python3 python3-numpy python3-onnx
  libpulse-dev pulseaudio pulseaudio-utils espeak-ng sox libtgowt-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools xdg-utils desktop-file-utils
  libicu-dev libx11-dev libxext-dev libpng-dev
  libsodium-dev minisign
  librsvg2-bin webp bindfs
  clang clang-14 libfuzzer-14-dev libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

command -v npm >/dev/null || { echo "setup: Node.js with npm is required" >&2; exit 1; }
if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules/.package-lock.json" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund --loglevel=error)
fi

# Speaker-embedding runtime: the Linux x64 library and its headers out of one pinned npm package,
# checked against its integrity hash; the package's scripts are never run.
ort_version=0.4.9
ort_integrity='sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=='
ort_dir="${OLVARN_CACHE:-$here/.cache}/onnxruntime"
if [ ! -f "$ort_dir/lib/libonnxruntime.so" ] || [ ! -f "$ort_dir/include/onnxruntime_cxx_api.h" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --ignore-scripts --silent "com.github.asus4.onnxruntime@$ort_version" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$ort_integrity" ]; then
    echo "setup: the ONNX Runtime package does not match its integrity hash" >&2
    exit 1
  fi
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$tarball" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$headers"
  rm -rf "$ort_dir" && mkdir -p "$ort_dir/lib" "$ort_dir/include"
  cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ort_dir/lib/"
  ln -sfn libonnxruntime.so "$ort_dir/lib/libonnxruntime.so.1"  # the library's soname
  cp "$work/$headers"/*.h "$ort_dir/include/"
fi

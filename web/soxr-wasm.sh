#!/bin/sh
# Builds Debian's libsoxr for WebAssembly with emscripten, into
# build/soxr-wasm (or DIR): the page's song resamples the chips beside the
# YM2413 with it, as quarvox-play does. The source comes from Debian
# (apt-get source libsoxr, which needs a deb-src line in apt's sources).
#
#   web/soxr-wasm.sh [DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$root/build/soxr-wasm"}
if [ -f "$out/lib/libsoxr.a" ]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get source --quiet libsoxr >source.log 2>&1; then
    cat source.log >&2
    echo "soxr-wasm.sh: apt-get source libsoxr failed: apt's sources need a deb-src line" >&2
    exit 1
fi
emcmake cmake -S libsoxr-*/ -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF \
    -DCMAKE_INSTALL_PREFIX="$out" -Wno-dev >build.log 2>&1 || { cat build.log >&2; exit 1; }
cmake --build build -j 4 >>build.log 2>&1 && cmake --install build >>build.log 2>&1 ||
    { cat build.log >&2; exit 1; }
echo "soxr-wasm.sh: $out/lib/libsoxr.a"

#!/bin/sh
# Builds Debian's libsoxr for WebAssembly with emscripten, into
# build/soxr-wasm (or DIR): the page's song resamples the chips beside the
# YM2413 with it, as quarvox-play does. The source comes from Debian: apt-get
# source libsoxr, with an apt configuration of its own under a temporary
# folder (the deb-src lines of the machine's own deb sources, their own lists
# and cache), so that /etc/apt is neither needed nor touched.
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
apt=$work/apt
mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
# Every deb source of the machine's, as one-line deb-src entries: from the
# deb822 files (Types, URIs, Suites, Components, Signed-By) and from
# sources.list.
{
    for list in /etc/apt/sources.list.d/*.sources; do
        [ -f "$list" ] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && uris != "") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                        printf "deb-src%s %s %s %s\n", key, u[i], s[j], comps
                }
                types = uris = suites = comps = key = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^#/ { next }
            { field = $1; sub(/:$/, "", field); $1 = ""; sub(/^ /, "") }
            field == "Types" { types = $0 }
            field == "URIs" { uris = $0 }
            field == "Suites" { suites = $0 }
            field == "Components" { comps = $0 }
            field == "Signed-By" { key = " [signed-by=" $0 "]" }
            END { flush() }' "$list"
    done
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
    done
} >"$apt/sources.list"
set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=true
if ! apt-get "$@" update >source.log 2>&1 || ! apt-get "$@" source --quiet libsoxr >>source.log 2>&1; then
    cat source.log >&2
    echo "soxr-wasm.sh: apt-get source libsoxr failed (its deb-src lines: $apt/sources.list)" >&2
    cat "$apt/sources.list" >&2
    exit 1
fi
emcmake cmake -S libsoxr-*/ -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF \
    -DCMAKE_INSTALL_PREFIX="$out" -Wno-dev >build.log 2>&1 || { cat build.log >&2; exit 1; }
cmake --build build -j 4 >>build.log 2>&1 && cmake --install build >>build.log 2>&1 ||
    { cat build.log >&2; exit 1; }
echo "soxr-wasm.sh: $out/lib/libsoxr.a"

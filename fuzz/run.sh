#!/usr/bin/env bash
# Builds the fuzz target and runs it from the seed corpus for a given time.
#   fuzz/run.sh [SECONDS]        (default 60)
# New inputs go to a scratch corpus that is removed afterwards; a crashing
# input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build/fuzz/findings
build/fuzz/quarvox_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -dict=fuzz/tone.dict -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
    "$scratch" fuzz/corpus

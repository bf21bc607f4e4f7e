#!/usr/bin/env bash
# Builds the fuzz targets and runs one from its seed corpus for a given time.
#   fuzz/run.sh [SECONDS] [run|decode|synth|vgm|formats|chip]   (default: 60 seconds of run)
# run feeds tone files to the converter, decode feeds register text to
# quarvox-decode's reader, synth feeds register bytes, pitch, lengths and
# writes to the synthesizer, vgm feeds VGM logs to the reader and the tone
# search, formats feeds bytes to the readers of the trackers' and drivers'
# formats, chip feeds bus events and write lists to the whole chip. New
# inputs go to a scratch corpus that is removed
# afterwards; a crashing input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "${2:-run}" in
run) binary=quarvox_fuzz corpus=fuzz/corpus dict=fuzz/tone.dict ;;
decode) binary=quarvox_fuzz_decode corpus=fuzz/corpus-decode dict=fuzz/decode.dict ;;
synth) binary=quarvox_fuzz_synth corpus=fuzz/corpus-synth dict= ;;
vgm) binary=quarvox_fuzz_vgm corpus=fuzz/corpus-vgm dict=fuzz/vgm.dict ;;
formats) binary=quarvox_fuzz_formats corpus=fuzz/corpus-formats dict=fuzz/formats.dict ;;
chip) binary=quarvox_fuzz_chip corpus=fuzz/corpus-chip dict= ;;
*) echo "usage: fuzz/run.sh [SECONDS] [run|decode|synth|vgm|formats|chip]" >&2; exit 2 ;;
esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build/fuzz/findings
# Only the closing statistics are shown; the progress lines go to a log.
if ! build/fuzz/"$binary" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    ${dict:+-dict="$dict"} -artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
    "$scratch" "$corpus" >"$scratch/log" 2>&1; then
    cat "$scratch/log"
    echo "fuzz/run.sh: $binary found a fault; the input is in build/fuzz/findings/" >&2
    exit 1
fi
grep -E '^(#[0-9]+[[:space:]]+DONE|Done|stat::)' "$scratch/log"
rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$scratch/log")
echo "fuzz/run.sh: $binary: ${rate:-?} inputs a second"

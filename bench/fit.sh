#!/usr/bin/env bash
# The quarvox-fit benchmark: how close the fitted tone comes, and how long
# the search takes.
#   - Tones the chip made: COUNT random tones (seeded, bench/fit_targets) at
#     random notes and lengths, rendered by quarvox-render and fitted; the
#     count within 1 dB and the median time.
#   - Real instruments: a note of each of the 15 General MIDI instruments the
#     chip has in ROM, rendered by fluidsynth from Debian's
#     timgm6mb-soundfont, fitted at that note (--note); against the distance
#     of the chip's own ROM
#     instrument of that name at the same note (the distance does not depend
#     on the level, so its volume does not matter).
#
#   bench/fit.sh            100 tones, the 15 instruments
#   bench/fit.sh --quick    3 tones and 2 instruments, short searches: the
#                           figures mean nothing
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --quick ]; then
    count=3 instruments=2 fit_args=(--generations 5)
else
    count=100 instruments=15 fit_args=()
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
cd build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== quarvox-fit: $count tones the chip made (seed 7), ${fit_args[*]:-the default search}"
./fit_targets tones "$count" 7 "$work" > "$work/targets"
within=0
times=()
while read -r tone note length; do
    ./quarvox-render "$tone" -n "$note" -l "$length" --release 0.3 -o "$work/target.wav"
    if ! line=$(./quarvox-fit "$work/target.wav" "${fit_args[@]}" -o "$work/fit.txt" 2>&1 | tail -1); then
        printf '%-14s note %3d  %5.2f s  refused: %s\n' "$(basename "$tone")" "$note" "$length" "$line"
        continue
    fi
    distance=$(sed -E 's/.*distance ([0-9.]+) dB.*/\1/' <<<"$line")
    seconds=$(sed -E 's/.* in ([0-9.]+) s.*/\1/' <<<"$line")
    times+=("$seconds")
    close=$(awk -v d="$distance" 'BEGIN { print (d <= 1.0) ? 1 : 0 }')
    within=$((within + close))
    printf '%-14s note %3d  %5.2f s  distance %6.2f dB  %5.1f s\n' "$(basename "$tone")" "$note" \
        "$length" "$distance" "$seconds"
done < "$work/targets"
median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "within 1 dB: $within of $count; median search time ${median} s on $(nproc) cores"

soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
if ! command -v fluidsynth >/dev/null || [ ! -f "$soundfont" ]; then
    echo "(fluidsynth or $soundfont missing: the real instruments are left out)"
    exit 0
fi
echo
echo "== quarvox-fit: General MIDI instruments against the chip's ROM instrument of the name"
# ROM instrument, its name, the General MIDI program (from 0), the note.
rom=(
    "1 violin 40 69" "2 guitar 24 57" "3 piano 0 60" "4 flute 73 72" "5 clarinet 71 62"
    "6 oboe 68 69" "7 trumpet 56 65" "8 organ 16 60" "9 horn 60 57" "10 synthesizer 81 60"
    "11 harpsichord 6 60" "12 vibraphone 11 72" "13 synth-bass 38 40" "14 acoustic-bass 32 40"
    "15 electric-guitar 27 57"
)
closer=0
for entry in "${rom[@]:0:$instruments}"; do
    read -r number name program note <<<"$entry"
    ./fit_targets midi "$program" "$note" "$work/note.mid"
    fluidsynth -q -n -i -g 1.0 -r 48000 -F "$work/$name.wav" "$soundfont" "$work/note.mid" >/dev/null 2>&1
    # The note is known, as the ROM instrument's: the comparison is of the
    # timbre at that note.
    if ! line=$(./quarvox-fit "$work/$name.wav" --note "$note" "${fit_args[@]}" -o "$work/fit.txt" 2>&1 | tail -1); then
        printf '%-16s refused: %s\n' "$name" "$line"
        continue
    fi
    fitted=$(sed -E 's/.*distance ([0-9.]+) dB.*/\1/' <<<"$line")
    ./quarvox-render -r "00 00 00 00 00 00 00 00" --instrument "$number" -n "$note" -l 1 \
        --release 0.5 -o "$work/rom.wav"
    own=$(./quarvox-fit --compare "$work/$name.wav" "$work/rom.wav" | sed 's/ dB//')
    better=$(awk -v f="$fitted" -v r="$own" 'BEGIN { print (f < r) ? 1 : 0 }')
    closer=$((closer + better))
    printf '%-16s program %3d note %3d  fitted %6.2f dB  ROM instrument %2d %6.2f dB\n' "$name" \
        "$program" "$note" "$fitted" "$number" "$own"
done
echo "the fitted tone closer than the ROM instrument: $closer of $instruments"

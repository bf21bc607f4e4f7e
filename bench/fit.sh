#!/usr/bin/env bash
# The quarvox-fit benchmark: how close the fitted tone comes, and how long
# the search takes. Its goals, each printed with its count:
#   - Tones the chip made: COUNT random tones (seeded, bench/fit_targets) at
#     random notes and lengths, rendered by quarvox-render and fitted
#     without --note; at least 60 of 100 within 1 dB, the median search
#     under 10 s.
#   - The same renders through --dc-block (an AC-coupled input) fit within
#     0.3 dB of the raw ones (the first ten tones).
#   - Real instruments: a note of each of the 15 General MIDI instruments the
#     chip has in ROM, rendered by fluidsynth from Debian's
#     timgm6mb-soundfont and fitted without --note. The fit's --render
#     (played at the note, volume and key-up it reports) is compared with
#     the recording, against the chip's own ROM instrument of that name at
#     the recorded note and its best volume: closer on at least 13 of 15.
#   - The decay: on the seven plucked and struck ones, the fit's level (10
#     ms RMS, dB below its loudest) at 0.2, 0.5, 0.9 and 1.2 s within 6 dB
#     of the recording's.
#
#   bench/fit.sh            100 tones, the 15 instruments
#   bench/fit.sh --quick    3 tones and 2 instruments, short searches: the
#                           figures mean nothing
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --quick ]; then
    count=3 instruments=2 blocked=2 fit_args=(--generations 5)
else
    count=100 instruments=15 blocked=10 fit_args=()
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
n=0
steady=0
while read -r tone note length; do
    n=$((n + 1))
    ./quarvox-render "$tone" -n "$note" -l "$length" --release 0.3 -o "$work/target.wav"
    if ! line=$(./quarvox-fit "$work/target.wav" "${fit_args[@]}" --summary -o "$work/fit.txt" 2>&1 | tail -1); then
        printf '%-14s note %3d  %5.2f s  refused: %s\n' "$(basename "$tone")" "$note" "$length" "$line"
        continue
    fi
    distance=$(sed -E 's/.*distance=([0-9.]+).*/\1/' <<<"$line")
    seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
    times+=("$seconds")
    close=$(awk -v d="$distance" 'BEGIN { print (d <= 1.0) ? 1 : 0 }')
    within=$((within + close))
    extra=""
    if [ "$n" -le "$blocked" ]; then
        ./quarvox-render "$tone" -n "$note" -l "$length" --release 0.3 --dc-block -o "$work/blocked.wav"
        line=$(./quarvox-fit "$work/blocked.wav" "${fit_args[@]}" --summary -o "$work/fit.txt" 2>&1 | tail -1)
        through=$(sed -E 's/.*distance=([0-9.]+).*/\1/' <<<"$line")
        same=$(awk -v a="$distance" -v b="$through" 'BEGIN { d = a - b; print (d <= 0.3 && d >= -0.3) ? 1 : 0 }')
        steady=$((steady + same))
        extra="  --dc-block ${through} dB"
    fi
    printf '%-14s note %3d  %5.2f s  distance %6.2f dB  %5.1f s%s\n' "$(basename "$tone")" "$note" \
        "$length" "$distance" "$seconds" "$extra"
done < "$work/targets"
median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
echo "within 1 dB: $within of $count (goal 60 of 100); median search time ${median} s on $(nproc) cores (goal 10 s)"
echo "raw and --dc-block within 0.3 dB of each other: $steady of $blocked"

soundfont=/usr/share/sounds/sf2/TimGM6mb.sf2
if ! command -v fluidsynth >/dev/null || [ ! -f "$soundfont" ]; then
    echo "(fluidsynth or $soundfont missing: the real instruments are left out)"
    exit 0
fi
echo
echo "== quarvox-fit: General MIDI instruments, fitted without --note, against the chip's ROM instrument of the name"
# ROM instrument, its name, the General MIDI program (from 0), the note,
# whether it is plucked or struck (its decay is measured).
rom=(
    "1 violin 40 69 -" "2 guitar 24 57 decays" "3 piano 0 60 decays" "4 flute 73 72 -"
    "5 clarinet 71 62 -" "6 oboe 68 69 -" "7 trumpet 56 65 -" "8 organ 16 60 -" "9 horn 60 57 -"
    "10 synthesizer 81 60 -" "11 harpsichord 6 60 decays" "12 vibraphone 11 72 decays"
    "13 synth-bass 38 40 decays" "14 acoustic-bass 32 40 decays" "15 electric-guitar 27 57 decays"
)
closer=0
decaying=0
decayed=0
for entry in "${rom[@]:0:$instruments}"; do
    read -r number name program note decays <<<"$entry"
    ./fit_targets midi "$program" "$note" "$work/note.mid"
    fluidsynth -q -n -i -g 1.0 -r 48000 -F "$work/$name.wav" "$soundfont" "$work/note.mid" >/dev/null 2>&1
    if ! line=$(./quarvox-fit "$work/$name.wav" "${fit_args[@]}" --summary --render "$work/fit.wav" \
                -o "$work/fit.txt" 2>&1 | tail -1); then
        printf '%-16s refused: %s\n' "$name" "$line"
        continue
    fi
    played=$(sed -E 's/.*note=([^ ]+) .*volume=([0-9]+).*/\1, volume \2/' <<<"$line")
    fitted=$(./quarvox-fit --compare "$work/$name.wav" "$work/fit.wav" | sed 's/ dB//')
    # The ROM instrument at the recorded note, at its best volume.
    own=1000
    for volume in $(seq 0 15); do
        ./quarvox-render -r "00 00 00 00 00 00 00 00" --instrument "$number" -n "$note" -l 1 \
            --release 0.5 -v "$volume" -o "$work/rom.wav"
        at=$(./quarvox-fit --compare "$work/$name.wav" "$work/rom.wav" | sed 's/ dB//')
        own=$(awk -v a="$at" -v b="$own" 'BEGIN { print (a < b) ? a : b }')
    done
    better=$(awk -v f="$fitted" -v r="$own" 'BEGIN { print (f < r) ? 1 : 0 }')
    closer=$((closer + better))
    decay=""
    if [ "$decays" = decays ]; then
        decaying=$((decaying + 1))
        read -r -a want <<<"$(./fit_targets levels "$work/$name.wav")"
        read -r -a got <<<"$(./fit_targets levels "$work/fit.wav")"
        ok=$(awk -v w="${want[*]}" -v g="${got[*]}" 'BEGIN { split(w, a); split(g, b); ok = 1;
            for (i = 1; i <= 4; ++i) { d = a[i] - b[i]; if (d > 6 || d < -6) ok = 0 } print ok }')
        decayed=$((decayed + ok))
        decay="  levels ${want[*]} / ${got[*]} dB$([ "$ok" = 1 ] && echo "" || echo " (off)")"
    fi
    printf '%-16s program %3d note %3d  fitted %6.2f dB (%s)  ROM instrument %2d %6.2f dB%s\n' "$name" \
        "$program" "$note" "$fitted" "$played" "$number" "$own" "$decay"
done
echo "the fitted tone closer than the ROM instrument: $closer of $instruments (goal 13 of 15)"
echo "decaying as the recording does (within 6 dB at 0.2, 0.5, 0.9, 1.2 s): $decayed of $decaying (goal: all)"

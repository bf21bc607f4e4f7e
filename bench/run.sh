#!/usr/bin/env bash
# Builds the release program and the benchmarks, then prints
#   - start-up: quarvox against a static C program that opens the same file,
#     reads it and prints a line, interleaved;
#   - throughput: quarvox against `wc -l` on a file of comment lines followed
#     by the tone's values, and peak memory against a tiny file's;
#   - the reader's in-process throughput on a few shapes of input;
#   - the synthesizer: its per-frame step in process, and quarvox-render as a
#     whole process writing a 60 s note to /dev/null, raw and as 48 kHz WAV;
#   - quarvox-play on the real logs beside the project (../shared/real-vgm):
#     the two in rhythm mode, and two melody songs through their loops, raw
#     and as 48 kHz WAV, as a multiple of real time;
#   - quarvox-play on a whole MSX song of the three chips (bench/msx_song):
#     the YM2413 alone, the whole song at the chip's rate and at 48 kHz;
#   - quarvox-rip on a large VGM log shaped like real ones: its throughput on
#     the plain log (against cat), and on the log gzipped against
#     `gzip -dc > /dev/null` on the same file, interleaved; and, when the real
#     logs are beside the project (../shared/real-vgm), one of them repeated
#     to the same size.
#
#   bench/run.sh            full figures (300 start-ups, a 256 MiB file)
#   bench/run.sh --quick    each measurement once over small inputs, figures not meaningful
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = --quick ]; then
    startups=3 big_runs=1 size_mib=4 bench_args=(--benchmark_min_time=0.001) note=1s renders=1
    log_mib=4 rips=1
else
    startups=300 big_runs=20 size_mib=256 bench_args=() note=60s renders=11
    log_mib=256 rips=11
fi

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
cd build/bench

cp ../../examples/piano.txt tiny.txt
line='; the quick brown fox jumps over the lazy dog, 0123456789 ABCDEFGHIJ'
{ yes "$line" | head -c $((size_mib * 1024 * 1024)) || true; printf '\n'; cat tiny.txt; } > comments.txt
bytes=$(stat -c %s comments.txt)

# The median in milliseconds of the harness line for LABEL.
median_ms() { awk -v label="$1" '$1 == label { print $5 }'; }

echo "== start-up: converting a tone, $startups runs each, interleaved"
./bench_harness "$startups" quarvox ./quarvox tiny.txt ::: baseline ./startup_baseline tiny.txt

echo
echo "== throughput: $((bytes / 1024 / 1024)) MiB of comment lines before the values, $big_runs runs each"
out=$(./bench_harness "$big_runs" quarvox ./quarvox comments.txt ::: wc-l wc -l comments.txt)
echo "$out"
for label in quarvox wc-l; do
    ms=$(median_ms "$label" <<<"$out")
    awk -v b="$bytes" -v ms="$ms" -v l="$label" 'BEGIN { printf "%-12s %.2f GB/s\n", l, b / (ms * 1e6) }'
done

echo
echo "== peak memory: the large file against the tiny one"
./bench_harness "$big_runs" large ./quarvox comments.txt ::: tiny ./quarvox tiny.txt | grep -v '^ratio'

echo
echo "== reader in-process"
./reader_bench "${bench_args[@]}"

echo
echo "== the formats' readers in-process: a tone text of many tones"
./formats_bench "${bench_args[@]}"

echo
echo "== synthesizer in-process (x_real_time: chip samples per second / 49716)"
./synth_bench "${bench_args[@]}"
echo "== the whole chip in-process (x_real_time: frames per second / 49716)"
./chip_bench "${bench_args[@]}"

echo
echo "== quarvox-render: a $note note to /dev/null, $renders runs each"
out=$(./bench_harness "$renders" raw ./quarvox-render tiny.txt -l "$note" --release 0 --format raw -o /dev/null \
    ::: wav-48k ./quarvox-render tiny.txt -l "$note" --release 0 --format wav -o /dev/null)
echo "$out"
seconds=${note%s}
for label in raw wav-48k; do
    ms=$(median_ms "$label" <<<"$out")
    awk -v s="$seconds" -v ms="$ms" -v l="$label" 'BEGIN { printf "%-12s %.0f times real time\n", l, s * 1000 / ms }'
done

real_logs=../../../shared/real-vgm
if [ -d "$real_logs" ]; then
    echo
    echo "== quarvox-play: the real logs beside the project, $renders runs each (x real time: music / wall time)"
    # Two with rhythm mode throughout, then two melody songs played through
    # their loop to a few minutes.
    for entry in "msx-music-generator-title_screen_fm.vgm" "msx-edu-opll-demo.vgm" \
        "msx-music-generator-demo_fm.vgm --loops 40" "vgm-parser-test.vgm --loops 40"; do
        read -r log_name loop_args <<<"$entry"
        log="$real_logs/$log_name"
        # shellcheck disable=SC2086 # the loop options are words
        frames=$(( $(./quarvox-play "$log" $loop_args --format raw -o - 2>/dev/null | wc -c) / 2 ))
        # shellcheck disable=SC2086
        out=$(./bench_harness "$renders" raw ./quarvox-play "$log" $loop_args --format raw -o /dev/null \
            ::: wav-48k ./quarvox-play "$log" $loop_args -o /dev/null 2>/dev/null)
        for label in raw wav-48k; do
            ms=$(median_ms "$label" <<<"$out")
            awk -v f="$frames" -v ms="$ms" -v l="$label" -v n="$log_name $loop_args" \
                'BEGIN { printf "%-52s %-8s %7.1f s of music  %8.1f ms  %5.0f times real time\n", n, l, f / 49716, ms, f / 49716 * 1000 / ms }'
        done
    done
fi

echo
echo "== quarvox-play: a whole MSX song of 3 minutes (YM2413 in rhythm mode, AY-3-8910, SCC), $renders runs each"
./msx_song 180 msx-song.vgm
frames=$(( $(./quarvox-play msx-song.vgm --format raw -o - | wc -c) / 2 ))
out=$(./bench_harness "$renders" ym2413 ./quarvox-play msx-song.vgm --chips ym2413 --rate native -o /dev/null \
    ::: whole ./quarvox-play msx-song.vgm --rate native -o /dev/null)
out+=$'\n'$(./bench_harness "$renders" ym2413-48k ./quarvox-play msx-song.vgm --chips ym2413 -o /dev/null \
    ::: whole-48k ./quarvox-play msx-song.vgm -o /dev/null)
echo "$out"
for label in ym2413 whole ym2413-48k whole-48k; do
    ms=$(median_ms "$label" <<<"$out")
    awk -v f="$frames" -v ms="$ms" -v l="$label" \
        'BEGIN { printf "%-12s %8.1f ms  %5.0f times real time\n", l, ms, f / 49716 * 1000 / ms }'
done

echo
echo "== quarvox-rip: a $log_mib MiB VGM log, $rips runs each"
./vgm_log "$log_mib" song.vgm
gzip -6 -c song.vgm > song.vgz
log_bytes=$(stat -c %s song.vgm)
out=$(./bench_harness "$rips" rip ./quarvox-rip -q song.vgm ::: cat cat song.vgm)
echo "$out"
ms=$(median_ms rip <<<"$out")
awk -v b="$log_bytes" -v ms="$ms" 'BEGIN { printf "rip          %.2f GB/s on the plain log\n", b / (ms * 1e6) }'
./bench_harness "$rips" rip-vgz ./quarvox-rip -q song.vgz ::: gzip-dc gzip -dc song.vgz
real=../../../shared/real-vgm/msx-music-generator-title_screen_fm.vgm
if [ -f "$real" ]; then
    ./vgm_log "$log_mib" real.vgm "$real"
    real_bytes=$(stat -c %s real.vgm)
    out=$(./bench_harness "$rips" rip-real ./quarvox-rip -q real.vgm ::: cat cat real.vgm)
    echo "$out"
    ms=$(median_ms rip-real <<<"$out")
    awk -v b="$real_bytes" -v ms="$ms" 'BEGIN { printf "rip-real     %.2f GB/s on a real log repeated\n", b / (ms * 1e6) }'
fi

#!/usr/bin/env bash
# Frame building with one worker thread and with N, beside N one-thread builds in N processes of their own
# at once: those share nothing but the machine (cores, caches, memory), so their sum is the most the machine
# gives for N builds at a time. Rounds interleave the three so that a change in the machine's load touches
# all of them alike.
#
#   bash bench/frame_scaling.sh [BUILD_DIR] [--workload A|B] [--threads N] [--seconds S] [--rounds R]
#
# BUILD_DIR is a Release build tree (default build/rel). Run it on an idle machine.
set -euo pipefail

build=build/rel
if [[ $# -gt 0 && $1 != --* ]]; then
    build=$1
    shift
fi
workload=B threads=8 seconds=8 rounds=3
while [[ $# -gt 0 ]]; do
    case $1 in
        --workload) workload=$2 ;;
        --threads) threads=$2 ;;
        --seconds) seconds=$2 ;;
        --rounds) rounds=$2 ;;
        *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
bench=$build/bench/kz_frame_bench
[[ -x $bench ]] || { echo "no $bench: build the target kz_frame_bench first" >&2; exit 2; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Frames per second of one run's report.
rate() { awk '/built frames\/s/ { print $3 }' "$1"; }

run() {  # run NAME THREADS
    "$bench" --workload "$workload" --threads "$2" --seconds "$seconds" >"$out/$1" 2>&1
    rate "$out/$1"
}

echo "workload $workload, $seconds s per run, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %14s %14s %22s\n' round "1 thread" "$threads threads" "$threads processes (sum)"
for ((r = 1; r <= rounds; ++r)); do
    one=$(run one 1)
    many=$(run many "$threads")
    pids=()
    for ((p = 1; p <= threads; ++p)); do
        "$bench" --workload "$workload" --threads 1 --seconds "$seconds" >"$out/proc$p" 2>&1 &
        pids+=($!)
    done
    wait "${pids[@]}"
    sum=0
    for ((p = 1; p <= threads; ++p)); do
        sum=$(awk -v a="$sum" -v b="$(rate "$out/proc$p")" 'BEGIN { print a + b }')
    done
    printf '%-6s %14s %14s %22s\n' "$r" "$one" "$many" "$sum"
    echo "$one $many $sum" >>"$out/rounds"
done
awk -v n="$threads" '
    { one += $1; many += $2; procs += $3; ++k }
    END {
        one /= k; many /= k; procs /= k
        printf "mean   %14.1f %14.1f %22.1f\n", one, many, procs
        printf "%d threads: %.2fx one thread; %d processes: %.2fx one thread; threads / processes: %.2f\n",
               n, many / one, n, procs / one, many / procs
    }' "$out/rounds"

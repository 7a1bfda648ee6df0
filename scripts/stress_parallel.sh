#!/usr/bin/env bash
# Runs one gtest filter in PROCS processes side by side, ROUNDS times, each process bounded by TIMEOUT
# seconds. Fails when any process fails or hangs (a process that outlives its bound is killed and counted).
#   stress_parallel.sh BINARY FILTER [PROCS=8] [ROUNDS=10] [TIMEOUT=120]
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 BINARY FILTER [PROCS] [ROUNDS] [TIMEOUT_SECONDS]" >&2
    exit 2
fi
binary=$1
filter=$2
procs=${3:-8}
rounds=${4:-10}
bound=${5:-120}

if [ ! -x "$binary" ]; then
    echo "stress_parallel: $binary is not an executable" >&2
    exit 2
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

failed=0
hung=0
for round in $(seq 1 "$rounds"); do
    pids=()
    for p in $(seq 1 "$procs"); do
        timeout -k 10 "$bound" "$binary" --gtest_filter="$filter" >"$logs/$round.$p.log" 2>&1 &
        pids+=("$!")
    done
    for i in "${!pids[@]}"; do
        p=$((i + 1))
        wait "${pids[$i]}"
        rc=$?
        if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
            hung=$((hung + 1))
            echo "stress_parallel: round $round process $p did not end within ${bound}s" >&2
            tail -n 20 "$logs/$round.$p.log" >&2
        elif [ "$rc" -ne 0 ]; then
            failed=$((failed + 1))
            echo "stress_parallel: round $round process $p failed (exit $rc)" >&2
            tail -n 40 "$logs/$round.$p.log" >&2
        fi
    done
    echo "stress_parallel: round $round of $rounds done ($hung hung, $failed failed so far)"
done

total=$((procs * rounds))
echo "stress_parallel: $filter: $total runs, $hung hung, $failed failed"
[ "$hung" -eq 0 ] && [ "$failed" -eq 0 ]

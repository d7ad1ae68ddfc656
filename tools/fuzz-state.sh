#!/usr/bin/env bash
# The saved-state fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer): setStateInformation on
# mutated blocks, starting from real saved states and damaged ones (tests/fuzz). Each input must restore without a
# crash, leak or hang (10 s), with every parameter inside its range. The run stops at the first finding and keeps
# the input in <run folder>/artifacts; what it learns stays in <run folder>/corpus for the next run.
#
# Usage: bash tools/fuzz-state.sh [--runs N] [--seconds N] [--workers N]    (default: --runs 10000000, one worker;
#        with more workers, that many fuzzers run side by side on the same corpus, sharing the runs between them)
# Run folder: build-sanitize-fuzz/fuzz-state (under $KELVO_SANITIZE_ROOT when set).
set -euo pipefail
source "$(dirname "$0")/sanitize-common.sh"

runs=10000000
seconds=
workers=1
usage="usage: bash tools/fuzz-state.sh [--runs N] [--seconds N] [--workers N]"
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs=$2; seconds=; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
[[ "$runs" =~ ^[0-9]+$ && "$workers" =~ ^[1-9][0-9]*$ && "$seconds" =~ ^[0-9]*$ ]] || { echo "$usage" >&2; exit 2; }

kelvoEnsureClang
kelvoConfigureFuzz
cmake --build "$kelvoFuzzDir" -j "$kelvoJobs" --target kelvo_state_fuzzer kelvo_state_seeds

run="$kelvoFuzzDir/fuzz-state"
mkdir -p "$run/corpus" "$run/artifacts"
rm -rf "$run/seeds"
"$kelvoFuzzDir/tests/hardening/kelvo_state_seeds" "$run/seeds"

start=$SECONDS
rm -f "$run"/worker-*.log
pids=()
for w in $(seq 1 "$workers"); do
    : >"$run/worker-$w.log"
    if [ -n "$seconds" ]; then
        limit=("-max_total_time=$seconds")
    else
        # The runs shared out, the first workers taking one more where they do not divide evenly.
        limit=("-runs=$((runs / workers + (w <= runs % workers ? 1 : 0)))")
    fi
    "$kelvoFuzzDir/tests/hardening/kelvo_state_fuzzer" "${limit[@]}" -seed="$w$RANDOM" -max_len=4096 -timeout=10 \
        -rss_limit_mb=4096 -dict="$kelvoRoot/tests/fuzz/state.dict" -artifact_prefix="$run/artifacts/" \
        -print_final_stats=1 "$run/corpus" "$run/seeds" >"$run/worker-$w.log" 2>&1 &
    pids+=($!)
done
# The first worker's progress on the terminal.
tail -n +1 --pid="${pids[0]}" -f "$run/worker-1.log" |
    grep --line-buffered -E "^#[0-9]+.*(pulse|DONE)|ERROR|SUMMARY|kelvo_state_fuzzer|Test unit written" || true
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
elapsed=$((SECONDS - start))

executed=0
rss=0
for w in $(seq 1 "$workers"); do
    log="$run/worker-$w.log"
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    r=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
    executed=$((executed + n))
    rss=$((r > rss ? r : rss))
done
if [ "$status" -ne 0 ]; then
    for w in $(seq 1 "$workers"); do
        grep -E "ERROR|SUMMARY|kelvo_state_fuzzer:|Test unit written" "$run/worker-$w.log" >&2 || true
    done
    echo "fuzz-state: FINDING after $elapsed s; the input is in $run/artifacts (logs: $run/worker-*.log)" >&2
    exit 1
fi
rate=$((elapsed > 0 ? executed / elapsed : executed))
echo "fuzz-state: $executed inputs in $elapsed s with $workers worker(s) ($rate per second, peak $rss MB each):" \
    "no crash, leak, hang or parameter out of range"

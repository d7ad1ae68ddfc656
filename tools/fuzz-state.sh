#!/usr/bin/env bash
# The saved-state fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer): setStateInformation on
# mutated blocks, starting from real saved states and damaged ones (tests/fuzz). Each input must restore without a
# crash, leak or hang (10 s), with every parameter inside its range. The run stops at the first finding and keeps
# the input in <run folder>/artifacts; what it learns stays in <run folder>/corpus for the next run.
#
# Usage: bash tools/fuzz-state.sh [--runs N] [--seconds N] [--workers N]    (default: --runs 10000000, one worker;
#        with more workers libFuzzer's fork mode shares the runs among that many processes)
# Run folder: build-sanitize-fuzz/fuzz-state (under $KELVO_SANITIZE_ROOT when set).
set -euo pipefail
source "$(dirname "$0")/sanitize-common.sh"

limit=(-runs=10000000)
workers=()
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) limit=("-runs=$2"); shift 2 ;;
    --seconds) limit=("-max_total_time=$2"); shift 2 ;;
    --workers) [ "$2" -gt 1 ] && workers=("-fork=$2"); shift 2 ;;
    *) echo "usage: bash tools/fuzz-state.sh [--runs N] [--seconds N] [--workers N]" >&2; exit 2 ;;
    esac
done

kelvoEnsureClang
kelvoConfigureFuzz
cmake --build "$kelvoFuzzDir" -j "$kelvoJobs" --target kelvo_state_fuzzer kelvo_state_seeds

run="$kelvoFuzzDir/fuzz-state"
mkdir -p "$run/corpus" "$run/artifacts"
rm -rf "$run/seeds"
"$kelvoFuzzDir/tests/hardening/kelvo_state_seeds" "$run/seeds"

start=$SECONDS
log="$run/last-run.log"
set +e +o pipefail
"$kelvoFuzzDir/tests/hardening/kelvo_state_fuzzer" "${limit[@]}" "${workers[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
    -dict="$kelvoRoot/tests/fuzz/state.dict" -artifact_prefix="$run/artifacts/" -print_final_stats=1 \
    "$run/corpus" "$run/seeds" 2>&1 | tee "$log" |
    grep --line-buffered -E "^#[0-9]+.*(pulse|DONE)|^#[0-9]+: cov|ERROR|SUMMARY|kelvo_state_fuzzer|Test unit written"
status=${PIPESTATUS[0]}
set -e -o pipefail

# One worker prints final statistics; fork mode prints "#<runs>: ..." lines.
executed=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' ||
    grep -oE '^#[0-9]+: cov' "$log" | tail -1 | grep -oE '[0-9]+' || echo "?")
elapsed=$((SECONDS - start))
rate=$([ "$executed" != "?" ] && [ "$elapsed" -gt 0 ] && echo $((executed / elapsed)) || echo "?")
rss=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
if [ "$status" -ne 0 ]; then
    echo "fuzz-state: FINDING after $((SECONDS - start)) s; the input is in $run/artifacts (log: $log)" >&2
    exit 1
fi
echo "fuzz-state: $executed inputs in $elapsed s ($rate per second, peak $rss MB): no crash, leak, hang or" \
    "parameter out of range"

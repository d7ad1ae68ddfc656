#!/usr/bin/env bash
# The soak: ten minutes of audio through the plug-in at random rates, layouts and block sizes (0 to 8192 frames),
# with automation, program changes, state restores and the odd bad sample; every block finite and bounded. Then the
# benchmark of the cost per frame on silence next to signal. Release build in build/ (or $KELVO_BUILD_DIR).
#
# Usage: bash tools/soak.sh [--seconds 600] [--seed 1]    (arguments go to kelvo_soak)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}

bash "$root/tools/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target kelvo_soak kelvo_silence_bench

if [ $# -eq 0 ]; then
    set -- --seconds 600
fi
"$build/tests/hardening/kelvo_soak" "$@"
"$build/tests/hardening/kelvo_silence_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true

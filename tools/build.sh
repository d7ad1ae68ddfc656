#!/usr/bin/env bash
# Configures and builds into build/ (Release), saying at least every 30 seconds that it is working.
#   bash tools/build.sh [CMAKE_CONFIGURE_ARGS...]      everything (plug-in, tools, tests, benchmarks)
#   KELVO_TARGETS="a b" bash tools/build.sh [ARGS...]  only those targets and what they need
# KELVO_BUILD_DIR picks the build folder; KELVO_BOOTSTRAP_FOR (all or demo) what tools/bootstrap.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
source "$root/tools/progress.sh"

bash "$root/tools/bootstrap.sh" --for "${KELVO_BOOTSTRAP_FOR:-all}"

first=no
[ -f "$build/build.ninja" ] || first=yes
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null

targets=()
[ -n "${KELVO_TARGETS:-}" ] && read -r -a targets <<<"$KELVO_TARGETS"
if [ "$first" = yes ]; then
    echo "build: first build into $build on $(nproc) cores: it compiles the JUCE framework too, which takes" \
        "10 to 15 minutes on 2 cores; later builds take seconds to a minute" >&2
fi

started=$SECONDS
# ninja prints one line per finished step; the heartbeat covers the files that take minutes.
if ! kelvoWithHeartbeat build "$build/build.log" show \
    cmake --build "$build" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}; then
    echo "build: failed (the whole output is in $build/build.log)" >&2
    exit 1
fi
echo "build: done in $(kelvoElapsed $((SECONDS - started)))" >&2

#!/usr/bin/env bash
# The sanitizer builds. Each part has its own build folder and prints what it proved.
#
#   engine  g++: the engine and front-end tests (and the gain path's first use) under AddressSanitizer and
#           UndefinedBehaviorSanitizer, without JUCE: a few minutes
#   asan    g++: the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer: plug-in, VST 3 host,
#           hardening, tools, JUCE included (the slowest part: several copies of JUCE to build)
#   tsan    clang 22: the host-threads tests and the gain path's first use under ThreadSanitizer
#   rtsan   clang 22: the audio-path driver under RealtimeSanitizer: every program, automation before every block,
#           program changes and state restores between blocks, bad samples; any allocation, lock or system call
#           inside processBlock stops it
#   fuzz    clang 22: a one-minute run of the saved-state fuzzer, one worker per core (tools/fuzz-state.sh runs the
#           long one)
#
# Usage: bash tools/sanitize.sh [engine] [asan] [tsan] [rtsan] [fuzz]    (none: all five)
# Build folders: build-sanitize-<part> in the repository, or under $KELVO_SANITIZE_ROOT when set.
set -euo pipefail
source "$(dirname "$0")/sanitize-common.sh"
root=$kelvoRoot
buildRoot=$kelvoBuildRoot
jobs=$kelvoJobs
parts=("$@")
[ ${#parts[@]} -eq 0 ] && parts=(engine asan tsan rtsan fuzz)
kelvoEnsureClang

withDisplay() {
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
        xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
    else
        "$@"
    fi
}

seconds() { echo $((SECONDS - $1)); }

for part in "${parts[@]}"; do
    start=$SECONDS
    case "$part" in
    engine)
        dir="$buildRoot/build-sanitize-engine"
        kelvoConfigure gcc "$dir" -DKELVO_WITH_PLUGIN=OFF -DKELVO_SANITIZE=ON "${kelvoGccUndefinedExtra[@]}"
        cmake --build "$dir" -j "$jobs"
        (cd "$dir" && ctest --output-on-failure -j "$jobs")
        echo "sanitize engine: ASan+UBSan, engine and front-end tests clean ($(seconds $start) s)"
        ;;
    asan)
        dir="$buildRoot/build-sanitize-asan"
        kelvoConfigure gcc "$dir" -DKELVO_SANITIZE=ON "${kelvoGccUndefinedExtra[@]}"
        cmake --build "$dir" -j "$jobs"
        (cd "$dir" && withDisplay ctest --output-on-failure -j "$jobs")
        echo "sanitize asan: ASan+UBSan, the whole test suite clean ($(seconds $start) s)"
        ;;
    tsan)
        dir="$buildRoot/build-sanitize-tsan"
        kelvoConfigure clang "$dir" "-DCMAKE_CXX_FLAGS=-fsanitize=thread $kelvoClangJuce" \
            -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
        cmake --build "$dir" -j "$jobs" --target kelvo_hardening_tests kelvo_path_first_use_tests
        "$dir/tests/hardening/kelvo_path_first_use_tests"
        for round in 1 2 3; do
            "$dir/tests/hardening/kelvo_hardening_tests" --gtest_filter='AmpOneKnobThreads.*'
        done
        echo "sanitize tsan: ThreadSanitizer, host threads (3 rounds) and the gain path's first use clean" \
            "($(seconds $start) s)"
        ;;
    rtsan)
        dir="$buildRoot/build-sanitize-rtsan"
        kelvoConfigure clang "$dir" "-DCMAKE_CXX_FLAGS=-fsanitize=realtime $kelvoClangJuce" \
            -DCMAKE_C_FLAGS=-fsanitize=realtime -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=realtime
        cmake --build "$dir" -j "$jobs" --target kelvo_rtsan_driver
        "$dir/tests/hardening/kelvo_rtsan_driver"
        echo "sanitize rtsan: RealtimeSanitizer, 0 reports on the audio path ($(seconds $start) s)"
        ;;
    fuzz)
        bash "$root/tools/fuzz-state.sh" --seconds 60 --workers "$jobs"
        ;;
    *)
        echo "sanitize: unknown part '$part' (engine, asan, tsan, rtsan, fuzz)" >&2
        exit 2
        ;;
    esac
done

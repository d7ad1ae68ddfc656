#!/usr/bin/env bash
# Shared by tools/sanitize.sh and tools/fuzz-state.sh (sourced, not run): the compilers, the sanitizer options and
# the configure steps of the sanitizer build folders. AddressSanitizer and UndefinedBehaviorSanitizer builds of the
# test suite use g++ (the suite is written for it); ThreadSanitizer, RealtimeSanitizer and libFuzzer need Debian's
# clang 22.

kelvoRoot=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kelvoBuildRoot=${KELVO_SANITIZE_ROOT:-$kelvoRoot}
kelvoJobs=${KELVO_JOBS:-$(nproc)}

# clang 22 with its sanitizer runtimes and symbolizer (Debian bookworm-security), plus the project's own packages.
kelvoEnsureClang() {
    local needed=(clang-22 libclang-rt-22-dev lld-22 llvm-22) missing=() p sudo=()
    for p in "${needed[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        [ "$(id -u)" -ne 0 ] && sudo=(sudo)
        echo "sanitize: installing ${missing[*]}" >&2
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
    bash "$kelvoRoot/tools/bootstrap.sh"
}

export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-22
kelvoSuppressions="$kelvoRoot/tests/hardening"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$kelvoSuppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
export RTSAN_OPTIONS="halt_on_error=1"

# kelvoConfigure gcc|clang <folder> <cmake arguments...>: RelWithDebInfo, no benchmarks; warnings not fatal (the
# normal build holds our code to -Werror already).
kelvoConfigure() {
    local compiler=$1 dir=$2
    shift 2
    local cc=gcc cxx=g++
    [ "$compiler" = clang ] && cc=clang-22 cxx=clang++-22
    CC=$cc CXX=$cxx cmake -S "$kelvoRoot" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_WERROR=OFF \
        -DKELVO_WITH_BENCH=OFF "$@" >/dev/null
}

# JUCE 7.0.5's AudioPluginInstance declares a constructor template that could never be instantiated; clang 22
# rejects it where it stands. Parsing template bodies only when they are used lets the headers through.
kelvoClangJuce="-fdelayed-template-parsing -Wno-delayed-template-parsing-in-cxx20"

# KELVO_SANITIZE gives -fsanitize=address,undefined; g++ leaves float-to-integer overflow out of "undefined".
kelvoGccUndefinedExtra=(-DCMAKE_CXX_FLAGS=-fsanitize=float-cast-overflow -DCMAKE_C_FLAGS=-fsanitize=float-cast-overflow)

# The state fuzzer's build: clang, ASan + UBSan, coverage for libFuzzer.
kelvoFuzzDir="$kelvoBuildRoot/build-sanitize-fuzz"
kelvoConfigureFuzz() {
    kelvoConfigure clang "$kelvoFuzzDir" -DKELVO_SANITIZE=ON \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link $kelvoClangJuce" -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link
}

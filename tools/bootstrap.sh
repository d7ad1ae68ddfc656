#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, only those that are missing, and says what and why.
# Safe to run any number of times. Uses sudo when not run as root.
#   bash tools/bootstrap.sh             everything: build the plug-in and tools, run the tests and benchmarks
#   bash tools/bootstrap.sh --for demo  only what building the plug-in and kelvo-render needs
#   bash tools/bootstrap.sh --for package  that and what building and checking the Debian package needs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/progress.sh"

purpose=all
if [ "${1:-}" = "--for" ]; then
    purpose=${2:?"bootstrap: --for wants demo, package or all"}
fi

# Why each package is here, in groups; "tests" only when the tests are wanted.
groups=(
    "build|compilers and build tools|g++ cmake ninja-build ccache pkg-config"
    "build|the plug-in framework (JUCE 7 modules with the VST 3 SDK)|juce-modules-source"
    "build|audio files and pictures in kelvo-render|libflac-dev libpng-dev libjpeg-dev zlib1g-dev"
    "build|resampling for kelvo-render's --oversample|libsoxr-dev"
    "build|kelvo-render's command line (CLI11, header only)|libcli11-dev"
    "build|the spectra behind kelvo-render's --plot pictures and its aliasing test (FFTW, double precision)|libfftw3-dev"
    "build|JACK audio in the Standalone|libjack-jackd2-dev"
    "build|the LV2 plug-in's headers|lv2-dev"
    "build|reading saved states in the plug-in|libexpat1-dev"
    "tests|unit tests and benchmarks|libgtest-dev libgmock-dev libbenchmark-dev"
    "tests|audio files in the benchmarks|libsndfile1-dev"
    "tests|the editor test's virtual display|xvfb xauth"
    "tests|the format check|clang-format"
    "tests|a JACK server for the Standalone's JACK test and the LV2 check|jackd2"
    "tests|the LV2 check: lv2apply, lv2info, lv2_validate's checker, jalv|lilv-utils sordi jalv"
    "package|the Debian package: its library dependencies, the man page and the package checker|dpkg-dev help2man lintian"
)

missing=()
reasons=()
for group in "${groups[@]}"; do
    IFS='|' read -r kind why list <<<"$group"
    [ "$kind" = tests ] && [ "$purpose" != all ] && continue
    [ "$kind" = package ] && [ "$purpose" != package ] && continue
    wanted=()
    for p in $list; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            wanted+=("$p")
        fi
    done
    if [ ${#wanted[@]} -gt 0 ]; then
        missing+=("${wanted[@]}")
        reasons+=("  ${wanted[*]}: $why")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "bootstrap: apt-get not found; install these Debian packages by hand: ${missing[*]}" >&2
    exit 1
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        sudo=(sudo)
    else
        echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2
        exit 1
    fi
fi

echo "bootstrap: installing what is missing, from Debian's archive:" >&2
printf '%s\n' "${reasons[@]}" >&2
log=${TMPDIR:-/tmp}/kelvo-bootstrap.log
export DEBIAN_FRONTEND=noninteractive
if ! kelvoWithHeartbeat bootstrap "$log" quiet "${sudo[@]}" apt-get update -q; then
    tail -5 "$log" >&2
    echo "bootstrap: 'apt-get update' failed; is the Debian package archive reachable? (log: $log)" >&2
    exit 1
fi
# Only what the build needs: no recommended extras, and nothing already installed is upgraded unless a new package
# depends on a newer version.
count=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
echo "bootstrap: $count packages to install with their dependencies (usually 1-3 minutes)" >&2
if ! kelvoWithHeartbeat bootstrap "$log" quiet "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    tail -20 "$log" >&2
    echo "bootstrap: installing ${missing[*]} failed (log: $log)" >&2
    exit 1
fi
echo "bootstrap: done" >&2

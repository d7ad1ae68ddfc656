#!/usr/bin/env bash
# CPU cost of Kelvo Amp One Knob next to Guitarix's stereo amplifier, in one run: the same 60 s stereo guitar DI at
# 48 kHz, the same block size, flush-to-zero on, best of N runs, CPU time of the processing calls only.
#   ours:  the built VST 3 bundle in JUCE's VST 3 hosting (bench/kelvo_vst3_bench), Gain 1 (clean) and Gain 10 (high)
#   peer:  Debian's guitarix-lv2 in the peer benchmark kit's LV2 host (lv2bench), with the kit's clean and high-gain
#          settings
#
#   bash tools/peer-bench.sh                 # build what is missing, then clean and high gain side by side
#   BLOCK=64 REPEAT=9 bash tools/peer-bench.sh
#   bash tools/peer-bench.sh --host-check    # also: our plug-in as LV2 in the peer's host, to compare the hosts
#   bash tools/peer-bench.sh --no-peer       # ours only, next to the kit's documented figures for the peer
#
# Environment: KELVO_BUILD_DIR (default build/; an existing folder is reused), KELVO_PEER_BENCH (the kit folder:
# default ../shared/peer-bench next to the repository), BLOCK (256), REPEAT (5),
# JOBS (build jobs, default nproc). Installs missing Debian packages with apt-get (sudo when not root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
block=${BLOCK:-256}
repeat=${REPEAT:-5}
jobs=${JOBS:-$(nproc)}

peer=1
host_check=0
for arg in "$@"; do
    case $arg in
        --no-peer) peer=0 ;;
        --host-check) host_check=1 ;;
        -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "peer-bench: unknown option $arg (see --help)" >&2; exit 2 ;;
    esac
done

# The kit's own figures for the peer on this machine kind (its README), used with --no-peer.
peer_documented_clean_ns=263
peer_documented_high_ns=268

die() { echo "peer-bench: $*" >&2; exit 1; }

# --- the kit ---------------------------------------------------------------------------------------------------
kit=${KELVO_PEER_BENCH:-}
if [ -z "$kit" ]; then
    candidate="$root/../shared/peer-bench"
    if [ -f "$candidate/lv2bench.c" ]; then kit=$(cd "$candidate" && pwd); fi
fi
{ [ -n "$kit" ] && [ -f "$kit/lv2bench.c" ]; } || die "no peer benchmark kit found (set KELVO_PEER_BENCH)"
di=$kit/guitar_di_48k_stereo.wav
[ -f "$di" ] || die "missing $di"

# --- Debian packages -------------------------------------------------------------------------------------------
needs_lv2=0
{ [ "$peer" = 1 ] || [ "$host_check" = 1 ]; } && needs_lv2=1
packages=()
[ "$needs_lv2" = 1 ] && packages+=(liblilv-dev libsndfile1-dev lv2-dev pkg-config gcc)
[ "$peer" = 1 ] && packages+=(guitarix-lv2)
missing=()
for p in "${packages[@]+"${packages[@]}"}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null 2>&1 || die "need root or sudo to install: ${missing[*]}"
        sudo=(sudo)
    fi
    echo "peer-bench: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/kelvo-peer-bench-apt.log 2>&1 ||
        { "${sudo[@]}" apt-get update -qq && "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/tmp/kelvo-peer-bench-apt.log 2>&1; } ||
        { tail -20 /tmp/kelvo-peer-bench-apt.log >&2; die "installing ${missing[*]} failed"; }
fi

# --- builds ----------------------------------------------------------------------------------------------------
mkdir -p "$build/peer-bench"
log=$build/peer-bench/build.log
targets=(kelvo_vst3_bench)
[ "$host_check" = 1 ] && targets+=(kelvo_lv2)
{
    if [ -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DKELVO_WITH_PLUGIN=ON -DKELVO_WITH_BENCH=ON
    else
        bash "$root/tools/bootstrap.sh"
        cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVO_WITH_PLUGIN=ON -DKELVO_WITH_BENCH=ON
    fi
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
} >"$log" 2>&1 || { tail -30 "$log" >&2; die "build failed (log: $log)"; }
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$build_type" = Release ] || echo "peer-bench: warning: $build is a '$build_type' build, not Release" >&2

ours=$build/bench/kelvo_vst3_bench
[ -x "$ours" ] || die "kelvo_vst3_bench was not built in $build"

lv2bench=$build/peer-bench/lv2bench
if [ "$needs_lv2" = 1 ] && { [ ! -x "$lv2bench" ] || [ "$kit/lv2bench.c" -nt "$lv2bench" ]; }; then
    # shellcheck disable=SC2046
    gcc -O2 -Wall -o "$lv2bench" "$kit/lv2bench.c" $(pkg-config --cflags --libs lilv-0 sndfile) -lm ||
        die "lv2bench does not compile"
fi

# --- runs ------------------------------------------------------------------------------------------------------
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

nsPerFrame() { sed -n 's/.*ns_per_frame=\([0-9.]*\).*/\1/p' | tail -1; }

runOurs() { # gain
    "$ours" -b "$block" -r "$repeat" -g "$1" "$di" 2>/dev/null | nsPerFrame
}

runGuitarix() { # clean|high: the kit's settings, as its run-guitarix.sh uses them
    local args
    case $1 in
        clean) args="-p model=0 -p t_model=23 -p c_model=6 -p PreGain=0 -p Distortion=1 -p Drive=0.01 -p Presence=5 -p MasterGain=0" ;;
        high) args="-p model=0 -p t_model=5 -p c_model=0 -p PreGain=6 -p Distortion=90 -p Drive=0.9 -p Presence=6 -p MasterGain=-12" ;;
    esac
    # shellcheck disable=SC2086
    "$lv2bench" -b "$block" -r "$repeat" $args "$di" "$scratch/guitarix.wav" \
        'http://guitarix.sourceforge.net/plugins/gx_amp_stereo#GUITARIX_ST' 2>/dev/null | nsPerFrame
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "?" }'; }

echo "peer-bench: $di, block $block, best of $repeat, CPU time of the processing calls, FTZ on"
load=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${load%% *}" -v n="$(nproc)" 'BEGIN { exit !(l > n / 2) }'; then
    echo "load average $load on $(nproc) cores: busy, rerun when the load is low"
else
    echo "load average $load on $(nproc) cores"
fi
if [ "$peer" = 1 ]; then
    peer_title="Guitarix LV2"
else
    peer_title="Guitarix (kit)"
fi
printf '%-10s %18s %18s %16s\n' "" "Kelvo VST 3" "$peer_title" "Kelvo/Guitarix"
for setting in clean high; do
    if [ "$setting" = clean ]; then gain=1; else gain=10; fi
    kelvo_ns=$(runOurs "$gain")
    if [ "$peer" = 1 ]; then
        peer_ns=$(runGuitarix "$setting")
    elif [ "$setting" = clean ]; then
        peer_ns=$peer_documented_clean_ns
    else
        peer_ns=$peer_documented_high_ns
    fi
    [ -n "$kelvo_ns" ] || die "kelvo_vst3_bench failed (run: $ours -g $gain $di)"
    [ -n "$peer_ns" ] || die "lv2bench failed on Guitarix (run: bash $kit/run-guitarix.sh)"
    printf '%-10s %9s ns/frame %9s ns/frame %16s\n' "$setting" "$kelvo_ns" "$peer_ns" "$(ratio "$kelvo_ns" "$peer_ns")"
done
[ "$peer" = 1 ] || echo "(Guitarix column: the kit's documented figures, not measured in this run)"

if [ "$host_check" = 1 ]; then
    # Our plug-in at its defaults (Gain 5) in both hosts: the two hosts should cost the same.
    lv2_dir=$build/lv2/bundle
    vst3_ns=$("$ours" -b "$block" -r "$repeat" "$di" 2>/dev/null | nsPerFrame)
    lv2_ns=$(LV2_PATH="$lv2_dir" "$lv2bench" -b "$block" -r "$repeat" "$di" "$scratch/kelvo-lv2.wav" \
        urn:orlend:kelvo-amp-one-knob 2>/dev/null | nsPerFrame)
    printf 'host check, Kelvo at Gain 5: VST 3 host %s ns/frame, LV2 host %s ns/frame (ratio %s)\n' \
        "$vst3_ns" "$lv2_ns" "$(ratio "$vst3_ns" "$lv2_ns")"
fi

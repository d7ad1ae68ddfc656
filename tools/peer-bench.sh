#!/usr/bin/env bash
# CPU cost of Kelvo Amp One Knob next to Guitarix's amplifiers, like for like, in one run: three cases at high gain,
# each on the same 60 s guitar DI at 48 kHz for both, the same block size, flush-to-zero on, CPU time of the
# processing calls only, best of REPEAT rounds in which ours and the peer take turns.
#   mono DI         the kit's mono DI; ours mono in, mono out; the peer's mono amplifier (gx_amp#GUITARIX)
#   two channels    a stereo file of two different channels: left the DI, right the DI 7.3 s on (it wraps around:
#                   right[n] = di[(n + 7.3 s) mod 60 s]), written by sox into a temporary folder; ours stereo in,
#                   stereo out; the peer's stereo amplifier (gx_amp_stereo#GUITARIX_ST)
#   equal channels  the kit's stereo DI (the same DI on both channels); ours stereo; the peer's stereo amplifier
#   ours:  the built VST 3 bundle in JUCE's VST 3 hosting (bench/kelvo_vst3_bench) at Gain 10 (Gain 1 with --clean)
#   peer:  Debian's guitarix-lv2 in the peer benchmark kit's LV2 host (lv2bench), the kit's high-gain settings
#          (its clean ones with --clean), the same control symbols on the mono and the stereo amplifier
# It prints a Markdown table: ns/frame is CPU time per frame of the file (one sample per channel), ratio is ours over
# the peer's (below 1: ours costs less).
#
#   bash tools/peer-bench.sh                 # build what is missing, then the three cases side by side
#   BLOCK=64 REPEAT=9 bash tools/peer-bench.sh
#   bash tools/peer-bench.sh --clean         # also the three cases clean: Gain 1 against the kit's clean settings
#   bash tools/peer-bench.sh --host-check    # also: our plug-in as LV2 in the peer's host, to compare the hosts
#   bash tools/peer-bench.sh --no-peer       # ours only, next to the kit's documented figures for the peer (it has
#                                            # them for the equal-channels case only)
#
# Environment: KELVO_BUILD_DIR (default build/; an existing folder is reused), KELVO_PEER_BENCH (the kit folder:
# default ../shared/peer-bench next to the repository or, from a git worktree, next to the main checkout),
# BLOCK (256), REPEAT (5), JOBS (build jobs, default nproc). Installs missing Debian packages with apt-get (sudo when
# not root).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
block=${BLOCK:-256}
repeat=${REPEAT:-5}
jobs=${JOBS:-$(nproc)}

peer=1
host_check=0
settings=(high)
for arg in "$@"; do
    case $arg in
        --no-peer) peer=0 ;;
        --host-check) host_check=1 ;;
        --clean) settings=(high clean) ;;
        -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
        *) echo "peer-bench: unknown option $arg (see --help)" >&2; exit 2 ;;
    esac
done

# The kit's own figures for the peer on this machine kind (its README), used with --no-peer: the stereo amplifier on
# the stereo DI, so the equal-channels case only.
peer_documented_clean_ns=263
peer_documented_high_ns=268

# The right channel of the two-channels case: the DI this many seconds on.
right_delay_s=7.3

guitarix_mono='http://guitarix.sourceforge.net/plugins/gx_amp#GUITARIX'
guitarix_stereo='http://guitarix.sourceforge.net/plugins/gx_amp_stereo#GUITARIX_ST'

die() { echo "peer-bench: $*" >&2; exit 1; }

# --- the kit ---------------------------------------------------------------------------------------------------
kit=${KELVO_PEER_BENCH:-}
if [ -z "$kit" ]; then
    # Next to the repository, or, from a git worktree, next to the main checkout.
    main_checkout=$(cd "$(git -C "$root" rev-parse --git-common-dir 2>/dev/null || echo "$root/.git")/.." && pwd)
    for candidate in "$root/../shared/peer-bench" "$main_checkout/../shared/peer-bench"; do
        if [ -f "$candidate/lv2bench.c" ]; then
            kit=$(cd "$candidate" && pwd)
            break
        fi
    done
fi
{ [ -n "$kit" ] && [ -f "$kit/lv2bench.c" ]; } || die "no peer benchmark kit found (set KELVO_PEER_BENCH)"
di_mono=$kit/guitar_di_48k_mono.wav
di_stereo=$kit/guitar_di_48k_stereo.wav
for f in "$di_mono" "$di_stereo"; do [ -f "$f" ] || die "missing $f"; done

# --- Debian packages -------------------------------------------------------------------------------------------
needs_lv2=0
{ [ "$peer" = 1 ] || [ "$host_check" = 1 ]; } && needs_lv2=1
packages=(sox) # writes the two-channels file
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

# --- the two-channels file ------------------------------------------------------------------------------------
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Left: the DI. Right: the same DI 7.3 s on, wrapping around to its start, so both channels play all 60 s and the
# right one never equals the left (its ~2 s of silence comes 7.3 s before the left one's).
rate=$(soxi -r "$di_mono")
delay_frames=$(awk -v s="$right_delay_s" -v r="$rate" 'BEGIN { printf "%d", s * r + 0.5 }')
di_split=$scratch/guitar_di_two_channels.wav
sox "$di_mono" "$scratch/from-delay.wav" trim "${delay_frames}s"
sox "$di_mono" "$scratch/to-delay.wav" trim 0 "${delay_frames}s"
sox "$scratch/from-delay.wav" "$scratch/to-delay.wav" "$scratch/right.wav"
sox -M "$di_mono" "$scratch/right.wav" "$di_split"
[ "$(soxi -s "$di_split")" = "$(soxi -s "$di_mono")" ] || die "the two-channels file came out the wrong length"

# --- runs ------------------------------------------------------------------------------------------------------
nsPerFrame() { sed -n 's/.*ns_per_frame=\([0-9.]*\).*/\1/p' | tail -1; }

# Each program run goes over the file twice and reports its better pass, so neither side is timed on a first pass
# through memory it has not touched yet.
passes=2

runOurs() { # file gain [-m]
    local file=$1 gain=$2
    shift 2
    "$ours" "$@" -b "$block" -r "$passes" -g "$gain" "$file" 2>/dev/null | nsPerFrame
}

runGuitarix() { # file uri clean|high: the kit's settings, as its run-guitarix.sh uses them
    local args
    case $3 in
        clean) args="-p model=0 -p t_model=23 -p c_model=6 -p PreGain=0 -p Distortion=1 -p Drive=0.01 -p Presence=5 -p MasterGain=0" ;;
        high) args="-p model=0 -p t_model=5 -p c_model=0 -p PreGain=6 -p Distortion=90 -p Drive=0.9 -p Presence=6 -p MasterGain=-12" ;;
    esac
    # shellcheck disable=SC2086
    "$lv2bench" -b "$block" -r "$passes" $args "$1" "$scratch/guitarix.wav" "$2" 2>/dev/null | nsPerFrame
}

lower() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || (b != "" && b + 0 < a + 0)) print b; else print a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-" }'; }

# One row: REPEAT rounds of ours then the peer on the same file, the best of each.
row() { # label file setting ours-options peer-uri documented-peer-ns
    local label=$1 file=$2 setting=$3 ours_options=$4 uri=$5 documented=$6
    local gain=10 kelvo_ns="" peer_ns="" ns round
    [ "$setting" = clean ] && gain=1
    for ((round = 0; round < repeat; ++round)); do
        # shellcheck disable=SC2086
        ns=$(runOurs "$file" "$gain" $ours_options)
        [ -n "$ns" ] || die "kelvo_vst3_bench failed (run: $ours $ours_options -g $gain $file)"
        kelvo_ns=$(lower "$kelvo_ns" "$ns")
        if [ "$peer" = 1 ]; then
            ns=$(runGuitarix "$file" "$uri" "$setting")
            [ -n "$ns" ] || die "lv2bench failed on $uri (run: $lv2bench $file out.wav $uri)"
            peer_ns=$(lower "$peer_ns" "$ns")
        fi
    done
    [ "$peer" = 1 ] || peer_ns=$documented
    [ "$setting" = clean ] && label="$label, clean"
    printf '| %-39s | %13s | %13s | %5s |\n' "$label" "$kelvo_ns" "${peer_ns:--}" "$(ratio "$kelvo_ns" "$peer_ns")"
}

echo "peer-bench: 60 s DI at $rate Hz, block $block, best of $repeat rounds, CPU time of the processing calls, FTZ on"
load=$(cut -d' ' -f1-3 /proc/loadavg)
if awk -v l="${load%% *}" -v n="$(nproc)" 'BEGIN { exit !(l > n / 2) }'; then
    echo "load average $load on $(nproc) cores: busy, rerun when the load is low"
else
    echo "load average $load on $(nproc) cores"
fi
if [ "$peer" = 1 ]; then
    echo "ours: Kelvo Amp One Knob (VST 3); peer: Guitarix LV2, measured in this run"
else
    echo "ours: Kelvo Amp One Knob (VST 3); peer: the kit's documented figures, not measured in this run"
fi
echo
printf '| %-39s | %13s | %13s | %5s |\n' "case" "ours ns/frame" "peer ns/frame" "ratio"
printf '| %-39s | %13s | %13s | %5s |\n' ":---" "---:" "---:" "---:"
for setting in "${settings[@]}"; do
    if [ "$setting" = clean ]; then documented=$peer_documented_clean_ns; else documented=$peer_documented_high_ns; fi
    row "mono DI (1 in, 1 out)" "$di_mono" "$setting" -m "$guitarix_mono" ""
    row "two channels (right 7.3 s later)" "$di_split" "$setting" "" "$guitarix_stereo" ""
    row "two equal channels" "$di_stereo" "$setting" "" "$guitarix_stereo" "$documented"
done

if [ "$host_check" = 1 ]; then
    # Our plug-in at its defaults (Gain 5) in both hosts, on the stereo DI: the two hosts should cost the same.
    lv2_dir=$build/lv2/bundle
    vst3_ns=$("$ours" -b "$block" -r "$repeat" "$di_stereo" 2>/dev/null | nsPerFrame)
    lv2_ns=$(LV2_PATH="$lv2_dir" "$lv2bench" -b "$block" -r "$repeat" "$di_stereo" "$scratch/kelvo-lv2.wav" \
        urn:orlend:kelvo-amp-one-knob 2>/dev/null | nsPerFrame)
    echo
    printf 'host check, Kelvo at Gain 5: VST 3 host %s ns/frame, LV2 host %s ns/frame (ratio %s)\n' \
        "$vst3_ns" "$lv2_ns" "$(ratio "$vst3_ns" "$lv2_ns")"
fi

#!/usr/bin/env bash
# Checks the built LV2 bundle as LV2 hosts see it, against the built VST 3 as kelvo-render hosts it:
#   - lv2_validate finds no error and no warning in the description;
#   - lv2info lists, for the stereo and the mono plug-in, eleven control inputs with the VST 3 parameters' IDs,
#     names, ranges and defaults, and the audio ports;
#   - every factory preset, loaded by jalv, sets the values the VST 3 program sets (its saved state);
#   - lv2apply renders of both plug-ins at several settings, and of presets, null against kelvo-render renders of
#     the VST 3 at the same settings and programs;
#   - jalv sets gain by its name.
# Needs lilv-utils, lv2-dev and sordi (lv2_validate), jalv, jackd2 and python3; exits 77 (skipped) when one is
# missing. Runs a private JACK server with the dummy driver for jalv.
#
#   bash tools/lv2-check.sh [BUILD_DIR]      (default: build/)
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-${KELVO_BUILD_DIR:-$root/build}}" && pwd)
bundle="$build/lv2/bundle/kelvo-amp-one-knob.lv2"
render="$build/tools/kelvo-render"
audio=(python3 "$root/tools/lv2-check-audio.py")
stereo="urn:orlend:kelvo-amp-one-knob"
mono="urn:orlend:kelvo-amp-one-knob#mono"
# Renders must null to this (the two formats run the same code; expected: 0).
tolerance=1e-7

for tool in lv2_validate sord_validate lv2info lv2apply jalv jackd python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "lv2-check: $tool is not installed (apt-get install lilv-utils lv2-dev sordi jalv jackd2); skipped"
        exit 77
    fi
done
for file in "$bundle/manifest.ttl" "$bundle/kelvo-amp-one-knob.so" "$render"; do
    if [ ! -e "$file" ]; then
        echo "lv2-check: $file is missing; build the targets kelvo_lv2 and kelvo-render first" >&2
        exit 1
    fi
done

work=$(mktemp -d)
jackPid=
cleanup() {
    if [ -n "$jackPid" ]; then
        kill "$jackPid" 2>/dev/null || true
        wait "$jackPid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# A copy of the bundle, alone on the LV2 path and in a path without spaces (lv2_validate skips those).
mkdir -p "$work/lv2"
cp -r "$bundle" "$work/lv2/"
export LV2_PATH="$work/lv2"

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

echo "== lv2_validate"
lv2_validate "$work/lv2/kelvo-amp-one-knob.lv2/"*.ttl >"$work/validate.txt" 2>&1 || true
grep -v '^Skipping file /usr/lib/lv2/' "$work/validate.txt" || true
grep -q '^Found 0 errors' "$work/validate.txt" || fail "lv2_validate reports errors"
if grep -qi 'warn' "$work/validate.txt"; then fail "lv2_validate reports warnings"; fi

# The VST 3's parameters and programs as kelvo-render lists them: "id name minimum maximum default" and
# "index<TAB>name".
"$render" --list >"$work/list.txt"
awk '/^Parameters/ { p = 1; next }
     p && $4 == "to" { for (i = 5; i <= NF; ++i) if ($i == "default") d = $(i + 1); print $1, $2, $3, $5, d }' \
    "$work/list.txt" >"$work/parameters.txt"
awk '/^Programs:/ { p = 1; next } p && NF == 0 { exit } p { i = $1; sub(/^ *[0-9]+  /, ""); print i "\t" $0 }' \
    "$work/list.txt" >"$work/programs.txt"
[ "$(wc -l <"$work/parameters.txt")" = 11 ] || fail "kelvo-render lists $(wc -l <"$work/parameters.txt") parameters"
[ "$(wc -l <"$work/programs.txt")" = 12 ] || fail "kelvo-render lists $(wc -l <"$work/programs.txt") programs"

echo "== lv2info"
for uri in "$stereo" "$mono"; do
    lv2info "$uri" >"$work/info.txt" 2>&1
    awk 'function flush() { if (sym != "") print (control ? "control" : audio ? "audio" : "other") (input ? "-in" : "-out"), sym, name, min, max, def }
         /^\tPort [0-9]+:/ { flush(); control = audio = input = 0; sym = min = max = def = ""; next }
         /lv2core#ControlPort/ { control = 1 } /lv2core#AudioPort/ { audio = 1 } /lv2core#InputPort/ { input = 1 }
         /^\t\tSymbol:/ { sym = $2 } /^\t\tName:/ { $1 = ""; name = substr($0, 2) }
         /^\t\tMinimum:/ { min = $2 + 0 } /^\t\tMaximum:/ { max = $2 + 0 } /^\t\tDefault:/ { def = $2 + 0 }
         END { flush() }' "$work/info.txt" >"$work/ports.txt"
    controls=$(grep -c '^control-in ' "$work/ports.txt" || true)
    audioIn=$(grep -c '^audio-in ' "$work/ports.txt" || true)
    audioOut=$(grep -c '^audio-out ' "$work/ports.txt" || true)
    echo "$uri: $(grep -E '^\s*Name:' "$work/info.txt" | head -1 | sed -E 's/^\s*Name: +//'): $controls control inputs" \
        "($(grep '^control-in ' "$work/ports.txt" | awk '{ printf "%s%s", sep, $2; sep = " " }')), $audioIn audio in," \
        "$audioOut audio out, latency: $(grep -E 'Has latency' "$work/info.txt" | sed -E 's/.*: +//')"
    [ "$controls" = 11 ] || fail "$uri has $controls control inputs"
    while read -r id name minimum maximum default; do
        line=$(grep -E "^control-in $id " "$work/ports.txt" || true)
        read -r _ _ lname lmin lmax ldef <<<"$line"
        if [ "$lname" != "$name" ] || ! awk -v a="$lmin $lmax $ldef" -v b="$minimum $maximum $default" \
            'BEGIN { split(a, x, " "); split(b, y, " "); for (i = 1; i <= 3; ++i) if (x[i] + 0 != y[i] + 0) exit 1 }'; then
            fail "$uri: port $id is \"$line\", the VST 3 parameter is $name $minimum..$maximum default $default"
        fi
    done <"$work/parameters.txt"
    if [ "$uri" = "$stereo" ]; then want=2; else want=1; fi
    [ "$audioIn" = "$want" ] && [ "$audioOut" = "$want" ] || fail "$uri has $audioIn audio inputs and $audioOut outputs"
    grep -q 'Has latency: *no' "$work/info.txt" || fail "$uri reports latency"
done

# jalv needs a JACK server: a private one on the dummy driver, without real-time scheduling.
export JACK_DEFAULT_SERVER="kelvo-lv2-check-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -n "$JACK_DEFAULT_SERVER" -r -d dummy -r 48000 -p 256 >"$work/jackd.txt" 2>&1 &
jackPid=$!
jack_wait -w -t 10 >/dev/null 2>&1 || { cat "$work/jackd.txt"; fail "the JACK server did not start"; }

# The last listing of the controls in a jalv transcript, as "id value" lines.
lastControls() {
    grep -E '^(> )*[a-z]+ = [-0-9.]+$' "$1" | sed -E 's/^(> )*//' | tail -n 11 | awk '{ print $1, $3 }'
}

echo "== jalv sets gain by name"
for uri in "$stereo" "$mono"; do
    printf 'gain = 7.25\ncontrols\n' | jalv -n kelvo-check -c focus=-40 "$uri" >"$work/jalv.txt" 2>&1 || true
    lastControls "$work/jalv.txt" >"$work/controls.txt"
    echo "$uri: $(tr '\n' ' ' <"$work/controls.txt")"
    grep -qx 'gain 7.250000' "$work/controls.txt" || fail "$uri: jalv did not set gain = 7.25"
    grep -qx 'focus -40.000000' "$work/controls.txt" || fail "$uri: jalv -c focus=-40 did not set focus"
done

echo "== presets against the VST 3 programs"
while IFS=$'\t' read -r index name; do
    "$render" --program "$index" --state-out "$work/program-$index.vstpreset" >/dev/null
    grep -ao 'PARAM id="[a-z]*" value="[^"]*"' "$work/program-$index.vstpreset" |
        sed -E 's/PARAM id="([a-z]+)" value="([^"]*)"/\1 \2/' | sort >"$work/program-$index.txt"
done <"$work/programs.txt"
for uri in "$stereo" "$mono"; do
    printf 'presets\n' | jalv -n kelvo-check "$uri" >"$work/presets.txt" 2>&1 || true
    presetCount=$(grep -Ec '^(> )*urn:orlend:kelvo-amp-one-knob:' "$work/presets.txt" || true)
    [ "$presetCount" = 12 ] || fail "$uri: jalv lists $presetCount presets"
    matched=0
    while IFS=$'\t' read -r index name; do
        preset=$(grep -F "($name)" "$work/presets.txt" | sed -E 's/^(> )*//; s/ \(.*$//' | head -1)
        if [ -z "$preset" ]; then
            fail "$uri: no preset named \"$name\""
            continue
        fi
        # jalv reads the presets' data when it lists them, and hands a preset's values to the running plug-in on
        # its next cycles: list, choose, wait, show the controls.
        { printf 'presets\npreset %s\n' "$preset"; sleep 0.3; printf 'controls\n'; } |
            jalv -n kelvo-check "$uri" >"$work/jalv.txt" 2>&1 || true
        lastControls "$work/jalv.txt" | sort >"$work/preset-$index.txt"
        if join "$work/preset-$index.txt" "$work/program-$index.txt" |
            awk 'BEGIN { n = 0 } { ++n; d = $2 - $3; if (d < 0) d = -d; if (d > 5e-7) exit 1 } END { if (n != 11) exit 1 }'; then
            matched=$((matched + 1))
        else
            fail "$uri: preset \"$name\" sets $(tr '\n' ' ' <"$work/preset-$index.txt"), the VST 3 program $(tr '\n' ' ' <"$work/program-$index.txt")"
        fi
    done <"$work/programs.txt"
    echo "$uri: $matched of $(wc -l <"$work/programs.txt") presets set the values of the VST 3 program"
done

echo "== renders against the VST 3"
"$render" --make-riff "$work/riff.wav" --seconds 4 --rate 48000 >/dev/null
"${audio[@]}" inputs "$work/riff.wav" "$work/mono.wav" "$work/stereo.wav"
settings=(
    ""
    "gain=7.33 focus=-40"
    "gain=6.666 volume=-3.33 treble=7.777"
    "input=-3.2 boost=3.5 gain=2 character=7.5 focus=35 feel=6 bass=2.5 mid=8 treble=6.5 gate=4 volume=2.7"
    "gain=9.5 character=1 focus=100 feel=10 gate=8 bass=0 mid=10 treble=0"
    "gain=0.4 input=12 volume=-20"
)
renderPair() { # label, lv2 uri, input, lv2 -c arguments (array name), kelvo-render arguments (array name)
    local label=$1 uri=$2 input=$3
    local -n lv2Ref=$4 vstRef=$5
    local layout=()
    [ "$uri" = "$mono" ] && layout=(--layout mono)
    lv2apply -i "$input" -o "$work/lv2.wav" "${lv2Ref[@]}" "$uri" >"$work/lv2apply.txt" 2>&1 ||
        { cat "$work/lv2apply.txt"; fail "$label: lv2apply failed"; return; }
    "$render" "$input" "$work/vst3.wav" "${vstRef[@]}" "${layout[@]}" --bits 32 --tail 0 --quiet >/dev/null ||
        { fail "$label: kelvo-render failed"; return; }
    if result=$("${audio[@]}" compare "$work/lv2.wav" "$work/vst3.wav" "$tolerance"); then
        echo "$label: $result"
    else
        fail "$label: $result"
    fi
}
for uri in "$stereo" "$mono"; do
    if [ "$uri" = "$stereo" ]; then input="$work/stereo.wav"; else input="$work/mono.wav"; fi
    for setting in "${settings[@]}"; do
        lv2Args=()
        vstArgs=()
        for pair in $setting; do
            lv2Args+=(-c "${pair%%=*}" "${pair#*=}")
            vstArgs+=(--set "$pair")
        done
        renderPair "$uri [${setting:-defaults}]" "$uri" "$input" lv2Args vstArgs
    done
    for index in 8 11; do
        lv2Args=()
        while read -r id value; do lv2Args+=(-c "$id" "$value"); done <"$work/preset-$index.txt"
        vstArgs=(--program "$index")
        renderPair "$uri [preset \"$(awk -F '\t' -v i="$index" '$1 == i { print $2 }' "$work/programs.txt")\"]" \
            "$uri" "$input" lv2Args vstArgs
    done
done

if [ "$failures" -gt 0 ]; then
    echo "lv2-check: $failures check(s) failed"
    exit 1
fi
echo "lv2-check: ok"

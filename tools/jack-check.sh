#!/usr/bin/env bash
# Starts the built Standalone with JACK audio, under JACK's dummy driver (no sound card) and a virtual display, and
# checks that it opened JACK: its input and output ports must appear in the JACK graph. Prints what JACK lists.
# KELVO_BUILD_DIR picks the build folder (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
standalone="$build/plugin/KelvoAmpOneKnob_artefacts/Release/Standalone/Kelvo Amp One Knob"
client="Kelvo Amp One Knob"

for tool in jackd jack_lsp jack_wait xvfb-run; do
    command -v "$tool" >/dev/null || { echo "jack-check: $tool is missing (bash tools/bootstrap.sh installs it)" >&2; exit 1; }
done
[ -x "$standalone" ] || { echo "jack-check: build the Standalone first: $standalone" >&2; exit 1; }

scratch=$(mktemp -d)
pids=()
cleanup() {
    # xvfb-run leaves its X server and the Standalone behind when it is killed itself: they go first.
    for pid in "${pids[@]}"; do
        pkill -TERM -P "$pid" 2>/dev/null || true
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# A server of our own, so that a JACK server the user is running is left alone.
export JACK_DEFAULT_SERVER="kelvo-check-$$"
jackd --no-realtime -d dummy -r 48000 -p 256 >"$scratch/jackd.log" 2>&1 &
pids+=($!)
if ! jack_wait -w -t 10 >/dev/null; then
    cat "$scratch/jackd.log" >&2
    echo "jack-check: the dummy JACK server did not start" >&2
    exit 1
fi

# The Standalone keeps its audio set-up in ~/.config/<name>.settings; this one asks for JACK with two channels.
mkdir -p "$scratch/.config"
cat >"$scratch/.config/$client.settings" <<'SETTINGS'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000"/>
  </VALUE>
  <VALUE name="shouldMuteInput" val="1"/>
</PROPERTIES>
SETTINGS

HOME="$scratch" xvfb-run -a -s "-screen 0 1280x1024x24" "$standalone" >"$scratch/standalone.log" 2>&1 &
pids+=($!)

for _ in $(seq 1 60); do
    if jack_lsp 2>/dev/null | grep -q "^$client:"; then
        echo "jack-check: the Standalone opened JACK; its ports:"
        jack_lsp -t 2>/dev/null | grep -A1 "^$client:" | sed 's/^/  /'
        exit 0
    fi
    sleep 0.5
done
echo "jack-check: no '$client' ports in the JACK graph after 30 s; JACK lists:" >&2
jack_lsp >&2 || true
tail -20 "$scratch/standalone.log" >&2
exit 1

#!/usr/bin/env bash
# Saves and reopens an Ardour 7 session holding the VST 3 on a track, headless (ardour7-lua on the Dummy backend),
# and prints what Ardour shows and what the plug-in's own state holds, as saved and after reopening: once with the
# factory program "7 JCM800" chosen and Gain and Bass turned to 8, once with the knobs turned and no program chosen.
# Ardour runs with a scratch home folder (config, VST 3 folder and caches), so the user's own are left alone.
#
# Needs Debian's ardour package (apt-get install --no-install-recommends ardour); bootstrap.sh does not install it.
# Usage: bash tools/ardour-reopen.sh [bundle.vst3]   (default: the bundle built in $KELVO_BUILD_DIR, or build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
source "$root/tools/ardour-home.sh"
kelvoArdourCheck ardour-reopen

bundle=${1:-}
if [ -z "$bundle" ]; then
    shopt -s nullglob
    bundles=("$build"/plugin/*_artefacts/Release/VST3/*.vst3)
    shopt -u nullglob
    if [ ${#bundles[@]} -ne 1 ]; then
        echo "ardour-reopen: expected one built VST 3 bundle under $build/plugin, found ${#bundles[@]}" >&2
        exit 1
    fi
    bundle=${bundles[0]}
fi

work="$build/ardour-reopen"
rm -rf "$work"
kelvoArdourHome "$work" "$bundle"

# The session as a user makes it: a stereo track, the plug-in on it, optionally a program, then the two knobs.
cat >"$work/save.lua" <<'EOF'
local dir, name, program = arg[1], arg[2], arg[3]
assert (create_session (dir, name, 48000), "cannot create the session")
local track = Session:new_audio_track (2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false):front ()
local proc = ARDOUR.LuaAPI.new_plugin (Session, "Kelvo Amp One Knob", ARDOUR.PluginType.VST3, "")
assert (not proc:isnil (), "the plug-in is not in Ardour's VST 3 cache")
track:add_processor_by_index (proc, 0, nil, true)
local plugin = proc:to_insert ():plugin (0)
if program ~= "" then
  assert (plugin:load_preset (plugin:preset_by_label (program)), "cannot choose " .. program)
end
sleep (1)
ARDOUR.LuaAPI.set_processor_param (proc, 2, 0.8) -- Gain 8
ARDOUR.LuaAPI.set_processor_param (proc, 6, 0.8) -- Bass 8
sleep (1)
Session:save_state ("", false, false, false, false, false)
close_session ()
EOF

# Reopened in a new process, left running for two seconds, then saved as a second snapshot.
cat >"$work/reopen.lua" <<'EOF'
local dir, name = arg[1], arg[2]
assert (load_session (dir, name), "cannot load the session")
sleep (2)
local proc = Session:route_by_name ("Guitar"):nth_plugin (0)
print (string.format ("  Ardour after reopening: Gain %.3f, Bass %.3f",
                      ARDOUR.LuaAPI.get_processor_param (proc, 2), ARDOUR.LuaAPI.get_processor_param (proc, 6)))
Session:save_state ("reopened", false, false, false, false, false)
close_session ()
EOF

# What a session file holds: Ardour's program and parameter values, and the plug-in's own state in the chunk.
cat >"$work/inspect.py" <<'EOF'
import base64, re, sys
text = open(sys.argv[1]).read()
attrs, body = re.search(r'<vst3 ([^>]*)>(.*?)</vst3>', text, re.S).groups()
preset = re.search(r'last-preset-label="([^"]*)"', attrs).group(1)
ports = re.findall(r'<Port id="\d+" value="([^"]*)"/>', body)
chunk = base64.b64decode(re.search(r'<chunk>\s*([^<]*)</chunk>', body).group(1))
xml = re.search(rb'<KelvoAmpOneKnob[^>]*>.*?</KelvoAmpOneKnob>', chunk, re.S).group(0).decode()
values = dict(re.findall(r'<PARAM id="(\w+)" value="([^"]*)"/>', xml))
program = re.search(r'<KelvoAmpOneKnob(?: program="(\d+)")?', xml).group(1) or "(none saved)"
print(f"  {sys.argv[2]}: Ardour program '{preset}', Gain {float(ports[2]):.3f}, Bass {float(ports[6]):.3f}; "
      f"plug-in state program {program}, gain {values['gain']}, bass {values['bass']}")
EOF

for program in "7 JCM800" ""; do
    name=session-without-program
    [ -n "$program" ] && name=session-with-program
    echo "${program:+program \"$program\", }Gain 8, Bass 8:"
    ardour7-lua "$work/save.lua" "$work/$name" "$name" "$program" 2>&1 | grep -E "^(Error|\[ERROR)" || true
    python3 "$work/inspect.py" "$work/$name/$name.ardour" "saved   "
    ardour7-lua "$work/reopen.lua" "$work/$name" "$name" 2>&1 | grep -E "^(  Ardour|Error|\[ERROR)" || true
    python3 "$work/inspect.py" "$work/$name/reopened.ardour" "reopened"
done

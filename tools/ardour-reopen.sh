#!/usr/bin/env bash
# Saves and reopens Ardour 7 sessions holding the plug-in on a track, headless (ardour7-lua on the Dummy backend), and
# prints what Ardour shows and what the plug-in's own state holds, as saved and after reopening: once with the
# factory program "7 JCM800" chosen and Gain and Bass turned to 8, once with the knobs turned and no program chosen;
# first the VST 3, then the LV2 (stereo).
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
kelvoArdourHome "$work" "$bundle" "$build/lv2/bundle/kelvo-amp-one-knob.lv2"

# The session as a user makes it: a stereo track, the plug-in on it, optionally a program, then the two knobs.
cat >"$work/save.lua" <<'EOF'
local dir, name, program, format = arg[1], arg[2], arg[3], arg[4]
assert (create_session (dir, name, 48000), "cannot create the session")
local track = Session:new_audio_track (2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false):front ()
local proc
if format == "lv2" then
  proc = ARDOUR.LuaAPI.new_plugin (Session, "urn:orlend:kelvo-amp-one-knob", ARDOUR.PluginType.LV2, "")
else
  proc = ARDOUR.LuaAPI.new_plugin (Session, "Kelvo Amp One Knob", ARDOUR.PluginType.VST3, "")
end
assert (not proc:isnil (), "Ardour does not know the plug-in")
track:add_processor_by_index (proc, 0, nil, true)
local plugin = proc:to_insert ():plugin (0)
if program ~= "" then
  assert (plugin:load_preset (plugin:preset_by_label (program)), "cannot choose " .. program)
end
sleep (1)
-- Gain 8 and Bass 8: the VST 3's parameters are normalised, the LV2's ports plain.
local eight = format == "lv2" and 8.0 or 0.8
ARDOUR.LuaAPI.set_processor_param (proc, 2, eight)
ARDOUR.LuaAPI.set_processor_param (proc, 6, eight)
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
lv2 = re.search(r'<lv2 ([^>]*)>(.*?)</lv2>', text, re.S)
if lv2:
    attrs, body = lv2.groups()
    preset = re.search(r'last-preset-label="([^"]*)"', attrs)
    ports = dict(re.findall(r'<Port symbol="(\w+)" value="([^"]*)"/>', body))
    print(f"  {sys.argv[2]}: Ardour program '{preset.group(1) if preset else ''}', "
          f"ports gain {float(ports['gain']):.3f}, bass {float(ports['bass']):.3f}")
    sys.exit(0)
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

for format in vst3 lv2; do
    for program in "7 JCM800" ""; do
        name=$format-session-without-program
        [ -n "$program" ] && name=$format-session-with-program
        echo "$format, ${program:+program \"$program\", }Gain 8, Bass 8:"
        ardour7-lua "$work/save.lua" "$work/$name" "$name" "$program" "$format" 2>&1 | grep -E "^(Error|\[ERROR)" || true
        python3 "$work/inspect.py" "$work/$name/$name.ardour" "saved   "
        ardour7-lua "$work/reopen.lua" "$work/$name" "$name" 2>&1 | grep -E "^(  Ardour|Error|\[ERROR)" || true
        python3 "$work/inspect.py" "$work/$name/reopened.ardour" "reopened"
    done
done

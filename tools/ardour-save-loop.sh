#!/usr/bin/env bash
# Counts how often Ardour 7 crashes making and saving a session, headless (ardour7-lua on the Dummy backend), for each
# kind of session: our VST 3 with a factory program chosen ("vst3-program"), our VST 3 without one ("vst3"), our LV2
# ("lv2"), or no plug-in of ours ("none"). Each run is one ardour7-lua process that makes a new session with a stereo
# track, inserts the plug-in, chooses the program, turns Gain to 8, exports ten seconds to WAV and saves; a run that
# ends by a signal counts as a crash, and the step it was in is noted. The kinds take turns run by run, so a slow
# spell of the machine falls on all of them alike. -x leaves the export out, to tell whether a crash needs it.
#
# Ardour runs with a scratch home folder (config, VST 3 folder and caches), so the user's own are left alone. Set
# KELVO_ARDOUR_WRAP to run Ardour's program (not the shell script ardour7-lua) under a tool, e.g.
# KELVO_ARDOUR_WRAP="valgrind --log-file=/tmp/vg.%p". Output of runs that crashed or failed is kept in the work folder
# ($KELVO_BUILD_DIR or build/, then ardour-save-loop/crashes/). Under gdb (KELVO_ARDOUR_WRAP="gdb -batch -x cmds
# --args") a crash counts as a failed run, and its log holds gdb's backtrace.
#
# Needs Debian's ardour package (apt-get install --no-install-recommends ardour); bootstrap.sh does not install it.
# Usage: bash tools/ardour-save-loop.sh [-n runs-per-kind] [-x] [-b bundle.vst3] [-l bundle.lv2] [kind...]
#        (default: 10 runs of each kind; the bundles built in $KELVO_BUILD_DIR, or build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
source "$root/tools/ardour-home.sh"
kelvoArdourCheck ardour-save-loop

runs=10 vst3= lv2= export=export
while getopts "n:xb:l:" option; do
    case $option in
        n) runs=$OPTARG ;;
        x) export=none ;;
        b) vst3=$OPTARG ;;
        l) lv2=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(vst3-program vst3 lv2 none)
for kind in "${kinds[@]}"; do
    case $kind in
        vst3-program | vst3 | lv2 | none) ;;
        *) echo "ardour-save-loop: unknown kind '$kind' (vst3-program, vst3, lv2, none)" >&2 && exit 2 ;;
    esac
done

shopt -s nullglob
if [ -z "$vst3" ]; then
    bundles=("$build"/plugin/*_artefacts/Release/VST3/*.vst3)
    [ ${#bundles[@]} -eq 1 ] && vst3=${bundles[0]}
fi
[ -z "$lv2" ] && [ -d "$build/lv2/bundle/kelvo-amp-one-knob.lv2" ] && lv2=$build/lv2/bundle/kelvo-amp-one-knob.lv2
shopt -u nullglob
if [[ " ${kinds[*]} " == *" vst3"* ]] && [ ! -d "$vst3" ]; then
    echo "ardour-save-loop: no VST 3 bundle (build KelvoAmpOneKnob_VST3 or pass -b)" >&2
    exit 1
fi
if [[ " ${kinds[*]} " == *" lv2 "* ]] && [ ! -d "$lv2" ]; then
    echo "ardour-save-loop: no LV2 bundle (build kelvo_lv2 or pass -l)" >&2
    exit 1
fi

work="$build/ardour-save-loop"
rm -rf "$work"
kelvoArdourHome "$work" "$vst3" "$lv2"
mkdir -p "$work/crashes"

# ardour7-lua is a shell script that sets Ardour's paths and then runs the program; the copy runs it under the tool.
sed 's|^exec |exec ${KELVO_ARDOUR_WRAP:-} |' "$(command -v ardour7-lua)" >"$work/ardour-lua"

# One session from start to save. The steps are printed as they start, so a crash can be placed.
cat >"$work/session.lua" <<'EOF'
local dir, name, kind, export = arg[1], arg[2], arg[3], arg[4]
print ("step: create")
assert (create_session (dir, name, 48000), "cannot create the session")
local track = Session:new_audio_track (2, 2, nil, 1, "Guitar", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true, false):front ()
if kind ~= "none" then
  print ("step: insert")
  local proc
  if kind == "lv2" then
    proc = ARDOUR.LuaAPI.new_plugin (Session, "urn:orlend:kelvo-amp-one-knob", ARDOUR.PluginType.LV2, "")
  else
    proc = ARDOUR.LuaAPI.new_plugin (Session, "Kelvo Amp One Knob", ARDOUR.PluginType.VST3, "")
  end
  assert (not proc:isnil (), "the plug-in is not found")
  track:add_processor_by_index (proc, 0, nil, true)
  if kind == "vst3-program" then
    print ("step: program")
    local plugin = proc:to_insert ():plugin (0)
    assert (plugin:load_preset (plugin:preset_by_label ("7 JCM800")), "cannot choose the program")
  end
  sleep (1)
  print ("step: gain")
  -- Gain 8: the VST 3 takes normalised values, the LV2 plain ones.
  ARDOUR.LuaAPI.set_processor_param (proc, 2, kind == "lv2" and 8 or 0.8)
end
sleep (1)
if export == "export" then
  print ("step: export")
  local take = Session:simple_export ()
  take:set_name ("take")
  take:set_folder (dir .. "/export")
  take:set_range (0, 10 * 48000)
  assert (take:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"), "cannot choose the WAV export") -- WAV @ session-rate
  assert (take:run_export (), "the export failed")
end
print ("step: save")
Session:save_state ("", false, false, false, false, false)
print ("step: close")
close_session ()
print ("step: done")
EOF

declare -A crashed ran
for kind in "${kinds[@]}"; do crashed[$kind]=0 ran[$kind]=0; done
printf '%-5s %-13s %s\n' run kind result
for ((run = 1; run <= runs; ++run)); do
    for kind in "${kinds[@]}"; do
        session="$work/session-$kind"
        rm -rf "$session"
        log="$work/run.log"
        status=0
        sh "$work/ardour-lua" "$work/session.lua" "$session" "session" "$kind" "$export" >"$log" 2>&1 || status=$?
        step=$(grep -o '^step: [a-z]*' "$log" | tail -1 | cut -d' ' -f2)
        ran[$kind]=$((ran[$kind] + 1))
        if [ "$status" -gt 128 ]; then
            crashed[$kind]=$((crashed[$kind] + 1))
            result="crash: signal $((status - 128)) in step ${step:-start}"
            cp "$log" "$work/crashes/$kind-$run.log"
        elif [ "$status" -ne 0 ] || [ "$step" != done ]; then
            result="failed: exit $status in step ${step:-start}"
            cp "$log" "$work/crashes/$kind-$run.log"
        else
            result=ok
        fi
        printf '%-5s %-13s %s\n' "$run" "$kind" "$result"
    done
done

echo "crashes by kind of session:"
for kind in "${kinds[@]}"; do
    printf '  %-13s %d of %d\n' "$kind" "${crashed[$kind]}" "${ran[$kind]}"
done

#!/usr/bin/env bash
# Shared by tools/ardour-reopen.sh and tools/ardour-save-loop.sh (sourced, not run): a scratch home folder for
# Debian's Ardour 7 run headless (ardour7-lua on the Dummy backend), with our plug-ins installed in it, so the user's
# own config, plug-in folders and caches are left alone.

kelvoArdourScanner=/usr/lib/ardour7/ardour-vst3-scanner

# kelvoArdourCheck <tool name>: fails with a hint when Debian's ardour package is missing.
kelvoArdourCheck() {
    if ! command -v ardour7-lua >/dev/null || [ ! -x "$kelvoArdourScanner" ]; then
        echo "$1: needs Debian's ardour package (apt-get install --no-install-recommends ardour)" >&2
        exit 1
    fi
}

# kelvoArdourHome <folder> <bundle.vst3 or ""> [bundle.lv2]: makes <folder>/home the home folder (exported), with the
# Dummy backend shown, the VST 3 installed and scanned into Ardour's cache, and the LV2 on LV2_PATH.
kelvoArdourHome() {
    local work=$1 vst3=$2 lv2=${3:-}
    export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
    mkdir -p "$XDG_CONFIG_HOME/ardour7" "$HOME/.vst3" "$HOME/lv2"
    cat >"$XDG_CONFIG_HOME/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML

    # Ardour's scanner writes the plug-in cache that the session reads. Ardour takes the cache for stale when the
    # module is newer than it to the second, so the copy is dated a minute back.
    if [ -n "$vst3" ]; then
        local installed="$HOME/.vst3/Kelvo Amp One Knob.vst3"
        cp -R "$vst3" "$installed"
        find "$installed" -exec touch -h -d "@$(($(date +%s) - 60))" {} +
        LD_LIBRARY_PATH=/usr/lib/ardour7 "$kelvoArdourScanner" -q -f "$installed"
    fi
    [ -n "$lv2" ] && cp -R "$lv2" "$HOME/lv2/"
    export LV2_PATH="$HOME/lv2:/usr/lib/lv2"
}

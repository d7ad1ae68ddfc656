#!/usr/bin/env bash
# The demo: builds the plug-in and kelvo-render (not the tests), installs the VST 3 bundle to ~/.vst3, makes a short
# guitar DI test riff and re-amps it through all twelve programs with kelvo-render, then prints where the files are and
# one line of figures per program.
# KELVO_BUILD_DIR picks the build folder (default build/); the demo files go to KELVO_DEMO_DIR (default build/demo).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
demo=${KELVO_DEMO_DIR:-$build/demo}

KELVO_BOOTSTRAP_FOR=demo KELVO_TARGETS="KelvoAmpOneKnob_VST3 kelvo-render" \
    bash "$root/tools/build.sh" -DKELVO_WITH_TESTS=OFF -DKELVO_WITH_BENCH=OFF

render="$build/tools/kelvo-render"
shopt -s nullglob
bundles=("$build"/plugin/*_artefacts/Release/VST3/*.vst3)
shopt -u nullglob
if [ ${#bundles[@]} -ne 1 ]; then
    echo "demo: expected one built VST 3 bundle under $build/plugin, found ${#bundles[@]}" >&2
    exit 1
fi

# Install as a DAW expects it, then render through the installed copy.
vst3_dir="${HOME:?HOME is not set}/.vst3"
installed="$vst3_dir/$(basename "${bundles[0]}")"
mkdir -p "$vst3_dir"
if [ -e "$installed" ]; then
    echo "demo: replacing the bundle already in $installed" >&2
    rm -rf "$installed"
fi
cp -R "${bundles[0]}" "$installed"
echo "installed $installed"

mkdir -p "$demo"
rm -rf "$demo/programs" "$demo/programs.png"
"$render" --make-riff "$demo/di-riff.wav"
"$render" --plugin "$installed" --all-programs "$demo/programs" "$demo/di-riff.wav" --plot "$demo/programs.png"

#!/usr/bin/env bash
# Builds the Debian package build/package/kelvo-amp-one-knob_<version>_amd64.deb with CPack and checks it with
# lintian (errors fail). With --check it then installs the package into a scratch folder and re-amps the test riff
# with the installed kelvo-render, which must find the installed VST 3 bundle on its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}
version=$(head -1 "$root/VERSION")
deb="$build/package/kelvo-amp-one-knob_${version}_amd64.deb"

KELVO_BOOTSTRAP_FOR=package \
    KELVO_TARGETS="KelvoAmpOneKnob_VST3 KelvoAmpOneKnob_Standalone kelvo_lv2 kelvo-render kelvo_package_files" \
    bash "$root/tools/build.sh" -DKELVO_WITH_TESTS=OFF -DKELVO_WITH_BENCH=OFF

rm -f "$deb"
(cd "$build" && cpack -G DEB >"$build/package.log" 2>&1) || {
    tail -20 "$build/package.log" >&2
    echo "package: cpack failed (log: $build/package.log)" >&2
    exit 1
}
echo "package: $deb ($(du -h "$deb" | cut -f1))"
dpkg-deb --field "$deb" Package Version Architecture Installed-Size Depends Recommends Suggests

echo "package: lintian says:"
lintian --fail-on error --display-info "$deb" || {
    echo "package: lintian found errors" >&2
    exit 1
}

if [ "${1:-}" = "--check" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    dpkg-deb -x "$deb" "$scratch/root"
    render="$scratch/root/usr/bin/kelvo-render"
    # No --plugin: the tool must find the bundle the package installed beside it, not the one in the build tree.
    listed=$(HOME="$scratch" "$render" --list)
    grep -q "$scratch/root/usr/lib/vst3/Kelvo Amp One Knob.vst3" <<<"$listed" || {
        echo "package: the installed kelvo-render did not pick the installed bundle:" >&2
        echo "$listed" | head -5 >&2
        exit 1
    }
    HOME="$scratch" "$render" --make-riff "$scratch/riff.wav" --seconds 2
    HOME="$scratch" "$render" --quiet "$scratch/riff.wav" "$scratch/out.wav" --program "7 JCM800"
    test -s "$scratch/out.wav"
    echo "package: the installed kelvo-render found the installed VST 3 and rendered the riff"
fi

#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KELVO_BUILD_DIR:-$root/build}

bash "$root/tools/build.sh" -DKELVO_WITH_TESTS=ON -DKELVO_WITH_BENCH=ON
cd "$build"
# The editor test wants a display; give it a virtual one when there is none.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null 2>&1; then
    xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j 2
else
    ctest --output-on-failure -j 2
fi

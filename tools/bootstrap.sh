#!/usr/bin/env bash
# Installs what the project needs to build, test and run on Debian 12, only what is missing.
# Safe to run any number of times. Uses sudo when not run as root.
set -euo pipefail

packages=(
    g++ cmake ninja-build ccache pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    juce-modules-source
    libexpat1-dev
    clang-format
    xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
    echo "bootstrap: apt-get not found; install these packages by hand: ${missing[*]}" >&2
    exit 1
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
        sudo=(sudo)
    else
        echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2
        exit 1
    fi
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
if ! "${sudo[@]}" apt-get update -qq; then
    echo "bootstrap: 'apt-get update' failed; is the Debian package archive reachable?" >&2
    exit 1
fi
if ! "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/tmp/kelvo-bootstrap.log 2>&1; then
    tail -20 /tmp/kelvo-bootstrap.log >&2
    echo "bootstrap: installing ${missing[*]} failed (log: /tmp/kelvo-bootstrap.log)" >&2
    exit 1
fi
echo "bootstrap: done" >&2

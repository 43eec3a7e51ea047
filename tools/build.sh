#!/usr/bin/env bash
# Shared by run.sh and test.sh: system packages, JUCE, compiler cache, and a
# configured build folder. Usage: tools/build.sh <build folder> [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

dir="$1"; shift
mkdir -p "$dir"

bash tools/deps.sh
# A folder configured before keeps the JUCE tree it was configured with
# (fetch-juce.sh checks that it still fits), whatever HOME runs this.
in_use=$(sed -n 's/^KESTRUNE_JUCE_TREE:INTERNAL=//p' "$dir/CMakeCache.txt" 2> /dev/null || true)
KESTRUNE_JUCE_TREE="$in_use" bash tools/fetch-juce.sh > /dev/null

# One compiler cache for every clone of the project on this machine: paths
# are hashed relative to the clone, so a fresh clone reuses earlier objects.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; exit 1; }

#!/usr/bin/env bash
# The main job: sets everything up on a Debian 12 machine, builds, then starts
# the stand-in service on loopback and Kestrune Master against it. The
# service stops when the program closes. Extra arguments go to the program
# (e.g. an audio file to open).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Files are named relative to where this script was started; the program
# takes only absolute paths and skips anything else without a word, so each
# is made absolute here, and one that is not there is said before anything
# is built or started.
files=()
for arg in "$@"; do
    case "$arg" in
        -*) files+=("$arg"); continue ;;
    esac
    if [ ! -f "$arg" ]; then
        echo "run.sh: no such file: $arg" >&2
        exit 1
    fi
    files+=("$(realpath -- "$arg")")
done
set -- "${files[@]+"${files[@]}"}"

cd "$root"
mkdir -p build
bash tools/build.sh build/release
jobs="${KESTRUNE_JOBS:-$(nproc)}"
cmake --build build/release -j "$jobs" --target kestrune_master kestrune-service

port="${KESTRUNE_SERVICE_PORT:-8765}"
base="http://127.0.0.1:$port"
export KESTRUNE_API_BASE="${KESTRUNE_API_BASE:-$base}"
export KESTRUNE_SITE_BASE="${KESTRUNE_SITE_BASE:-$base}"

service_pid=""
if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    build/release/services/kestrune-service --port "$port" &
    service_pid=$!
    trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null' EXIT
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "No display: starting Kestrune Master under Xvfb (screen :99)." >&2
    exec_prefix=(xvfb-run -a -s "-screen 0 1920x1080x24")
else
    exec_prefix=()
fi
"${exec_prefix[@]}" "build/release/bin/Kestrune Master" "$@"

#!/usr/bin/env bash
# Starts a test program the way tools/run.sh starts Kestrune Master: from the
# checkout's root, by a path relative to it. A program that starts itself
# again (as its browser views' helper) must find itself however it was named.
# Usage: start-as-run-sh-does.sh <checkout root> <program> [args...]
set -euo pipefail
root=$1 program=$2
shift 2
cd "$root"
exec "$(realpath --relative-to=. -- "$program")" "$@"

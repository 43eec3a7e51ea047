#!/usr/bin/env bash
# The main command as a user types it from the folder of their track:
# tools/run.sh with a file named relative to that folder opens that file, and
# a file that is not there is said before anything is built or started.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
pgid=""
cleanup() {
    [ -n "$pgid" ] && kill -TERM -- "-$pgid" 2>/dev/null
    for _ in $(seq 1 100); do [ -n "$pgid" ] && kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    [ -n "$pgid" ] && kill -KILL -- "-$pgid" 2>/dev/null
    for _ in $(seq 1 100); do [ -n "$pgid" ] && kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- log"; cat "$log" 2>/dev/null; echo "--- output"; cat "$work/out" 2>/dev/null; exit 1; }

[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"
# run.sh builds before it starts anything: its JUCE and compiler caches stay
# where they are (they live below the home folder that the program gets anew).
export KESTRUNE_JUCE_CACHE="${KESTRUNE_JUCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/juce}"
export CCACHE_DIR="${CCACHE_DIR:-$(ccache -k cache_dir)}"
unset XDG_CACHE_HOME
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
log="$work/master.log"
export KESTRUNE_MASTER_LOG="$log"
unset KESTRUNE_API_BASE KESTRUNE_SITE_BASE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/tracks" && chmod 700 "$XDG_RUNTIME_DIR"
printf 'RIFF' > "$work/tracks/my mix.wav"

# A file that is not there: said on stderr, nothing started.
cd "$work/tracks"
if "$root/tools/run.sh" "no such mix.wav" > "$work/missing.out" 2> "$work/missing.err"; then
    fail "run.sh succeeded with a missing file"
fi
grep -q "no such file: no such mix.wav" "$work/missing.err" || fail "missing file not named on stderr: $(cat "$work/missing.err")"
[ ! -e "$log" ] || fail "the program started for a missing file"

# A port of its own for the stand-in service, away from a developer's 8765
# (should anything answer there already, run.sh uses it: fine for this test).
export KESTRUNE_SERVICE_PORT=$(( 20000 + RANDOM % 20000 ))

setsid "$root/tools/run.sh" "my mix.wav" > "$work/out" 2>&1 &
pgid=$!

# As long as the test may run (its CTest limit, less a tenth of it, at
# least 20 s, to report): run.sh may have a build to bring up to date first.
limit=${KESTRUNE_TEST_LIMIT:-300}
wait_until=$(( limit - (limit / 10 > 20 ? limit / 10 : 20) ))
while [ "$SECONDS" -lt "$wait_until" ]; do grep -q "open file my mix.wav id=" "$log" 2>/dev/null && break; sleep 0.1; done
grep -q "open file my mix.wav id=" "$log" 2>/dev/null || fail "the relative file never reached the program"
echo "PASS"

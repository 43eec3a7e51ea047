#!/usr/bin/env bash
# Starts Kestrune Master on the display in $DISPLAY with its own home folder,
# checks the window, the log's start line and the handover of a second launch.
set -u
app="$1"
work=$(mktemp -d)
pid=""
# The folder goes once the program and what it started in its group have
# ended: one still quitting would write to its home and log after the removal.
gone() { ! kill -0 -- "-$pid" 2>/dev/null; }
cleanup() {
    if [ -n "$pid" ]; then
        kill -TERM -- "-$pid" 2>/dev/null
        for _ in $(seq 1 100); do gone && break; sleep 0.1; done
        kill -KILL -- "-$pid" 2>/dev/null
        for _ in $(seq 1 100); do gone && break; sleep 0.1; done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- log"; cat "$log" 2>/dev/null; echo "--- output"; cat "$work/out" 2>/dev/null; exit 1; }

[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
log="$work/logs/master.log"
export KESTRUNE_MASTER_LOG="$log"
unset KESTRUNE_API_BASE KESTRUNE_SITE_BASE
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# Started as tools/run.sh starts it: from the checkout's root, by a relative path.
root=$(cd "$(dirname "$0")/../.." && pwd)
setsid bash "$root/tests/start-as-run-sh-does.sh" "$root" "$app" > "$work/out" 2>&1 &
pid=$!

# A wait for a state lasts as long as the test may run (its CTest limit, less
# a tenth of it, at least 20 s, to report): a loaded machine gets there
# later, not never.
limit=${KESTRUNE_TEST_LIMIT:-120}
wait_until=$(( limit - (limit / 10 > 20 ? limit / 10 : 20) ))
wait_for() { # command...
    while [ "$SECONDS" -lt "$wait_until" ]; do "$@" && return 0; sleep 0.1; done
    "$@"
}

wait_for grep -q "started" "$log" || fail "no start line"
grep -qP '^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[ui\] ---- Kestrune Master 0\.1\.0 started, api=\S+ site=\S+\r$' "$log" \
    || fail "start line not in the expected form"

# Windows named "Kestrune Master" larger than a helper window, as "W H" lines.
main_windows() {
    # Top-level windows only: the web view's embedded window carries the name too.
    # Only this run's program: other tests may show their own windows on the
    # same display at the same time.
    xwininfo -root -tree 2>/dev/null | grep -E '^     0x[0-9a-f]+ "Kestrune Master": \(' \
        | while read -r id rest; do
            xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" || continue
            grep -oE '[0-9]+x[0-9]+\+' <<< "$rest" | head -n 1 | tr 'x+' '  ' | awk '$1 >= 200 && $2 >= 200 {print $1" "$2}'
        done
}
window_size() { main_windows | head -n 1; }
# The first such window's id.
main_window_id() {
    xwininfo -root -tree 2>/dev/null | grep -E '^     0x[0-9a-f]+ "Kestrune Master": \(' \
        | while read -r id rest; do
            xprop -id "$id" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" && { echo "$id"; break; }
        done
}
# The size is looked up at each try, not once when the wait starts.
has_window() { test -n "$(window_size)"; }
wait_for has_window || fail "no window"
read -r w h <<< "$(window_size)"
read -r rw rh <<< "$(xwininfo -root | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w" "h}')"
ew=$(( rw - 40 < 1440 ? rw - 40 : 1440 )); eh=$(( rh - 52 < 900 ? rh - 52 : 900 ))
[ "$w" = "$ew" ] && [ "$h" = "$eh" ] || fail "window is ${w}x${h}, expected ${ew}x${eh} on a ${rw}x${rh} screen"

# Task bars, window lists and wmctrl read the title from _NET_WM_NAME, in UTF-8.
# xwininfo's walk of the tree stops short when another test's window goes
# while it walks, so one empty answer does not mean the window has gone.
id=""
found_main_window() { id=$(main_window_id); [ -n "$id" ]; }
wait_for found_main_window || fail "the window went"
title=$(xprop -id "$id" _NET_WM_NAME 2>/dev/null)
[ "$title" = '_NET_WM_NAME(UTF8_STRING) = "Kestrune Master"' ] || fail "the window's _NET_WM_NAME is: $title"

song="$work/My Song.wav"
printf 'RIFF' > "$song"
start=$(date +%s%N)
timeout 20 "$app" --from-file-manager "$song" > "$work/second" 2>&1
rc=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
[ "$rc" = 0 ] || fail "second launch exited with $rc"
[ "$ms" -lt 5000 ] || fail "second launch took ${ms} ms"
wait_for grep -q "open file My Song.wav id=" "$log" || fail "running instance did not receive the file"

# Counted until there is one, as the walk may stop short (see above); a
# second window stays, and is said once the wait runs out.
windows=0
one_window() { windows=$(main_windows | wc -l); [ "$windows" = 1 ]; }
wait_for one_window || fail "$windows windows named Kestrune Master"
kill -0 "$pid" 2>/dev/null || fail "first instance is gone"

echo "1 passed, 0 failed"

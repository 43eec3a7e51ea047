#!/usr/bin/env bash
# Runs a test program on an X display of its own (a bare Xvfb screen the size
# of the suite's shared one), for tests that click, type, drag or read pixels
# at places on the screen: no other test's window can lie there or take the
# focus, so such a test need not run alone, and the others run beside it.
# The server ends with the test, and with this script however it ends.
# Usage: own-display.sh <program> [args...]
set -uo pipefail

for program in Xvfb setpriv; do
    command -v "$program" > /dev/null || { echo "own-display.sh: $program is not installed (tools/deps.sh)" >&2; exit 1; }
done

# Xvfb names its display on the pipe once it takes connections (or closes it
# unwritten when it cannot start).
fifo=$(mktemp -u)
mkfifo -m 600 "$fifo"
setpriv --pdeathsig KILL Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3> "$fifo" > /dev/null 2>&1 &
xvfb=$!
exec {named}< "$fifo"
rm -f "$fifo"
read -r -u "$named" number
exec {named}<&-
if [ -z "${number:-}" ]; then
    echo "own-display.sh: Xvfb did not start" >&2
    wait "$xvfb" 2> /dev/null
    exit 1
fi

stop() {
    kill "$xvfb" 2> /dev/null
    wait "$xvfb" 2> /dev/null
}
trap stop EXIT
trap 'kill -TERM "$test" 2> /dev/null' TERM INT

DISPLAY=":$number" "$@" &
test=$!
# A TERM meanwhile interrupts the wait: wait again for the test to end.
while :; do
    wait "$test"
    status=$?
    kill -0 "$test" 2> /dev/null || break
done
exit "$status"

#!/usr/bin/env bash
# Every test: sets everything up on a Debian 12 machine, builds the release
# folder and the two sanitizer folders, and runs CTest in each (display tests
# on one Xvfb screen this script starts). Exits non-zero when anything fails.
# The sanitizer folders build while the release tests run, at the lowest
# priority: those tests spend much of their time waiting on pages, programs
# and the service, and the compiler takes only what they leave idle.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs="${KESTRUNE_JOBS:-$(nproc)}"
mkdir -p build
t0=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - t0 )) s)"; }

set -e
step "set-up"
bash tools/build.sh build/release
[ -f tools/web-setup.sh ] && sh tools/web-setup.sh
step "build release"
cmake --build build/release -j "$jobs"
step "configure the sanitizer folders"
bash tools/build.sh build/tsan -DKESTRUNE_SANITIZE=thread
bash tools/build.sh build/asan -DKESTRUNE_SANITIZE=address
set +e

# In a session of its own, so that the whole build (ninja and its compilers)
# can be ended with the run.
san_log=build/sanitizers.build.log
setsid nice -n 19 bash -c 'cmake --build build/tsan -j "$1" && cmake --build build/asan -j "$1"' _ "$jobs" \
    > "$san_log" 2>&1 &
san_pid=$!

# One X server for every display test, on a display number it picks itself.
xvfb_log=$(mktemp)
exec 7> >(cat > "$xvfb_log")
Xvfb -displayfd 7 -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$xvfb_log" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$xvfb_log")"
# A session bus for the run, as a desktop session has one. With none, a file
# dialog or a "show in folder" call that a test makes autolaunches one for the
# display, and a test that ends its program's process group with SIGKILL
# takes dbus-launch along, leaving that bus and what was started on it
# running for good. Tests of the no-bus case unset it themselves. It listens
# in a folder of the run's own and ends with the run (SIGTERM: what was
# started on it ends with it).
bus_dir=$(mktemp -d)
dbus-daemon --session --nofork --nopidfile --address="unix:dir=$bus_dir" --print-address=1 \
    > "$bus_dir/address" 2> /dev/null &
bus_pid=$!
for _ in $(seq 1 100); do [ -s "$bus_dir/address" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$bus_dir/address")"

# The tests' temporary folder: one of the run's own. Each test removes what
# it made there once whatever used it has ended; what is left at the end
# fails the run.
run_tmp=$(mktemp -d)
export TMPDIR="$run_tmp"

cleanup() {
    [ -n "$san_pid" ] && kill -- -"$san_pid" 2>/dev/null
    kill "$xvfb_pid" "$bus_pid" 2>/dev/null
    wait "$bus_pid" 2>/dev/null
    rm -rf "$xvfb_log" "$bus_dir" "$run_tmp"
}
trap cleanup EXIT

# TSan maps memory where a high ASLR entropy may already have put something.
tsan_prefix=()
if command -v setarch > /dev/null; then tsan_prefix=(setarch "$(uname -m)" -R); fi

passed=0; failed=0; status=0
run_ctest() { # name, ctest args...
    local name=$1; shift
    step "tests: $name"
    local out; out=$(mktemp)
    "$@" --output-on-failure 2>&1 | tee "$out"
    local rc=${PIPESTATUS[0]}
    local line; line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$out" | tail -n 1)
    if [ -n "$line" ]; then
        local total fail
        total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line")
        fail=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<< "$line")
        passed=$(( passed + total - fail )); failed=$(( failed + fail ))
    fi
    [ "$rc" = 0 ] || status=1
    rm -f "$out"
}

ctest_jobs=$(( jobs > 4 ? 4 : jobs ))
run_ctest release ctest --test-dir build/release -j "$ctest_jobs" --timeout 600
step "build the sanitizer folders (started beside the release tests)"
wait "$san_pid"; san_status=$?
san_pid=""
if [ "$san_status" = 0 ]; then
    tail -n 2 "$san_log"
    run_ctest "thread sanitizer" "${tsan_prefix[@]}" ctest --test-dir build/tsan -L tsan -j "$ctest_jobs" --timeout 900
    run_ctest "address sanitizer" ctest --test-dir build/asan -L asan -j "$ctest_jobs" --timeout 900
else
    cat "$san_log"
    echo "the sanitizer folders did not build: their tests did not run"
    status=1
fi

step "temporary folder"
left=$(find "$run_tmp" -mindepth 1 -maxdepth 3 -printf '%P\n' | sort)
if [ -n "$left" ]; then
    echo "the tests left this in the temporary folder:"
    sed 's/^/    /' <<< "$left"
    status=1
else
    echo "the tests left nothing in the temporary folder"
fi

step "done"
echo "all: $passed passed, $failed failed"
exit $status

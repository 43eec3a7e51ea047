#!/usr/bin/env bash
# Runs the plug-in through a validator's sequence in our JUCE-based test host
# (tests/plugin/PluginHost.cpp, `churn`), one host process after another, and
# counts the runs that end by a signal: each run loads the plug-in, runs audio
# through it, reads and restores its state, opens its editor cold, ends the
# editor's web helper and closes and unloads it from a message of its own,
# LOADS times in one host. A host built on JUCE's VST3 hosting is what
# validators use; the anchor is no crash at all.
#
#   bash bench/plugin/validate-bench.sh [--runs N] [--loads L] [--build DIR]
#
# Runs on a display of its own (Xvfb) with a home folder of its own; leaves
# nothing behind. The machine may be busy: that is when crashes showed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=50 loads=4 build="$root/build/release"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --loads) loads="$2"; shift 2 ;;
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "usage: $0 [--runs N] [--loads L] [--build DIR]" >&2; exit 2 ;;
  esac
done
host="$build/tests/plugin/kestrune-plugin-host"
bundle="$build/plugin/KestruneAnalysis_artefacts/Release/VST3/Kestrune Analysis.vst3"
[ -x "$host" ] && [ -d "$bundle" ] || { echo "build $build first (the test host and the plug-in)" >&2; exit 2; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 8> >(cat > "$work/display")
Xvfb -displayfd 8 -screen 0 1920x1080x24 -nolisten tcp > /dev/null 2>&1 &
xvfb_pid=$!
until [ -s "$work/display" ]; do
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
export DISPLAY=":$(head -n 1 "$work/display")"

crashed=0 failed=0 start=$(date +%s)
for i in $(seq 1 "$runs"); do
  home="$work/home-$i"
  mkdir -p "$home/tmp" "$home/runtime"
  chmod 700 "$home/runtime"
  set +e
  HOME="$home" TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/runtime" KESTRUNE_PLUGIN_API_BASE=http://127.0.0.1:9 \
    setsid "$host" "$bundle" churn --count "$loads" > "$work/out-$i.txt" 2>&1
  rc=$?
  set -e
  if [ "$rc" -ge 128 ]; then
    crashed=$((crashed + 1))
    echo "run $i: ended by signal $((rc - 128)) after: $(grep -E '^(ok|FAIL)' "$work/out-$i.txt" | tail -n 1)"
  elif [ "$rc" -ne 0 ]; then
    failed=$((failed + 1))
    echo "run $i: failed: $(grep '^FAIL' "$work/out-$i.txt" | head -n 1)"
  fi
  rm -rf "$home"
done

echo "runs: $runs, each $loads loads; $(( $(date +%s) - start )) s"
echo "crashed runs: $crashed/$runs (anchor: 0/$runs)"
echo "failed runs (no crash): $failed/$runs"
[ "$crashed" -eq 0 ]

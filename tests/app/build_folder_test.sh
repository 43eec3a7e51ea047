#!/usr/bin/env bash
# A build folder builds the same for whoever runs tools/build.sh: configured
# once, then again under another HOME (as sudo or another user runs run.sh),
# it keeps the JUCE tree it was configured with. No JUCE is fetched for the
# new HOME and no compile command changes, so ninja has nothing new to do.
# Configures only: a changed command is what would make ninja build again.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; for f in "$work"/build*.configure.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done; exit 1; }

tree_of() { sed -n 's/^KESTRUNE_JUCE_TREE:INTERNAL=//p' "$1/CMakeCache.txt"; }

# The first configure as the caller is: its HOME holds the JUCE tree already.
first_home="$HOME"
build="$work/build"
bash "$root/tools/build.sh" "$build" > "$work/first.out" 2>&1 || { cat "$work/first.out"; fail "the first configure failed"; }
tree=$(tree_of "$build")
[ -f "$tree/.complete" ] || fail "no JUCE tree recorded after the first configure: '$tree'"
ninja -C "$build" -t commands > "$work/commands-first" || fail "ninja cannot list the commands"
[ -s "$work/commands-first" ] || fail "no commands"

# Again with a HOME of its own that holds no JUCE: a fetch would need the
# archive, which points nowhere here, so a fetch fails the run too.
other_home="$work/other home"
mkdir -p "$other_home"
elsewhere() { env -u KESTRUNE_JUCE_CACHE HOME="$other_home" XDG_CACHE_HOME= KESTRUNE_DEBIAN_MIRROR="http://127.0.0.1:9/debian" "$@"; }
for run in "build.sh" "cmake"; do
    # build.sh as run.sh and test.sh use it; cmake alone as the build runs it
    # again when a CMake file or a patch changed.
    if [ "$run" = "build.sh" ]; then
        elsewhere bash "$root/tools/build.sh" "$build" > "$work/again.out" 2>&1
    else
        elsewhere cmake "$build" > "$work/again.out" 2>&1
    fi || { cat "$work/again.out"; fail "$run under another HOME failed"; }
    [ "$(tree_of "$build")" = "$tree" ] || fail "$run under another HOME moved the folder to another JUCE tree: $(tree_of "$build") (was $tree)"
    [ ! -e "$other_home/.cache/kestrune" ] || fail "$run fetched JUCE for the other HOME: $(ls -R "$other_home/.cache/kestrune" | head -n 5)"
    ninja -C "$build" -t commands > "$work/commands-again" || fail "ninja cannot list the commands"
    diff -q "$work/commands-first" "$work/commands-again" > /dev/null \
        || fail "$run under another HOME changed compile commands: $(diff "$work/commands-first" "$work/commands-again" | head -n 4)"
done

# A tree that no longer fits the patches is not kept: the recorded name says
# which patches made it. (A renamed copy stands in for a tree of older patches.)
stale="$work/juce/tree-8.0.6-000000000000"
mkdir -p "$stale"
touch "$stale/.complete"
[ "$(KESTRUNE_JUCE_TREE="$stale" HOME="$first_home" bash "$root/tools/fetch-juce.sh")" = "$tree" ] \
    || fail "a tree of other patches was kept"

echo "PASS"

#!/usr/bin/env bash
# Fetches JUCE 8.0.6 module sources from Debian's archive (the trixie release)
# with a private apt configuration, checks them against pinned hashes and
# unpacks them into a cache folder that survives between builds.
#
# Nothing from trixie is installed and the system's apt sources stay as they
# are: installing from trixie would pull in its newer libc.
#
# Prints the path of the unpacked tree (the folder holding usr/share/juce).
# KESTRUNE_JUCE_TREE names a tree already in use, kept when it still fits.
set -euo pipefail

VERSION="8.0.6+ds-2"
declare -A SHA256=(
  [juce-modules-source_8.0.6+ds-2_amd64.deb]=a57ea8fd7b7c9e213b04737c8f28cee7a4fdb0930fce16dae28f822965a5872e
  [juce-modules-source-data_8.0.6+ds-2_all.deb]=ecc4a578b6927a59b7805839a955697242a4848a66fbe9ac99c9405cb7df3b91
)
MIRROR="${KESTRUNE_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
CACHE="${KESTRUNE_JUCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune/juce}"
here="$(cd "$(dirname "$0")" && pwd)"
PATCHES="$here/../cmake/juce-patches"

# The patches are part of what the tree is: a change to them gives a new tree.
shopt -s nullglob
patch_files=("$PATCHES"/*.patch)
patch_sum=$(cat /dev/null "${patch_files[@]}" | sha256sum | cut -c1-12)
TREE="$CACHE/tree-8.0.6-$patch_sum"

# A tree a build folder was configured with (KESTRUNE_JUCE_TREE) stays in use
# while it is complete, readable and made from these patches, wherever it lies:
# the folder then builds the same for whoever runs the build, whatever their
# HOME. A tree of its own under another HOME would change every JUCE path in
# the folder and compile JUCE again.
in_use="${KESTRUNE_JUCE_TREE:-}"
if [ -n "$in_use" ] && [ "$(basename -- "$in_use")" = "$(basename -- "$TREE")" ] \
   && [ -f "$in_use/.complete" ] && [ -r "$in_use/usr/share/juce/modules/juce_core/juce_core.h" ]; then
  echo "$in_use"
  exit 0
fi

if [ -f "$TREE/.complete" ]; then
  echo "$TREE"
  exit 0
fi

mkdir -p "$CACHE/debs"
verify() {
  local f="$1" name
  name=$(basename "$f")
  [ -f "$f" ] && echo "${SHA256[$name]}  $f" | sha256sum -c --status
}

need=0
for name in "${!SHA256[@]}"; do
  verify "$CACHE/debs/$name" || need=1
done

if [ "$need" -eq 1 ]; then
  apt_root="$CACHE/apt"
  rm -rf "$apt_root"
  mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial" "$apt_root/prefs.d"
  : > "$apt_root/status"
  : > "$apt_root/preferences"
  echo "deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR trixie main" > "$apt_root/sources.list"
  opts=(
    -o "Dir::Etc::sourcelist=$apt_root/sources.list"
    -o "Dir::Etc::sourceparts=-"
    -o "Dir::Etc::preferences=$apt_root/preferences"
    -o "Dir::Etc::preferencesparts=$apt_root/prefs.d"
    -o "Dir::State::Lists=$apt_root/lists"
    -o "Dir::State::status=$apt_root/status"
    -o "Dir::Cache=$apt_root/cache"
    -o "APT::Architectures=amd64"
    -o "Acquire::Languages=none"
    -o "APT::Sandbox::User=root"
  )
  apt-get "${opts[@]}" -qq update >&2
  ( cd "$CACHE/debs" && apt-get "${opts[@]}" -qq download \
      "juce-modules-source=$VERSION" "juce-modules-source-data=$VERSION" >&2 )
  # apt names files with the epoch-escaped version; normalise to the pinned names.
  for f in "$CACHE"/debs/*.deb; do
    n=$(basename "$f" | sed 's/%3a/:/g')
    [ "$n" = "$(basename "$f")" ] || mv "$f" "$CACHE/debs/$n"
  done
  for name in "${!SHA256[@]}"; do
    if ! verify "$CACHE/debs/$name"; then
      echo "fetch-juce: $name is missing or does not match its pinned sha256" >&2
      exit 1
    fi
  done
fi

tmp="$TREE.tmp.$$"
rm -rf "$tmp"
mkdir -p "$tmp"
for name in "${!SHA256[@]}"; do
  dpkg -x "$CACHE/debs/$name" "$tmp"
done
for p in "${patch_files[@]}"; do
  patch -s -d "$tmp/usr/share/juce" -p1 < "$p" >&2
done
touch "$tmp/.complete"
rm -rf "$TREE"
mv "$tmp" "$TREE"
# Trees of earlier patch sets, unused for a few days, go. A tree still being
# unpacked by another run is left alone: dpkg gives its folder the archive's
# old date, and removing it mid-way broke that run's patching.
find "$CACHE" -maxdepth 1 -name 'tree-8.0.6-*' ! -name '*.tmp.*' ! -path "$TREE" -mtime +3 -exec rm -rf {} + 2>/dev/null || true
echo "$TREE"

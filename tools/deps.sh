#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent: when everything is present it only runs dpkg-query and exits.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache
  # JUCE's Linux back ends
  libwebkit2gtk-4.1-dev libgtk-3-dev libasound2-dev libcurl4-openssl-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxext-dev libxcursor-dev libxcomposite-dev libxrender-dev
  libpng-dev libjpeg-dev zlib1g-dev libflac-dev libvorbis-dev libogg-dev
  # the page decodes and plays audio through GStreamer; links open through xdg-open,
  # saved files are shown through the file manager's D-Bus interface (gdbus), and
  # the open and save dialogs are the desktop's own through zenity
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav xdg-utils fonts-dejavu-core
  libglib2.0-bin zenity
  # stand-in service
  libcpp-httplib-dev nlohmann-json3-dev libebur128-dev libmp3lame-dev libssl-dev
  # every accepted kind of audio file is identified and decoded by FFmpeg's libraries
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # tests
  libgtest-dev libgmock-dev xvfb xauth x11-utils ffmpeg sox
  # a private session bus with a stand-in file manager on it (file shown, selected);
  # dbus-launch, with which a program started with no session bus autolaunches one
  dbus-daemon python3-dbus python3-gi dbus-x11
  # screenshots of the real windows (import)
  imagemagick
  # a window manager for the tests of windows that must stay above the main window
  openbox
  # a desktop's settings (XSETTINGS: its scale and font resolution) on a test's display
  xsettingsd
  qpdf poppler-utils
  chromium nodejs npm
  # fetching JUCE from Debian's archive
  debian-archive-keyring dpkg-dev ca-certificates curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node/npm may come from another repository already: accept working binaries.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

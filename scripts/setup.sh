#!/usr/bin/env bash
# Installs every Debian package the build, the program, the tests, the demo and
# the benchmarks need. Only missing packages are installed, so a warm machine
# pays nothing; running it twice is harmless.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang pkg-config
  qtbase5-dev qttranslations5-l10n
  libssl-dev zlib1g-dev libsecret-1-dev libbenchmark-dev libarchive-dev
  # program at run time
  xdg-utils fontconfig desktop-file-utils
  # tests and demo
  xvfb xauth xdotool gnome-keyring dbus dbus-x11 libsecret-tools
  tinyproxy-bin openssl gzip python3 fonts-dejavu-core libglib2.0-bin
  # benchmarks
  curl qpdf time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "setup: installing ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

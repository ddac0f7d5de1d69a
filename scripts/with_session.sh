#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus with an unlocked gnome-keyring
# (the Secret Service) whose keyrings live in a throw-away home folder.
set -euo pipefail

if [ -z "${PELM_IN_SESSION:-}" ]; then
  export PELM_IN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
# The daemon reads the login password on standard input and unlocks the
# default keyring with it; it keeps running for the life of the bus.
printf 'test-keyring' | HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/.local/share" \
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
# Tells the tests that the Secret Service on this bus is a throw-away one
# they may write to; elsewhere they keep away from the user's keyring.
export PELM_PRIVATE_KEYRING=1
"$@"

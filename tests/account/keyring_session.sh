#!/usr/bin/env bash
# Runs a command on a private session bus with a keyring daemon of its own, unlocked, in a fresh
# home folder that goes afterwards: keyring_session.sh COMMAND [ARGS...]
set -euo pipefail
home=$(mktemp -d /tmp/qm_keyring_XXXXXX)
# The keyring daemon may still be writing its files for a moment after the bus ends, so the
# removal is tried again and never decides the exit status.
trap 'for _ in 1 2 3 4 5 6 7 8 9 10; do rm -rf "$home" 2>/dev/null && break; sleep 0.2; done; true' EXIT
mkdir -p "$home/run" "$home/data" "$home/config"
chmod 700 "$home/run"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
export QM_TEST_KEYRING=1
# The daemon leaves with the bus when the command ends.
dbus-run-session -- bash -c \
    'printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' \
    keyring "$@"

#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring
# (Secret Service) and a throwaway HOME; the keyring daemon is stopped and the
# home removed afterwards. The command's exit status is passed on.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/qvl-keyring.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
XDG_CACHE_HOME=$home/.cache
export HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
dbus-run-session -- sh -c '
    env_file=$HOME/keyring.env
    printf %s qvl-keyring-pass |
        gnome-keyring-daemon --foreground --unlock --components=secrets >"$env_file" 2>/dev/null &
    daemon=$!
    tries=0
    while [ ! -s "$env_file" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
    eval "$(cat "$env_file")"
    export GNOME_KEYRING_CONTROL
    # The control line comes before the daemon owns the Secret Service name;
    # wait for the name so that no second, locked daemon gets activated.
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true" || [ $tries -ge 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    "$@"
    status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit $status
' qvl-keyring "$@"

#!/bin/sh
# Runs a command against a fresh login keyring of gnome-keyring on the current session bus (start it under
# dbus-run-session), once the Secret Service can serve it without a prompt: the daemon owns its bus name,
# the "default" alias names a collection, and that collection is unlocked. A store into a default
# collection that is missing or locked asks for a prompt, which cannot show without a display, so the
# caller would fall back to its key file; the keyring's file on disk appears before all of this is true.
#   unlocked_keyring.sh COMMAND [ARGUMENTS...]       (HOME is the keyring's home; it is emptied first)
set -eu
ready_within_tenths=600

rm -rf "$HOME/.local/share/keyrings"
# gnome-keyring-daemon puts its control socket under $HOME/.cache and cannot serve without it.
mkdir -p "$HOME/.cache"
printf %s test-login | gnome-keyring-daemon --unlock --components=secrets >/dev/null

call() {
    gdbus call --session --dest "$1" --object-path "$2" --method "$3" "$4" ${5:+"$5"} 2>/dev/null
}

serving_unlocked_default() {
    call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets |
        grep -q true || return 1
    # Asked only once the daemon owns the name: an earlier call would have the bus start a second daemon.
    collection=$(call org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
        default | sed -n "s/^(objectpath '\(.*\)',)\$/\1/p")
    [ -n "$collection" ] && [ "$collection" != / ] || return 1
    call org.freedesktop.secrets "$collection" org.freedesktop.DBus.Properties.Get \
        org.freedesktop.Secret.Collection Locked | grep -q false
}

waited=0
until serving_unlocked_default; do
    waited=$((waited + 1))
    if [ "$waited" -ge "$ready_within_tenths" ]; then
        echo "the login keyring did not become the unlocked default collection within 60 s" >&2
        exit 1
    fi
    sleep 0.1
done
exec "$@"

#!/usr/bin/env bash
# Runs a command inside a private desktop session: its own Xvfb display, its own
# D-Bus session bus and an unlocked gnome-keyring in a temporary HOME. Nothing
# of the caller's session is used or touched.
set -euo pipefail

work=$(mktemp -d /tmp/zb-session.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

# Xvfb picks a free display and tells us its number.
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 1200); do
  display=$(head -n1 "$work/displayfd" 2>/dev/null || true)
  [ -n "$display" ] && break
  sleep 0.05
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
  read -r address; read -r pid
  printf 'export DBUS_SESSION_BUS_ADDRESS=%q DBUS_SESSION_BUS_PID=%q\n' "$address" "$pid"; })"

# In the foreground, so $! is the keyring itself and the clean-up above ends it
# by its process id, not the keyring of another session.
echo -n pw | gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/keyring.log" 2>&1 &
pids+=($!)
# Wait until our keyring owns the Secret Service's name. Asking the service
# itself before then would have the bus start a second keyring, one with its
# login collection locked, which then prompts for every write.
owned=
for _ in $(seq 1 1200); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    owned=1
    break
  fi
  sleep 0.05
done
[ -n "$owned" ] || { echo "gnome-keyring did not come up on the session bus" >&2; cat "$work/keyring.log" >&2; exit 1; }

export ZB_SESSION_DIR="$work"
"$@"

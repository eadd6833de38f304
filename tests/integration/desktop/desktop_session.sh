#!/usr/bin/env bash
# Runs a test program as on a desktop of its own: a fresh Xvfb display
# (Qt's xcb platform, whose tray is the real one) and a private session bus,
# both gone when the program ends.
set -euo pipefail
display_file="$(mktemp)"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "desktop_session: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$display_file")" QT_QPA_PLATFORM=xcb
unset WAYLAND_DISPLAY
dbus-run-session -- "$@"

#!/bin/sh
# Fails when a program or library named on the command line loads a display
# library: the command line must run on a machine without a GUI stack.
# D-Bus is no display library: it reaches the keyring of a desktop session.
status=0
for binary in "$@"; do
  libraries=$(ldd "$binary") || { echo "ldd failed for $binary"; exit 1; }
  echo "$libraries" | grep -q 'libQt6Core' || { echo "$binary: ldd lists no Qt Core, cannot judge"; exit 1; }
  display=$(echo "$libraries" | grep -E 'libQt6(Gui|Qml|Quick|OpenGL)|libEGL|libGL|libOpenGL|libX11|libxcb|libxkb|libwayland')
  if [ -n "$display" ]; then
    echo "$binary loads display libraries:"
    echo "$display"
    status=1
  fi
done
exit $status

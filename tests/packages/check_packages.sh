#!/usr/bin/env bash
# Checks the three Debian packages that scripts/package built into
# $FERROLYN_PACKAGE_DIR: their file lists, their dependencies, that the
# unpacked ferrolynctl starts without any display library, and lintian.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
packages="${FERROLYN_PACKAGE_DIR:-}"
if [ -z "$packages" ]; then
  [ "${FERROLYN_REQUIRE_PACKAGES:-}" = 1 ] && { echo "FERROLYN_PACKAGE_DIR is not set"; exit 1; }
  echo "FERROLYN_PACKAGE_DIR is not set: run scripts/package first"; exit 77
fi
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"

expect_files() {  # package, expected files (sorted, one per line)
  local deb
  deb=$(ls "$packages"/"$1"_*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || { fail "$1: no package"; return; }
  mkdir -p "$work/$1"
  dpkg-deb -x "$deb" "$work/$1"
  local actual
  actual=$(cd "$work/$1" && find . -type f -o -type l | sed 's|^\./|/|' | sort)
  [ "$actual" = "$(echo "$2" | sort)" ] || fail "$1 holds:
$actual
expected:
$2"
}

expect_files ferrolyn-cli "/usr/bin/ferrolynctl
/usr/lib/$multiarch/libferrolyn_core.so.1
/usr/lib/$multiarch/libferrolyn_core.so.1.0.0
/usr/lib/systemd/user/ferrolyn-sync.service
/usr/share/doc/ferrolyn-cli/changelog.gz
/usr/share/doc/ferrolyn-cli/copyright"
expect_files ferrolyn-desktop "/usr/bin/Ferrolyn
/usr/lib/$multiarch/libferrolyn_ui.so.1
/usr/lib/$multiarch/libferrolyn_ui.so.1.0.0
/usr/share/applications/ferrolyn.desktop
/usr/share/doc/ferrolyn-desktop/changelog.gz
/usr/share/doc/ferrolyn-desktop/copyright
/usr/share/icons/hicolor/scalable/apps/ferrolyn.svg"
expect_files ferrolyn-server "/usr/bin/ferrolyn-server
/usr/share/doc/ferrolyn-server/changelog.gz
/usr/share/doc/ferrolyn-server/copyright"

# The command line runs from the unpacked package, on its own library.
cli="$work/ferrolyn-cli"
export LD_LIBRARY_PATH="$cli/usr/lib/$multiarch"
help=$("$cli/usr/bin/ferrolynctl" --help) || fail "ferrolynctl --help failed"
grep -q "Aufruf: ferrolynctl" <<<"$help" || fail "ferrolynctl --help printed: $help"
loaded=$(ldd "$cli/usr/bin/ferrolynctl")
grep -q "libferrolyn_core.so.1 => $cli/" <<<"$loaded" || fail "ferrolynctl does not load the packaged core library"
"$here/../unit/ctl/no_display_libraries.sh" "$cli/usr/bin/ferrolynctl" "$cli/usr/lib/$multiarch/libferrolyn_core.so.1" ||
  fail "the command line needs display libraries"
unset LD_LIBRARY_PATH

unit="$cli/usr/lib/systemd/user/ferrolyn-sync.service"
grep -qx "ExecStart=/usr/bin/ferrolynctl watch" "$unit" || fail "the unit does not run ferrolynctl watch"
grep -qx "Restart=on-failure" "$unit" || fail "the unit is not restarted on failure"
grep -qx 'Exec="/usr/bin/Ferrolyn"' "$work/ferrolyn-desktop/usr/share/applications/ferrolyn.desktop" ||
  fail "the launcher entry does not start /usr/bin/Ferrolyn"

depends() { dpkg-deb -f "$(ls "$packages"/"$1"_*.deb | head -n 1 || true)" Depends || true; }
desktop_depends=$(depends ferrolyn-desktop)
cli_depends=$(depends ferrolyn-cli)
for needed in ferrolyn-cli qml6-module-qtquick-controls qml6-module-qtquick-dialogs libqt6quick6; do
  grep -q "$needed" <<<"$desktop_depends" || fail "ferrolyn-desktop does not depend on $needed"
done
for needed in libqt6core6 libqt6network6 libqt6keychain1 libsqlite3-0 libssl3; do
  grep -q "$needed" <<<"$cli_depends" || fail "ferrolyn-cli does not depend on $needed"
done
# D-Bus is allowed: it reaches the keyring of a desktop session.
if grep -Eq "libqt6(gui|qml|quick)|qml6-module|libx11|libegl" <<<"$cli_depends"; then
  fail "ferrolyn-cli depends on display packages: $cli_depends"
fi
recommends=$(dpkg-deb -f "$(ls "$packages"/ferrolyn-cli_*.deb | head -n 1)" Recommends || true)
grep -q libsecret-1-0 <<<"$recommends" || fail "ferrolyn-cli does not recommend libsecret-1-0 for the keyring"

if command -v lintian >/dev/null; then
  errors=$(lintian --tag-display-limit 0 "$packages"/*.deb 2>/dev/null | grep '^E:' || true)
  [ -z "$errors" ] || fail "lintian errors:
$errors"
fi

[ "$failures" -eq 0 ] || exit 1
echo "packages fine"

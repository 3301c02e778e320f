#!/usr/bin/env bash
# Makes the Debian package from a build folder, unpacks it into a scratch root as dpkg installs it,
# checks what it holds and the libraries it declares, and starts the installed program in a virtual
# display until its window shows.
#   installed-package.sh <build folder> <with-display.sh>
set -euo pipefail
build=$(realpath "$1")
with_display=$2
here=$(dirname "$(realpath "$0")")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "installed-package: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
debs=("$scratch"/out/pellix-desktop_*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "expected one package, found ${debs[*]}"
fi
deb=${debs[0]}
root=$scratch/root
dpkg -x "$deb" "$root"
echo "installed-package: $(basename "$deb") unpacked into a scratch root"

# What a launcher and a software centre look for, where they look for it.
installed=(
  usr/bin/pellix-desktop
  usr/share/applications/com.pellix.desktop.desktop
  usr/share/metainfo/com.pellix.desktop.metainfo.xml
  usr/share/icons/hicolor/32x32/apps/pellix-desktop.png
  usr/share/icons/hicolor/128x128/apps/pellix-desktop.png
  usr/share/icons/hicolor/512x512/apps/pellix-desktop.png
)
for file in "${installed[@]}"; do
  [ -f "$root/$file" ] || fail "the package lacks $file"
done
[ -x "$root/usr/bin/pellix-desktop" ] || fail "usr/bin/pellix-desktop is not executable"
appstreamcli validate-tree --no-net --strict "$root" || fail "the installed tree does not validate"

# Every library the program links comes from a package that the package depends on.
depends=$(dpkg-deb -f "$deb" Depends)
depended=$(sed 's/ ([^)]*)//g; s/, */\n/g; s/ *| */\n/g' <<<"$depends")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libraries=$(readelf -d "$root/usr/bin/pellix-desktop" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for library in $libraries; do
  owner=$(dpkg -S "*/$multiarch/$library" | sed -n '1s/:.*//p')
  [ -n "$owner" ] || fail "no package holds $library"
  grep -qxF "$owner" <<<"$depended" || fail "Depends lacks $owner (for $library): $depends"
done
echo "installed-package: Depends names the packages of all $(wc -w <<<"$libraries") linked libraries"

# Page storage and caches go to the scratch folder, not the user's; the program runs on a session
# bus of its own, where no running copy of it takes the start over.
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/data XDG_CACHE_HOME=$scratch/home/cache \
  XDG_CONFIG_HOME=$scratch/home/config
mkdir -p "$HOME"
"$with_display" dbus-run-session -- "$here/window-shows.sh" "$root/usr/bin/pellix-desktop" \
  "$root/usr/share/applications/com.pellix.desktop.desktop"

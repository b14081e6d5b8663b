#!/usr/bin/env bash
# Installs a built tree into a scratch root, registers its p11-kit module
# file (the file itself, only the root prefixed to its path) and lists
# p11-kit's modules with a personalised token plugged in. p11-kit reads no
# user configuration as root: there the file joins the system's module
# files in a private mount of p11-kit's module directory.
#   p11kit_lists_module.sh BUILD_DIR P11KIT_MODULES_DIR EMULATOR [PREFIX_COMMAND...]
set -u
build=$1 p11kit=$2 emulator=$3
shift 3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnex-p11kit.XXXXXX")
trap '"$emulator" stop >/dev/null 2>&1; rm -rf "$scratch"' EXIT
DESTDIR=$scratch/root cmake --install "$build" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log"; echo "FAIL install"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
case $p11kit in /*) ;; *) p11kit=$prefix/$p11kit ;; esac
installed=$scratch/root$p11kit/varnex.module
[ -f "$installed" ] || { echo "FAIL no module file at $p11kit"; exit 1; }
"$emulator" plug --model k7 --personalised >/dev/null || { echo "FAIL plug"; exit 1; }
if [ "$(id -u)" -eq 0 ]; then
  system=/usr/share/p11-kit/modules
  modules=$scratch/modules
  mkdir -p "$modules"
  cp "$system"/*.module "$modules"/ 2>/dev/null
  sed "s|^module: |module: $scratch/root|" "$installed" >"$modules/varnex.module"
  unshare -m -- sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$modules" "$system" "$@" p11-kit list-modules
else
  export HOME=$scratch/home
  mkdir -p "$HOME/.config/pkcs11/modules"
  sed "s|^module: |module: $scratch/root|" "$installed" >"$HOME/.config/pkcs11/modules/varnex.module"
  "$@" p11-kit list-modules
fi

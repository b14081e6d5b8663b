#!/usr/bin/env bash
# Builds the Debian package of a built tree, unpacks it into a scratch root
# and checks each file a desktop install needs:
#   package_contents.sh BUILD_DIR PREFIX UDEV_RULES_DIR P11KIT_MODULES_DIR AUTOSTART_DIR
set -u
build=$1 prefix=$2 udev=$3 p11kit=$4 autostart=$5
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnex-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
case $p11kit in /*) ;; *) p11kit=$prefix/$p11kit ;; esac

fail=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL $what"; fail=1; fi
}

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"; echo "FAIL cpack"; exit 1; }
deb=$(ls "$scratch"/out/varnex_*.deb 2>/dev/null | head -n1)
[ -n "$deb" ] || { echo "FAIL no varnex_*.deb made"; exit 1; }
root=$scratch/root
dpkg-deb -x "$deb" "$root" || { echo "FAIL dpkg-deb -x"; exit 1; }

for file in lib/libvarnex.so lib/libPromptory.so; do
  check "$prefix/$file" test -f "$root$prefix/$file"
done
for file in bin/Keystead bin/keywatchd; do
  check "$prefix/$file" test -x "$root$prefix/$file"
done
# A desktop user's package carries no test tool (the token emulator plays a
# card with its test keys).
check "no token emulator" test ! -e "$root$prefix/bin/token-emulator"
check "Promptory resources" test -n "$(ls -A "$root$prefix/share/Promptory" 2>/dev/null)"
check "manager desktop entry" grep -q '^Exec=.*Keystead' "$root$prefix/share/applications/Keystead.desktop"
check "agent autostart entry" grep -q '^Exec=.*keywatchd' "$root$autostart/keywatchd.desktop"

rule=$root$udev/70-varnex-tokens.rules
check "udev rule" test -f "$rule"
for product in 0702 0713 0727; do
  check "udev rule gives the seat's user product $product" \
    grep -Eq "ATTR\{idProduct\}==\"$product\".*TAG\+=\"uaccess\"" "$rule"
done
check "udev rule names only usb_device nodes" bash -c "! grep -v '^#' '$rule' | grep -v '^$' | grep -vq 'ENV{DEVTYPE}==\"usb_device\"'"

module=$root$p11kit/varnex.module
check "p11-kit module file names the installed module" grep -qx "module: $prefix/lib/libvarnex.so" "$module"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libc6 libusb-1.0-0 libqt6widgets6 libmbedcrypto7 libssl3 libtinyxml2-9; do
  check "depends on $package" grep -q "\b$package\b" <<<"$depends"
done
[ $fail = 0 ] && echo "PACKAGE OK"
exit $fail

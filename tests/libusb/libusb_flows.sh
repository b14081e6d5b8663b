#!/usr/bin/env bash
# pkcs11-tool on emulated tokens reached through the system's libusb over
# the USB double (usbfs_double.sh). One line per check, "PASS" at the end.
#   libusb_flows.sh CASE EMULATOR BRIDGE MODULE USER_PIN INDEX_WRITER
# CASE: sign-k7, sign-mass, sign-hid (listed, logged in, a pair made and a
# signature OpenSSL verifies, with the kernel driver of the token's
# interface taken from it once for all of it, not at each command);
# turns-k7, turns-mass, turns-hid (a second process signs on a token of the
# model while a first one keeps signing, libusb_steady_signer.py);
# pull-k7, pull-mass, pull-hid (a token pulled in the middle of a signature
# and plugged back, libusb_pull_and_replug.py); denied (a token whose node
# the user may not open); denied-replug (the same token, in a process that
# stays, once the user may open it and it is plugged again).
set -u
case=$1 emulator=$2 bridge=$3 module=$4 pin=$5 writer=$6
here=$(dirname "$0")
work=$(mktemp -d) || exit 1
. "$here/usbfs_double.sh"
trap 'stop_double; "$emulator" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
failed=0
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; cat "$work/out"; failed=1; fi
}
tool() { in_double pkcs11-tool --module "$module" "$@"; }
listed() { tool -L 2>&1 | tee "$work/listed" | grep -Eq "token label +: ${1}"; }
# Plugs a token of the model at the location, with a store for the banking
# models, once the double is up, and waits for the double to show it.
plug() {
  local model=$1 location=$2
  if [ "$model" = k7 ]; then
    "$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
  else
    "$emulator" plug --model "$model" --location "$location" >/dev/null || exit 1
    "$writer" "$work/index" || exit 1
    "$emulator" write-file "$location" A001 "$work/index" || exit 1
  fi
}
signs() { # output-suffix
  tool --login --pin "$pin" --sign -m SHA1-RSA-PKCS --id 5a01 -i "$work/data" -o "$work/sig.$1"
}
verified() { openssl dgst -sha1 -verify "$work/public.der" -keyform DER -signature "$work/sig.$1" "$work/data"; }
make_pair() {
  check "key pair generated on the token" tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 5a01
  check "public key read" tool --read-object --type pubkey --id 5a01 -o "$work/public.der"
  head -c 1000 /dev/urandom >"$work/data"
}

location=00000031
case $case in
sign-*)
  model=${case#sign-}
  start_double "$bridge"
  plug "$model" "$location"
  await_double add "$location"
  [ "$model" = k7 ] && label="Emulated token" || label="Test token"
  case $model in
  k7) driver="0 usbhid" ;;
  mass) driver="0 usb-storage" ;;
  hid) driver="1 usbhid" ;;
  esac
  check "token listed" listed "$label"
  make_pair
  check "SHA1-RSA-PKCS signs" signs one
  check "signature verified by OpenSSL" verified one
  # Every event of the run is in once the pull is.
  "$emulator" unplug "$location" >/dev/null
  await_double remove "$location"
  check "kernel driver taken once for all the commands" \
    test "$(double_events | grep -c "^unbind $driver $location")" = 1
  ;;
turns-*)
  start_double "$bridge"
  plug "${case#turns-}" "$location"
  await_double add "$location"
  make_pair
  # One process signs without pause while another starts and signs three
  # times: both hold the device open and claim its interface in turn.
  coproc STEADY { in_double /usr/bin/python3 "$here/libusb_steady_signer.py" "$module" "$pin" "$work/public.der" 2>&1; }
  exec {steady_out}<&"${STEADY[0]}" {steady_in}>&"${STEADY[1]}"
  exec {STEADY[0]}<&- {STEADY[1]}>&-
  read -r -t 60 -u "$steady_out" line
  check "first process signs" test "$line" = ready
  for i in 1 2 3; do
    check "second process signature $i" signs "b$i"
    check "second process signature $i verified" verified "b$i"
  done
  exec {steady_in}>&-
  read -r -t 60 -u "$steady_out" line
  echo "first process: $line"
  check "first process kept signing" grep -Eq '^signed [0-9]+, all verified$' <<<"$line"
  ;;
pull-*)
  start_double "$bridge"
  plug "${case#pull-}" "$location"
  await_double add "$location"
  in_double /usr/bin/python3 "$here/libusb_pull_and_replug.py" "$emulator" "$module" "$pin" "$location" "${case#pull-}" ||
    failed=1
  ;;
denied)
  start_double "$bridge" --deny "$location"
  plug k7 "$location"
  await_double add "$location"
  # As root, without the capabilities that pass over file modes.
  nocaps=()
  [ "$(id -u)" -eq 0 ] && nocaps=(setpriv --bounding-set=-dac_override,-dac_read_search)
  "${nocaps[@]}" env LD_PRELOAD="$usbfs_preload" pkcs11-tool --module "$module" -L >"$work/list" 2>"$work/err"
  cat "$work/list" "$work/err"
  check "slot shows no token" grep -q "(empty)" "$work/list"
  check "told once, with the reason and the udev rule" \
    test "$(grep -c 'cannot be opened (.*Permission denied.*).*70-varnex-tokens.rules' "$work/err")" = 1
  ;;
denied-replug)
  start_double "$bridge" --deny "$location"
  plug k7 "$location"
  await_double add "$location"
  nocaps=()
  [ "$(id -u)" -eq 0 ] && nocaps=(setpriv --bounding-set=-dac_override,-dac_read_search)
  # One process stays while the token is pulled, the user is given access
  # (the udev rule) and the token is plugged again.
  coproc COMES {
    "${nocaps[@]}" env LD_PRELOAD="$usbfs_preload" /usr/bin/python3 "$here/libusb_token_comes.py" "$module" \
      2>"$work/err"
  }
  exec {comes_out}<&"${COMES[0]}" {comes_in}>&"${COMES[1]}"
  exec {COMES[0]}<&- {COMES[1]}>&-
  read -r -t 60 -u "$comes_out" line
  check "slot shows no token while the user may not open it" test "$line" = empty
  "$emulator" unplug "$location" >/dev/null
  await_double remove "$location"
  allow_double "$location"
  await_double allow "$location"
  "$emulator" plug --model k7 --location "$location" >/dev/null
  await_double add "$location"
  echo go >&"$comes_in"
  line=
  read -r -t 60 -u "$comes_out" line
  check "token shown once the user may open it and it is plugged again" test "$line" = found
  exec {comes_in}>&- {comes_out}<&-
  cat "$work/err"
  check "told once, with the reason and the udev rule" \
    test "$(grep -c 'cannot be opened (.*Permission denied.*).*70-varnex-tokens.rules' "$work/err")" = 1
  ;;
*)
  echo "FAIL unknown case $case"
  exit 1
  ;;
esac
[ $failed = 0 ] && echo PASS
exit $failed

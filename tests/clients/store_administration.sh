#!/usr/bin/env bash
# A vendor client (A) makes a personalised first-model token's store anew,
# then erases the card; pkcs11-tool in other processes (B) shows the new
# store's label and flags, and after the erase no longer recognises the
# token. A wrong credential erases nothing.
#   store_administration.sh EMULATOR CLIENT MODULE PKCS11_TOOL SO_PIN USER_PIN
set -u
emulator=$1 client=$2 module=$3 tool=$4 so=$5 user=$6
location=14
work=$(mktemp -d) || exit 1
cleanup() {
  "$emulator" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$work"/* 2>/dev/null; exit 1; }
expect() { grep -q "$2" "$work/$1" || fail "$1: no '$2'"; }

"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1

"$client" "$module" init reinit 1 Recreated "$so" "$user" >"$work/reinit" 2>&1 || fail "A could not run"
expect reinit '^reinit 0x0$'
"$tool" --module "$module" -T >"$work/info" 2>&1 || fail "B could not read the token"
expect info 'token label *: Recreated$'
expect info 'token flags *: login required, rng, SO PIN to be changed, token initialized, PIN initialized, user PIN to be changed$'

# 0xa0: CKR_PIN_INCORRECT; kind 1 with the application, 4 without.
"$client" "$module" init erase 1 "x$user" device-info 1 erase 1 "$user" device-info 1 >"$work/erase" 2>&1 ||
  fail "A could not run"
expect erase '^erase 0xa0$'
expect erase '^device-info 0x0 1 '
expect erase '^erase 0x0$'
expect erase '^device-info 0x0 4 '
"$tool" --module "$module" -L >"$work/list" 2>&1 || fail "B could not list the slots"
expect list '(token not recognized)'
echo PASS

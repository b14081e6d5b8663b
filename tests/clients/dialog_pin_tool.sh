#!/usr/bin/env bash
# pkcs11-tool, a client with no GUI at all, logs in with the reserved dialog
# PIN on a personalised emulated token that holds a private data object; the
# framework's stand-in beside the module types a wrong PIN, then the right
# one. Prints the tool's output, then the stand-in's log.
#   dialog_pin_tool.sh EMULATOR MODULE USER_PIN
set -u
emulator=$1
module=$2
user_pin=$3
work=$(mktemp -d)
"$emulator" plug --model k7 --personalised --location 14 >/dev/null || exit 1
trap '"$emulator" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
printf 'dialog' >"$work/value"
pkcs11-tool --module "$module" --login --pin "$user_pin" --write-object "$work/value" --type data \
  --label dialog-private --private >/dev/null || exit 1
printf 'pin 000000\npin %s\n' "$user_pin" >"$work/script"
VARNEX_STANDIN_SCRIPT="$work/script" VARNEX_STANDIN_LOG="$work/log" \
  pkcs11-tool --module "$module" --login --pin "$(printf '\036\03747190385')" --list-objects 2>&1
echo "tool: rc $?"
cat "$work/log"

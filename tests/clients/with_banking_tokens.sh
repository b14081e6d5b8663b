#!/usr/bin/env bash
# Runs a command with a mass-storage and a HID banking token plugged in, and
# pulls them again afterwards:
#   with_banking_tokens.sh EMULATOR INDEX-WRITER blank|index COMMAND...
set -u
emulator=$1 writer=$2 content=$3
shift 3
"$emulator" plug --model mass --location 21 >/dev/null || exit 1
"$emulator" plug --model hid --location 22 >/dev/null || exit 1
if [ "$content" = index ]; then
    image=$(mktemp) || exit 1
    "$writer" "$image" || exit 1
    "$emulator" write-file 00000021 A001 "$image" || exit 1
    "$emulator" write-file 00000022 A001 "$image" || exit 1
    rm -f "$image"
fi
"$@"
rc=$?
"$emulator" stop
exit $rc

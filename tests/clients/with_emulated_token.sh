#!/usr/bin/env bash
# Runs a command with an emulated first-model token plugged in, and pulls it
# again afterwards: with_emulated_token.sh EMULATOR COMMAND...
set -u
emulator=$1
shift
"$emulator" plug --model k7 --location 11 >/dev/null || exit 1
"$@"
rc=$?
"$emulator" stop
exit $rc

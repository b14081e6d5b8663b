#!/usr/bin/env bash
# Runs a command with an emulated first-model token plugged in, and pulls it
# again afterwards:
#   with_emulated_token.sh EMULATOR [--personalised] [--ciphers-absent] COMMAND...
set -u
emulator=$1
shift
plug=()
absent=0
while [ $# -gt 0 ]; do
  case $1 in
    --personalised) plug+=(--personalised); shift ;;
    --ciphers-absent) absent=1; shift ;;
    *) break ;;
  esac
done
"$emulator" plug --model k7 --location 11 "${plug[@]}" >/dev/null || exit 1
if [ $absent = 1 ]; then
  "$emulator" option 00000011 ciphers absent || exit 1
fi
"$@"
rc=$?
"$emulator" stop
exit $rc

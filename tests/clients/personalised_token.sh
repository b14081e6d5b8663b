#!/usr/bin/env bash
# Runs a command with an emulated personalised first-model token plugged in,
# optionally with bytes written into its index file first by a peer process
# of the module; then prints "NO-ZONE-READS" when the token's APDU log shows
# no READ BINARY of the public or private object file during the command.
#   personalised_token.sh EMULATOR PEER INDEX_OFFSET INDEX_HEX COMMAND...
# INDEX_OFFSET "-" leaves the index as the emulator made it.
set -u
emulator=$1
peer=$2
offset=$3
hex=$4
shift 4
location=12
"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
trap '"$emulator" stop >/dev/null 2>&1' EXIT
if [ "$offset" != "-" ]; then
  answers=$(printf 'p11-init\nobj-write-file 1 A001 %s %s\nexit\n' "$offset" "$hex" | "$peer")
  case "$answers" in
    *"ok 0"*"ok 0"*) ;;
    *) echo "index not written: $answers"; exit 1 ;;
  esac
fi
"$emulator" log "$location" clear >/dev/null || exit 1
"$@"
rc=$?
"$emulator" log "$location" | awk '
  $2 == "A4" { file = $0; sub(/.*data=/, "", file) }
  $2 == "B0" && (file == "A002" || file == "A003") { read = 1 }
  END { if (!read) print "NO-ZONE-READS" }'
exit $rc

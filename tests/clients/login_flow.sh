#!/usr/bin/env bash
# A user's first steps with pkcs11-tool on a personalised emulated token:
# initialise it, set the user PIN, change it, log in, and wrong PINs down to
# the lock. Prints one line per step: the step, then what the tool said.
#   login_flow.sh EMULATOR MODULE SO_PIN
set -u
emulator=$1
module=$2
so_pin=$3
location=13
"$emulator" plug --model k7 --personalised --tries 5,3 --location "$location" >/dev/null || exit 1
trap '"$emulator" stop >/dev/null 2>&1' EXIT
tool() { pkcs11-tool --module "$module" "$@" 2>&1; }
step() {
  local name=$1
  shift
  local out rc
  # The random bytes the tool prints may hold a NUL, which the shell would
  # drop with a warning of its own: they become dots before the shell sees them.
  out=$(tool "$@" | tr -c '[:print:]\n' '.'; exit "${PIPESTATUS[0]}")
  rc=$?
  printf '%s: rc %s %s\n' "$name" "$rc" "$(grep -Eo 'CKR_[A-Z_]+|successfully [a-z]+|token flags *: .*|token label *: .*' <<<"$out" | tr '\n' '|')"
}
verifies() { "$emulator" log "$location" | awk '$2 == "20" { n++ } END { print n + 0 }'; }

step init-token --init-token --so-pin "$so_pin" --label "First token"
step init-pin --login --login-type so --so-pin "$so_pin" --init-pin --pin 2468abcd
step info -T
step wrong-so-init --init-token --so-pin 00000000 --label "Other label"
step label -T
step login --login --pin 2468abcd --list-objects
step change-pin --login --pin 2468abcd --change-pin --new-pin 1357bdfh
step changed -T
"$emulator" log "$location" clear >/dev/null
step short-pin --login --pin 135 --generate-random 8
echo "verifies after short pin: $(verifies)"
step wrong-1 --login --pin 00000000 --generate-random 8
step count-low -T
step wrong-2 --login --pin 00000000 --generate-random 8
step final-try -T
step right --login --pin 1357bdfh --generate-random 8
step cleared -T
step wrong-a --login --pin 00000000 --generate-random 8
step wrong-b --login --pin 00000000 --generate-random 8
step wrong-c --login --pin 00000000 --generate-random 8
step locked -T

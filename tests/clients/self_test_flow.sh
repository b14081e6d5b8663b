#!/usr/bin/env bash
# pkcs11-tool's own self-test, logged in, on a personalised emulated token
# holding an RSA-2048 pair generated on the card. Prints the test's output
# and its exit code.
#   self_test_flow.sh EMULATOR MODULE USER_PIN
set -u
emulator=$1
module=$2
pin=$3
location=17
"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
trap '"$emulator" stop >/dev/null 2>&1' EXIT
tool() { pkcs11-tool --module "$module" "$@" 2>&1; }

tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 0e0f >/dev/null
echo "keypairgen: rc $?"
tool --login --pin "$pin" --test --allow-sw
echo "test: rc $?"

#!/usr/bin/env bash
# The main job on a built module and token emulator: a real PKCS#11 client
# lists the module's information and slots, then, on an emulated
# personalised first-model token, initialises it, sets the user PIN, has an
# RSA-2048 pair generated on the token, signs a file with it and verifies
# the signature with OpenSSL over the exported public key. Fails when any
# step does, the verification included.
#   main-job.sh MODULE EMULATOR
set -euo pipefail
module=$1
emulator=$2

pkcs11-tool --module "$module" --show-info || true
pkcs11-tool --module "$module" --list-slots

# The same with a blank emulated first-model token plugged in.
work=$(mktemp -d)
trap '"$emulator" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
blank=$("$emulator" plug --model k7)
echo "plugged emulated token at location $blank"
pkcs11-tool --module "$module" --list-slots

# A personalised one, as the card initialisation leaves it: its object store
# is recognised, and the token shows with its label, serial and flags.
echo "plugged personalised emulated token at location $("$emulator" plug --model k7 --personalised)"
pkcs11-tool --module "$module" -T

# The blank token goes, so that pkcs11-tool's first token is the
# personalised one.
"$emulator" unplug "$blank"

# The user's first steps on it: initialise it under the SO PIN with a new
# label, set the user PIN as the security officer, log in with that PIN.
# Test PINs of the emulated token (cmake/TestTokenSettings.cmake).
pin=24681357
pkcs11-tool --module "$module" --init-token --so-pin 87654321 --label "My token"
pkcs11-tool --module "$module" --login --login-type so --so-pin 87654321 --init-pin --pin "$pin"
pkcs11-tool --module "$module" --login --pin "$pin" --list-objects

# The signature: a key pair made on the token, a document signed with
# SHA-256 and PKCS#1 v1.5 by the token's private key, and OpenSSL's check
# of that signature under the public key read back from the token.
pkcs11-tool --module "$module" --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 4d01 --label "Signing key"
printf 'Pay 100.00 to account 6222 0000 1234 5678.\n' > "$work/document.txt"
pkcs11-tool --module "$module" --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id 4d01 \
  -i "$work/document.txt" -o "$work/document.sig"
pkcs11-tool --module "$module" --read-object --type pubkey --id 4d01 -o "$work/public.der"
openssl dgst -sha256 -verify "$work/public.der" -keyform DER -signature "$work/document.sig" "$work/document.txt"

pkcs11-tool --module "$module" -T
"$emulator" list

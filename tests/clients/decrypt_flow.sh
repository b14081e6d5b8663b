#!/usr/bin/env bash
# An RSA-2048 pair generated on a personalised emulated token with
# pkcs11-tool; OpenSSL encrypts under its exported public key and
# pkcs11-tool decrypts with the card's private key; also a raw block.
# Prints one line per step.
#   decrypt_flow.sh EMULATOR MODULE USER_PIN
set -u
emulator=$1
module=$2
pin=$3
location=16
"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
work=$(mktemp -d "${XDG_RUNTIME_DIR:-/tmp}/decrypt-flow.XXXXXX")
trap '"$emulator" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
tool() { pkcs11-tool --module "$module" "$@" 2>&1; }

out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 0c0d)
echo "keypairgen: rc $?"
tool --read-object --type pubkey --id 0c0d -o "$work/public.der" >/dev/null
echo "read-object: rc $?"
printf 'the session key, 32 bytes long!!' >"$work/plain"
openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$work/public.der" -pkeyopt rsa_padding_mode:pkcs1 \
  -in "$work/plain" -out "$work/cipher" || exit 1
tool --login --pin "$pin" --decrypt -m RSA-PKCS --id 0c0d -i "$work/cipher" -o "$work/back" >/dev/null
echo "decrypt: rc $? $(cmp -s "$work/plain" "$work/back" && echo same || echo different)"
# A raw block: the tool's RSA-X-509 gives the whole block back.
head -c 255 /dev/urandom >"$work/raw" && { printf '\0'; cat "$work/raw"; } >"$work/block"
openssl pkeyutl -encrypt -pubin -keyform DER -inkey "$work/public.der" -pkeyopt rsa_padding_mode:none \
  -in "$work/block" -out "$work/raw-cipher" || exit 1
tool --login --pin "$pin" --decrypt -m RSA-X-509 --id 0c0d -i "$work/raw-cipher" -o "$work/raw-back" >/dev/null
echo "raw decrypt: rc $? $(cmp -s "$work/block" "$work/raw-back" && echo same || echo different)"

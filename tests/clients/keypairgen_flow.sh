#!/usr/bin/env bash
# An RSA key pair generated on a personalised emulated token with
# pkcs11-tool, its public key read back as DER, which OpenSSL must read, and
# the pair listed by a later process. Prints one line per step.
#   keypairgen_flow.sh EMULATOR MODULE USER_PIN
set -u
emulator=$1
module=$2
pin=$3
location=15
"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
der="${XDG_RUNTIME_DIR:-/tmp}/generated-public-key.der"
trap '"$emulator" stop >/dev/null 2>&1; rm -f "$der"' EXIT
tool() { pkcs11-tool --module "$module" "$@" 2>&1; }
summary() { grep -Eo 'CKR_[A-Z_]+|Key pair generated|(Public|Private) Key Object; RSA( [0-9]+ bits)?' | tr ';\n' ' |'; }

out=$(tool --login --pin "$pin" --keypairgen --key-type rsa:2048)
echo "keypairgen: rc $? $(summary <<<"$out")"
# Asked for without an ID, the pair got one; the tool reads objects by ID.
id=$(awk '/^Public Key Object/ { public = 1 } public && $1 == "ID:" { print $2; exit }' <<<"$out")
echo "id: ${#id} hex digits"
out=$(tool --read-object --type pubkey --id "$id" -o "$der")
echo "read-object: rc $? $(summary <<<"$out")"
echo "openssl: $(openssl pkey -pubin -inform DER -in "$der" -noout -text 2>&1 | head -1)"
out=$(tool --login --pin "$pin" --list-objects)
echo "list: rc $? $(summary <<<"$out")"

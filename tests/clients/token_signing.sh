#!/usr/bin/env bash
# pkcs11-tool signs on an emulated personalised first-model token with an
# RSA-2048 pair generated on the card; OpenSSL and pkcs11-tool's own
# --verify check each signature. One line per check, "PASS" at the end.
#   token_signing.sh EMULATOR MODULE USER_PIN WORKDIR
set -u
emulator=$1
module=$2
pin=$3
work=$4
failed=0
"$emulator" plug --model k7 --personalised --location 15 >/dev/null || exit 1
trap '"$emulator" stop >/dev/null 2>&1' EXIT
tool() { pkcs11-tool --module "$module" "$@"; }
# pkcs11-tool --verify exits 0 either way; its verdict is in its output.
verifies() { tool --verify "$@" 2>&1 | grep -q "^Signature is valid"; }
check() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then echo "ok   $what"; else echo "FAIL $what"; cat "$work/out"; failed=1; fi
}

check "key pair generated on the card" tool --login --pin "$pin" --keypairgen --key-type rsa:2048 --id 5a01
check "public key exported" tool --read-object --type pubkey --id 5a01 -o "$work/public.der"
head -c 3000 /dev/urandom >"$work/data"

# The hash-and-sign mechanisms, verified by OpenSSL and by the module.
for pair in SHA256-RSA-PKCS:sha256 SHA1-RSA-PKCS:sha1; do
  mechanism=${pair%%:*}
  digest=${pair##*:}
  check "$mechanism signs" tool --login --pin "$pin" --sign -m "$mechanism" --id 5a01 -i "$work/data" -o "$work/$digest.sig"
  check "$mechanism verified by OpenSSL" openssl dgst -"$digest" -verify "$work/public.der" -keyform DER \
    -signature "$work/$digest.sig" "$work/data"
  check "$mechanism verified by the module" verifies -m "$mechanism" --id 5a01 -i "$work/data" \
    --signature-file "$work/$digest.sig"
done

# Plain PKCS#1 over a DigestInfo that OpenSSL made.
printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20' >"$work/info"
openssl dgst -sha256 -binary "$work/data" >>"$work/info"
check "RSA-PKCS signs a DigestInfo" tool --login --pin "$pin" --sign -m RSA-PKCS --id 5a01 -i "$work/info" \
  -o "$work/raw.sig"
check "RSA-PKCS verified by OpenSSL" openssl dgst -sha256 -verify "$work/public.der" -keyform DER \
  -signature "$work/raw.sig" "$work/data"
check "RSA-PKCS verified by the module" verifies -m RSA-PKCS --id 5a01 -i "$work/info" \
  --signature-file "$work/raw.sig"

# A signature of other data fails the module's verification.
head -c 10 /dev/urandom >>"$work/data"
if verifies -m SHA256-RSA-PKCS --id 5a01 -i "$work/data" --signature-file "$work/sha256.sig"; then
  echo "FAIL a changed document verifies"
  failed=1
else
  echo "ok   a changed document does not verify"
fi
[ $failed = 0 ] && echo PASS
exit $failed

#!/usr/bin/env bash
# pkcs11-tool logs in and changes the PIN on a mass-storage and a HID
# banking token, and a vendor client makes the store anew, confirming on the
# token when it asks. The module is loaded from beside the framework's
# scripted stand-in, which logs each window; the token's key is pressed once
# the token has answered 9001.
# Prints one line per step: the transport, the step, then what the tool
# (or the stand-in) said.
#   banking_client_flow.sh EMULATOR MODULE-BESIDE-STAND-IN INDEX-WRITER AUX-CLIENT USER-PIN
set -u
emulator=$1 module=$2 writer=$3 client=$4 pin=$5
dir=$(mktemp -d) || exit 1
trap '"$emulator" stop >/dev/null 2>&1; rm -rf "$dir"' EXIT
export VARNEX_STANDIN_LOG=$dir/standin.log
# The mass-storage token's PIN-change window follows the user's language.
unset LANGUAGE LC_ALL LC_MESSAGES
export LANG=zh_TW.UTF-8
"$emulator" plug --model mass --location 21 >/dev/null || exit 1
"$emulator" plug --model hid --location 22 >/dev/null || exit 1
"$writer" "$dir/index" || exit 1
"$emulator" write-file 00000021 A001 "$dir/index" || exit 1
"$emulator" write-file 00000022 A001 "$dir/index" || exit 1

tool() { pkcs11-tool --module "$module" --slot-index "$index" "$@" 2>&1; }
step() {
  local name=$1
  shift
  local out rc
  out=$(tool "$@")
  rc=$?
  printf '%s %s: rc %s %s\n' "$model" "$name" "$rc" \
    "$(grep -Eo 'CKR_[A-Z_]+|successfully [a-z]+' <<<"$out" | tr '\n' '|')"
}
# The token flags (or another field) of this transport's slot.
flags() {
  local field=${2:-token flags}
  printf '%s %s: %s\n' "$model" "$1" "$(tool -T | grep -o "$field *: .*" | sed -n "$((index + 1))p")"
}
# The vendor client's words, its result lines joined.
vendor() {
  local name=$1
  shift
  printf '%s %s: %s\n' "$model" "$name" "$("$client" "$module" init "$@" 2>&1 | tr '\n' '|')"
}
# Presses the key with that outcome once the token asks for it.
press_when_asked() {
  "$emulator" log "$location" clear >/dev/null
  (
    for _ in $(seq 1 3000); do
      if "$emulator" log "$location" | grep -q ' 9001$'; then
        exec "$emulator" button "$location" "$1"
      fi
      sleep 0.01
    done
  ) &
  presser=$!
}
windows() {
  printf '%s windows: %s\n' "$model" "$(grep '^FrmPressConfirm' "$VARNEX_STANDIN_LOG" | sed 's/ thread=.*//' |
    tr '\n' '|')"
  : >"$VARNEX_STANDIN_LOG"
}

for model in mass hid; do
  if [ "$model" = mass ]; then index=0 slot=1 location=00000021; else index=1 slot=2 location=00000022; fi
  "$emulator" fault "$location" nth 20 1 63C2 >/dev/null
  step wrong --login --pin "$pin" -O
  flags count-low
  step right --login --pin "$pin" -O
  flags cleared

  "$emulator" option "$location" confirm-change on >/dev/null
  press_when_asked ok
  step change --login --pin "$pin" --change-pin --new-pin 24680135
  wait "$presser"
  windows
  step new-pin --login --pin 24680135 -O
  press_when_asked cancel
  step refused --login --pin 24680135 --change-pin --new-pin 11112222
  wait "$presser"
  windows
  step still-old --login --pin 24680135 -O
  step not-new --login --pin 11112222 -O

  # Mode 0 compares all four bytes of the card code, mode 1 the last two.
  "$emulator" option "$location" reset-answer 9001 >/dev/null
  vendor foreign-code reinit "$slot" Refused so-unused 97531
  press_when_asked ok
  vendor recreate check-mode 1 reinit "$slot" "Made again" so-unused 97531
  wait "$presser"
  windows
  flags label "token label"
  step old-pin --login --pin 24680135 -O
  step reset-pin --login --pin 97531 -O

  # An RSA pair made on the token; OpenSSL reads its public key.
  "$emulator" log "$location" clear >/dev/null
  out=$(tool --login --pin 97531 --keypairgen --key-type rsa:2048)
  printf '%s keypairgen: rc %s %s\n' "$model" "$?" "$(grep -Eo 'Key pair generated|Public Key Object; RSA [0-9]+ bits' <<<"$out" |
    tr '\n' '|')"
  printf '%s on the token: %s\n' "$model" "$("$emulator" log "$location" | grep -o '00 46 00 00 Lc=2 Le=-0 9000')"
  id=$(awk '/^Public Key Object/ { public = 1 } public && $1 == "ID:" { print $2; exit }' <<<"$out")
  tool --read-object --type pubkey --id "$id" -o "$dir/public.der" >/dev/null
  printf '%s openssl: %s\n' "$model" "$(openssl pkey -pubin -inform DER -in "$dir/public.der" -noout -text 2>&1 | head -1)"

  # Its signatures verify with OpenSSL; raw RSA is refused; what OpenSSL
  # encrypted under it deciphers.
  openssl pkey -pubin -inform DER -in "$dir/public.der" -out "$dir/public.pem" 2>/dev/null
  printf 'pay 100 to the shop' >"$dir/message"
  step sign-sha1 --login --pin 97531 --sign -m SHA1-RSA-PKCS --id "$id" -i "$dir/message" -o "$dir/signature"
  printf '%s sha1 verify: %s\n' "$model" "$(openssl dgst -sha1 -verify "$dir/public.pem" -signature "$dir/signature" \
    "$dir/message" 2>&1)"
  openssl dgst -sha1 -binary "$dir/message" | cat <(printf '\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14') - \
    >"$dir/digest-info"
  step sign-pkcs --login --pin 97531 --sign -m RSA-PKCS --id "$id" -i "$dir/digest-info" -o "$dir/signature"
  printf '%s pkcs verify: %s\n' "$model" "$(openssl dgst -sha1 -verify "$dir/public.pem" -signature "$dir/signature" \
    "$dir/message" 2>&1)"
  step sign-raw --login --pin 97531 --sign -m RSA-X-509 --id "$id" -i "$dir/message" -o "$dir/signature"
  openssl pkeyutl -encrypt -pubin -inkey "$dir/public.pem" -in "$dir/message" -out "$dir/encrypted"
  step decrypt --login --pin 97531 --decrypt -m RSA-PKCS --id "$id" -i "$dir/encrypted" -o "$dir/decrypted"
  printf '%s decrypted: %s\n' "$model" "$(cmp -s "$dir/message" "$dir/decrypted" && echo same || echo differs)"
done

#!/usr/bin/env bash
# A vendor client (A) renames a personalised first-model token and holds its
# slot; pkcs11-tool -T in another process (B) must wait, and show the new
# label once A lets the slot go by unlocking it or by dying.
#   slot_held_across_processes.sh EMULATOR CLIENT MODULE PKCS11_TOOL unlock|kill
set -u
emulator=$1 client=$2 module=$3 tool=$4 release=$5
location=13
work=$(mktemp -d) || exit 1
pidA= pidB=
cleanup() {
  [ -n "$pidA" ] && kill -9 "$pidA" 2>/dev/null
  [ -n "$pidB" ] && kill -9 "$pidB" 2>/dev/null
  "$emulator" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- A:"; cat "$work/a"; echo "--- B:"; cat "$work/b" 2>/dev/null; exit 1; }

"$emulator" plug --model k7 --personalised --location "$location" >/dev/null || exit 1
mkfifo "$work/in" || exit 1
"$client" "$module" init label 1 Held-by-A lock 1 hold unlock 1 hold <"$work/in" >"$work/a" 2>&1 &
pidA=$!
exec 3>"$work/in"

# A holds the slot once it has said so.
for _ in $(seq 600); do
  grep -q '^hold 0x0 held' "$work/a" && break
  kill -0 "$pidA" 2>/dev/null || fail "A ended early"
  sleep 0.05
done
grep -q '^label 0x0$' "$work/a" || fail "A could not set the label"
grep -q '^lock 0x0$' "$work/a" || fail "A could not lock the slot"

"$tool" --module "$module" -T >"$work/b" 2>&1 &
pidB=$!
# B cannot finish while A holds the slot (a slow start only delays it).
sleep 1
kill -0 "$pidB" 2>/dev/null || fail "B did not wait for the held slot"

case $release in
  unlock) echo >&3 ;;
  kill) kill -9 "$pidA"; wait "$pidA" 2>/dev/null; pidA= ;;
  *) exit 2 ;;
esac
wait "$pidB"
rc=$?
pidB=
[ $rc = 0 ] || fail "B exited with $rc"
grep -q 'token label *: Held-by-A' "$work/b" || fail "B does not show A's label"
if [ "$release" = unlock ]; then
  grep -q '^unlock 0x0$' "$work/a" || fail "A could not unlock"
fi
echo PASS

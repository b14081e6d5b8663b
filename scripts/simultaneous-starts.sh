#!/usr/bin/env bash
# Starts K pkcs11-tool -L clients at the same moment against one emulated
# personalised token, N rounds, each round a new generation of processes in
# a private IPC namespace and runtime directory, and counts the clients that
# did not list the token:
#   scripts/simultaneous-starts.sh [BUILD_DIR] [N] [K]     (build/dev 100 2)
set -u
cd "$(dirname "$0")/.."
build=${1:-build/dev}
rounds=${2:-100}
clients=${3:-2}
if [ -z "${VARNEX_STARTS_ISOLATED:-}" ]; then
  export VARNEX_STARTS_ISOLATED=1
  exec bash tests/support/isolate.sh "$0" "$build" "$rounds" "$clients"
fi
emulator=$build/bin/token-emulator
module=$build/lib/libvarnex.so
work=$(mktemp -d "${TMPDIR:-/tmp}/varnex-starts.XXXXXX")
trap '"$emulator" stop >/dev/null 2>&1; rm -rf "$work"' EXIT
"$emulator" plug --model k7 --personalised >/dev/null || exit 1
missed=0
for round in $(seq 1 "$rounds"); do
  gate=$work/gate
  rm -f "$gate"
  mkfifo "$gate"
  exec 9<>"$gate"
  pids=()
  for client in $(seq 1 "$clients"); do
    # Each client waits at the gate for its line; all lines go at once.
    ( read -r _ <"$gate"; exec pkcs11-tool --module "$module" -L ) >"$work/$client" 2>&1 &
    pids+=($!)
  done
  printf '%*s' "$clients" '' | tr ' ' '\n' >&9
  wait "${pids[@]}"
  exec 9>&-
  for client in $(seq 1 "$clients"); do
    grep -q 'token label' "$work/$client" || missed=$((missed + 1))
  done
done
echo "$missed of $((rounds * clients)) clients did not list the token"
[ "$missed" = 0 ]

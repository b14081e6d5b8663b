#!/usr/bin/env bash
# Runs a test in a private IPC namespace with its own runtime directory, so
# that System V objects and FIFOs of parallel tests never meet and none
# outlive the test.
set -eu
runtime=$(mktemp -d "${TMPDIR:-/tmp}/varnex-test.XXXXXX")
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
# A test judged by its output alone (CTest ignores the exit status then)
# sets VARNEX_REPORT_STATUS=1: "rc N" ends the output, so that its pattern
# can ask for "rc 0".
status=0
if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
  unshare --ipc -- "$@" || status=$?
elif unshare -U -r -i true 2>/dev/null; then
  unshare -U -r -i -- "$@" || status=$?
else
  "$@" || status=$?
fi
if [ "${VARNEX_REPORT_STATUS:-0}" = 1 ]; then
  printf 'rc %d\n' "$status"
fi
exit "$status"

#!/usr/bin/env bash
# Runs a test in a private IPC namespace with its own runtime directory, so
# that System V objects and FIFOs of parallel tests never meet and none
# outlive the test.
set -eu
runtime=$(mktemp -d "${TMPDIR:-/tmp}/varnex-test.XXXXXX")
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR="$runtime"
if [ "$(id -u)" -eq 0 ] && unshare --ipc true 2>/dev/null; then
  unshare --ipc -- "$@"
elif unshare -U -r -i true 2>/dev/null; then
  unshare -U -r -i -- "$@"
else
  "$@"
fi

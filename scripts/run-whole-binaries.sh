#!/usr/bin/env bash
# Runs every GoogleTest binary of a build tree whole, once, each in its own
# IPC namespace and runtime directory, several at a time. CTest runs one case
# per process; this catches a case that passes only on a fresh process.
# Usage: run-whole-binaries.sh BUILD_DIR [JOBS]; WHOLE_ONLY=REGEX picks binaries
# by path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
isolate="$root/tests/support/isolate.sh"
# Each binary's output goes to WHOLE_LOGS/NAME.log when that is set (kept),
# else to a folder removed at the end.
if [ -n "${WHOLE_LOGS:-}" ]; then
  mkdir -p "$WHOLE_LOGS"
  logs=$(cd "$WHOLE_LOGS" && pwd)
else
  logs=$(mktemp -d "${TMPDIR:-/tmp}/varnex-whole.XXXXXX")
  trap 'rm -rf "$logs"' EXIT
fi

# One line per binary: working directory, environment (space-separated
# NAME=VALUE), binary; taken from the cases CTest knows, so a new binary
# is picked up without a list to keep.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    command = test.get("command") or []
    filters = [i for i, a in enumerate(command) if a.startswith("--gtest_filter=")]
    if not filters:
        continue
    binary = command[filters[0] - 1]
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if binary not in seen:
        seen[binary] = (props.get("WORKING_DIRECTORY", "."), " ".join(props.get("ENVIRONMENT", [])))
for binary, (workdir, env) in seen.items():
    print(workdir, env, binary, sep="\t")
' | grep -E -- "${WHOLE_ONLY:-.}" >"$logs/binaries" || true

run_one() {
  local workdir=$1 env=$2 binary=$3 name log rc=0
  name=$(basename "$binary")
  log="$logs/$name.log"
  # shellcheck disable=SC2086  # the environment is NAME=VALUE words
  (cd "$workdir" && env $env timeout --kill-after=10 900 "$isolate" "$binary") >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "whole: passed $name"
    return 0
  fi
  echo "whole: FAILED $name (rc $rc)"
  # The failed cases and the end of the output.
  grep -E '^\[  FAILED  \]' "$log" | sed "s|^|  $name: |" || true
  tail -n 40 "$log" | sed "s|^|  $name: |"
  return 1
}
export -f run_one
export logs isolate

count=$(wc -l <"$logs/binaries")
started=$(date +%s)
status=0
tr '\t\n' '\0\0' <"$logs/binaries" | xargs -0 -n 3 -P "$jobs" bash -c 'run_one "$@"' _ || status=1
echo "whole: $count binaries in $(($(date +%s) - started)) s"
exit $status

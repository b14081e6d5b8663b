#!/usr/bin/env bash
# Runs every GoogleTest binary of a build tree whole, once, each in its own
# IPC namespace and runtime directory, several at a time. CTest runs one case
# per process; this catches a case that passes only on a fresh process.
# Usage: run-whole-binaries.sh BUILD_DIR [JOBS]; WHOLE_ONLY=REGEX picks runs
# by name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${2:-$(nproc)}
isolate="$root/tests/support/isolate.sh"
# Each run's output goes to WHOLE_LOGS/NAME.log when that is set (kept),
# else to a folder removed at the end.
if [ -n "${WHOLE_LOGS:-}" ]; then
  mkdir -p "$WHOLE_LOGS"
  logs=$(cd "$WHOLE_LOGS" && pwd)
else
  logs=$(mktemp -d "${TMPDIR:-/tmp}/varnex-whole.XXXXXX")
  trap 'rm -rf "$logs"' EXIT
fi
mkdir -p "$logs/runs"

# One run per command CTest knows, less its case filter: a binary whose
# entries all share one command line runs once with every case; one whose
# entries pass it other arguments too (a mode before the GoogleTest options)
# runs once per argument list, with the cases of those entries. The
# isolating wrapper in front of a command is dropped, since every run gets
# one. Each run is a file of NUL-separated fields: name, working directory,
# the number of environment entries, the entries, the command. Runs that cost
# most in CTest's last run come first, so the slowest do not start last.
ctest --test-dir "$build" --show-only=json-v1 | python3 -c '
import json, os, re, sys
build, isolate, only, out = sys.argv[1:5]
costs = {}
try:
    with open(os.path.join(build, "Testing/Temporary/CTestCostData.txt")) as f:
        for line in f:
            if line.startswith("---"):
                break
            parts = line.split()
            if len(parts) == 3:
                costs[parts[0]] = float(parts[2])
except OSError:
    pass
FILTER = "--gtest_filter="
runs = {}
for test in json.load(sys.stdin)["tests"]:
    command = list(test.get("command") or [])
    at = next((i for i, a in enumerate(command) if a.startswith(FILTER)), None)
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if at is None or props.get("DISABLED"):
        continue
    cases = command[at][len(FILTER):]
    command[at] = FILTER
    if os.path.basename(command[0]) == os.path.basename(isolate):
        command = command[1:]
    key = (props.get("WORKING_DIRECTORY", "."), tuple(props.get("ENVIRONMENT", [])), tuple(command))
    run = runs.setdefault(key, {"cases": [], "cost": 0.0})
    run["cases"].append(cases)
    run["cost"] += costs.get(test["name"], 0.0)
per_binary = {}
for _, _, command in runs:
    per_binary[command[0]] = per_binary.get(command[0], 0) + 1
for number, ((workdir, env, command), run) in enumerate(sorted(runs.items(), key=lambda r: -r[1]["cost"])):
    binary = command[0]
    name = os.path.basename(binary)
    others = [a for a in command[1:] if a != FILTER]
    if per_binary[binary] > 1:
        name += "".join("-" + re.sub(r"[^A-Za-z0-9_.]+", "_", a) for a in others)
    if not re.search(only, name):
        continue
    if per_binary[binary] == 1 and others == ["--gtest_also_run_disabled_tests"]:
        # As gtest_discover_tests lists it: every case of the binary, which
        # is every case of its entries.
        command = [binary]
    else:
        command = [FILTER + ":".join(run["cases"]) if a == FILTER else a for a in command]
    fields = [name, workdir, str(len(env))] + list(env) + command
    with open(os.path.join(out, "%04d" % number), "wb") as f:
        f.write(b"\0".join(a.encode() for a in fields) + b"\0")
' "$build" "$isolate" "${WHOLE_ONLY:-.}" "$logs/runs"

run_one() {
  local fields name workdir count log rc=0
  mapfile -d '' -t fields <"$1"
  name=${fields[0]} workdir=${fields[1]} count=${fields[2]}
  local -a env=("${fields[@]:3:count}") command=("${fields[@]:3+count}")
  log="$logs/$name.log"
  (cd "$workdir" && env "${env[@]}" timeout --kill-after=10 900 "$isolate" "${command[@]}") >"$log" 2>&1 || rc=$?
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

count=$(find "$logs/runs" -type f | wc -l)
started=$(date +%s)
status=0
find "$logs/runs" -type f -print0 | sort -z | xargs -0 -n 1 -P "$jobs" bash -c 'run_one "$1"' _ || status=1
echo "whole: $count runs in $(($(date +%s) - started)) s"
exit $status

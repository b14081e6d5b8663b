#!/usr/bin/env bash
# The module exports the 68 PKCS#11 entry points and E_GetAuxFunctionList,
# nothing else.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if ! diff -u "$2" <(printf '%s\n' "$actual"); then
  echo "exported symbols differ from $2" >&2
  exit 1
fi
echo "69 exported symbols as expected"

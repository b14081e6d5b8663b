#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project with AddressSanitizer
# and UndefinedBehaviorSanitizer, warnings as errors, and runs the whole
# test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEX_WERROR=ON -DVARNEX_SANITIZE=ON
cmake --build build/test --parallel "$(nproc)"

# The parsers of outside input, fuzzed briefly on every run.
FUZZ_SECONDS=${FUZZ_SECONDS:-10} bash scripts/run-fuzz.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/test --output-on-failure --parallel "$(nproc)" --timeout 300

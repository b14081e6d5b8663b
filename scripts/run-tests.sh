#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project with AddressSanitizer
# and UndefinedBehaviorSanitizer, warnings as errors, fuzzes the parsers
# briefly and runs the whole test suite, case by case and each test binary
# whole; then runs it again under ThreadSanitizer.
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
# CTest runs one case per process; each GoogleTest binary also runs whole
# once, so that no case passes only because its process is new.
bash scripts/run-whole-binaries.sh build/test "$(nproc)"

# ThreadSanitizer: the whole suite, less what cannot run under it (client
# programs that are not instrumented: pkcs11-tool, and p11-kit, whose
# system trust module hangs in its constructor with the runtime preloaded;
# and thread cancellation, whose unwinding it misreads).
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARNEX_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
cmake --build build/tsan --parallel "$(nproc)"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0" \
  ctest --test-dir build/tsan --output-on-failure --parallel "$(nproc)" --timeout 300 \
  -E 'pkcs11_tool|p11kit_lists_installed_module|main_job_signature_verified_by_openssl|ThreadTest\.(StopCancels|CancelCallbackDecides)'

#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded
# time (FUZZ_SECONDS, default 20). Fails when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
dir=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(fuzz_object_record fuzz_der_parsers fuzz_banking_answers fuzz_raw_apdu fuzz_language_file fuzz_module_ini_file)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARNEX_FUZZ=ON -DVARNEX_BUILD_TESTS=OFF
cmake --build "$dir" --target varnex_fuzzers --parallel "$(nproc)"

# A few well-formed inputs to start from; the corpus grows between runs.
seed() { mkdir -p "$dir/corpus/$1"; printf "$2" >"$dir/corpus/$1/seed-$3"; }
seed fuzz_object_record '\x23\x01\x00\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00\x11\x00\x00\x00\x02\x00\x00\x00\xab\xcd' record
seed fuzz_der_parsers '\x30\x0b\x02\x01\x00\x06\x01\x2a\x06\x01\x2a\x04\x00' envelope
seed fuzz_der_parsers '\x30\x1b\x02\x01\x00\x02\x02\x00\x81\x02\x01\x03\x02\x01\x07\x02\x01\x05\x02\x01\x03\x02\x01\x01\x02\x01\x01\x02\x01\x02' rsakey

# A two-packet HID answer, a good status wrapper, an 8-byte key with a
# one-block answer, a device-key blob with a 3-byte exponent and 8-byte modulus,
# the same as an RSA public-key answer, and a transaction document.
seed fuzz_banking_answers '\x00\x00\x40\x00\x00\x00\x3a\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f\x30\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x00\x40\x00\x3a\x00\x06\x01\x02\x03\x04\x05\x06' hid
seed fuzz_banking_answers '\x01USBS\x44\x33\x22\x11\x00\x00\x00\x00\x00' csw
seed fuzz_banking_answers '\x02\x5a\x01\x02\x03\x04\x05\x06\x07\x20\x11\x22\x33\x44\x55\x66\x77\x88' link
seed fuzz_banking_answers '\x03\x00\x03\x01\x00\x01\x00\x00\x00\x08\xc5\x11\x22\x33\x44\x55\x66\xe7' blob
seed fuzz_banking_answers '\x04\x04\x03\x00\x03\x01\x00\x01\x00\x00\x00\x08\xc5\x11\x22\x33\x44\x55\x66\xe7' rsapublic
seed fuzz_banking_answers '\x05<T><D><M>a</M></D><E><M>b</M></E><DMBFILE><M><k>x</k><v>y</v></M></DMBFILE></T>' document

# A short command with data and Le, and an extended one.
seed fuzz_raw_apdu '\x00\xa4\x04\x00\x02\x3f\x00\x00' short
seed fuzz_raw_apdu '\x80\xd6\x00\x00\x00\x00\x0b\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x00\x00' extended

seed fuzz_language_file '[settings]\nlang=1033\n[strings]\n1001=PIN\n' lng
seed fuzz_module_ini_file '; note\n[Main]\nkey=value\n' ini

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
for target in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$target"
  echo "== $target (${seconds}s)"
  # libFuzzer reports every new input; keep that in a log and show it only
  # when the target fails.
  if ! "$dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/$target-" "$dir/corpus/$target" >"$dir/$target.log" 2>&1; then
    tail -n 60 "$dir/$target.log"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$dir/$target.log" || true
done

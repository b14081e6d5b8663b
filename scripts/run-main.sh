#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the main job
# (scripts/main-job.sh): a real PKCS#11 client lists the module and its
# slots, and signs on an emulated token a document that OpenSSL verifies.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEX_BUILD_TESTS=OFF
cmake --build build/release --parallel "$(nproc)"

bash scripts/main-job.sh build/release/lib/libvarnex.so build/release/bin/token-emulator

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the main job:
# a real PKCS#11 client loads the module and lists its information and slots.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNEX_BUILD_TESTS=OFF
cmake --build build/release --parallel "$(nproc)"

module=build/release/lib/libvarnex.so
emulator=build/release/bin/token-emulator
pkcs11-tool --module "$module" --show-info || true
pkcs11-tool --module "$module" --list-slots

# The same with a blank emulated first-model token plugged in.
trap '"$emulator" stop >/dev/null 2>&1 || true' EXIT
blank=$("$emulator" plug --model k7)
echo "plugged emulated token at location $blank"
pkcs11-tool --module "$module" --list-slots

# A personalised one, as the card initialisation leaves it: its object store
# is recognised, and the token shows with its label, serial and flags.
echo "plugged personalised emulated token at location $("$emulator" plug --model k7 --personalised)"
pkcs11-tool --module "$module" -T

# The blank token goes, so that pkcs11-tool's first token is the
# personalised one.
"$emulator" unplug "$blank"

# The user's first steps on it: initialise it under the SO PIN with a new
# label, set the user PIN as the security officer, log in with that PIN.
# Test PINs of the emulated token (cmake/TestTokenSettings.cmake).
pkcs11-tool --module "$module" --init-token --so-pin 87654321 --label "My token"
pkcs11-tool --module "$module" --login --login-type so --so-pin 87654321 --init-pin --pin 24681357
pkcs11-tool --module "$module" --login --pin 24681357 --list-objects
pkcs11-tool --module "$module" -T
"$emulator" list

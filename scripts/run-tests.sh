#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite with
# CTest inside a private desktop session (Xvfb, D-Bus session bus, keyring).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}" "${ZB_TEST_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
tests/support/desktop-session.sh ctest --test-dir build --output-on-failure -j"$jobs" "$@"

# Hostile input: every libFuzzer target for a bounded time (clang, ASan+UBSan),
# then the unit and integration tests under ASan+UBSan and the threaded tests
# under ThreadSanitizer.
scripts/run-fuzz.sh
scripts/run-sanitized-tests.sh address thread

#!/usr/bin/env bash
# Installs what the tests need, builds everything in build-tests/ and runs the
# whole suite with CTest inside a private desktop session (Xvfb, D-Bus session
# bus, keyring).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build-folders.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}" "${ZB_TEST_PACKAGES[@]}"

jobs=$(nproc)
build=$ZB_TEST_BUILD
zb_configure_tests "$build"
zb_timed "build" cmake --build "$build" -j"$jobs"
zb_check_labels "$build"
zb_timed "tests" tests/support/desktop-session.sh ctest --test-dir "$build" --no-tests=error \
  --output-on-failure --output-junit junit.xml -j"$jobs" "$@"

# Hostile input: every libFuzzer target for a bounded time (clang, ASan+UBSan),
# then the unit and integration tests under ASan+UBSan and the threaded tests
# under ThreadSanitizer.
zb_timed "fuzz" scripts/run-fuzz.sh
zb_timed "sanitizers" scripts/run-sanitized-tests.sh address thread
echo "== test command: $SECONDS s"

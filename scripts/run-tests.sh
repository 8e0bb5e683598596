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

# A test phase mostly waits for programs and windows: the next phases' builds
# use the CPU it leaves, at the lowest priority, each in a process group of its
# own so that an early exit ends it. Their output is in build-ahead.log; a
# build that fails there fails again, in view, when its phase builds.
ahead=
ahead_log=$build/build-ahead.log
: >"$ahead_log"
build_ahead() {
  set -m
  ZB_BUILD_ONLY=1 nice -n 19 "$@" </dev/null >>"$ahead_log" 2>&1 &
  ahead=$!
  set +m
}
finish_ahead() {
  [ -n "$ahead" ] || return 0
  wait "$ahead" || true
  ahead=
}
trap '[ -z "$ahead" ] || kill -- -"$ahead" 2>/dev/null || true' EXIT

build_ahead bash -c 'scripts/run-fuzz.sh && scripts/run-sanitized-tests.sh address'
zb_timed "tests" tests/support/desktop-session.sh ctest --test-dir "$build" --no-tests=error \
  --output-on-failure --output-junit junit.xml -j"$jobs" "$@"
zb_timed "waiting for the fuzz and ASan builds" finish_ahead

# Hostile input: every libFuzzer target for a bounded time (clang, ASan+UBSan),
# then the unit and integration tests under ASan+UBSan and the threaded tests
# under ThreadSanitizer.
# A failed phase does not hide what the others find.
status=0
zb_timed "fuzz" scripts/run-fuzz.sh || status=1
build_ahead scripts/run-sanitized-tests.sh thread
zb_timed "ASan" scripts/run-sanitized-tests.sh address || status=1
zb_timed "waiting for the TSan build" finish_ahead
zb_timed "TSan" scripts/run-sanitized-tests.sh thread || status=1
echo "== test command: $SECONDS s"
exit "$status"

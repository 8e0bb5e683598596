#!/usr/bin/env bash
# Builds the program and its tests twice, under ASan+UBSan (build-asan) and
# under TSan (build-tsan), and runs them inside a private desktop session: every
# unit and integration test under ASan+UBSan, the tests whose point is threads
# (their files say "Run under ThreadSanitizer") under TSan. Each build compiles
# only the programs its pass runs. Any sanitizer report fails the test it
# happened in.
#
#   scripts/run-sanitized-tests.sh            both
#   scripts/run-sanitized-tests.sh address    only ASan+UBSan
#   scripts/run-sanitized-tests.sh thread     only TSan
#   ZB_BUILD_ONLY=1 scripts/run-sanitized-tests.sh ...   builds and stops there
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build-folders.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}" "${ZB_TEST_PACKAGES[@]}"

jobs=${ZB_JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

# A report ends the process that made it, so the test fails where it happened.
# Leaks are looked for in every test process (GLib's one-time allocations stay
# reachable, so none needs a suppression); the program itself ends by _exit or
# a signal, which LSan does not follow.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# GLib, GIO, libsecret and WebKit are not instrumented: what they do through
# libc is not judged (their futex-based locks would look like races), while a
# race in our code that they call back is still reported.
export TSAN_OPTIONS=halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1

status=0
for kind in "${kinds[@]}"; do
  case $kind in
    address)
      build=$ZB_ASAN_BUILD
      zb_configure_tests "$build" -DZB_SANITIZE=address
      zb_timed "ASan build" cmake --build "$build" -j"$jobs" --target zb_unit_tests zb_integration_tests
      [ -z "${ZB_BUILD_ONLY:-}" ] || continue
      if zb_check_labels "$build" unit integration; then
        zb_timed "ASan tests" tests/support/desktop-session.sh ctest --test-dir "$build" \
          --no-tests=error --output-on-failure --output-junit junit.xml -j"$jobs" \
          -L '^(unit|integration)$' || status=1
      else
        status=1
      fi
      ;;
    thread)
      build=$ZB_TSAN_BUILD
      zb_configure_tests "$build" -DZB_SANITIZE=thread
      zb_timed "TSan build" cmake --build "$build" -j"$jobs" --target zb_threads_tests
      [ -z "${ZB_BUILD_ONLY:-}" ] || continue
      mapfile -t programs < "$build/tests/threads-tests.txt"
      if [ ${#programs[@]} -eq 0 ]; then
        echo "$build has no programs to run under ThreadSanitizer" >&2
        status=1
        continue
      fi
      # Each executable whole, one after the other; a report aborts it.
      zb_timed "TSan tests" tests/support/desktop-session.sh bash -c '
        failed=0
        for test in "$@"; do
          echo "== TSan: ${test##*/}"
          timeout 600 "$test" || { echo "== TSan: ${test##*/} FAILED" >&2; failed=1; }
        done
        exit $failed' tsan "${programs[@]}" || status=1
      ;;
    *)
      echo "unknown sanitizer: $kind (address or thread)" >&2
      exit 2
      ;;
  esac
done
exit "$status"

#!/usr/bin/env bash
# Builds the program and its tests twice, under ASan+UBSan (build-asan) and
# under TSan (build-tsan), and runs them inside a private desktop session: every
# unit and integration test under ASan+UBSan, the tests whose point is threads
# under TSan. Any sanitizer report fails the test it happened in.
#
#   scripts/run-sanitized-tests.sh            both
#   scripts/run-sanitized-tests.sh address    only ASan+UBSan
#   scripts/run-sanitized-tests.sh thread     only TSan
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}" "${ZB_TEST_PACKAGES[@]}"

jobs=${ZB_JOBS:-$(nproc)}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

# Threads and nothing else: the event registry's emits, the refresh loop's
# start and stop, openings and leavings of the builder, the pending sign-ins,
# concurrent sign-outs and exchanges, page replies answered from other threads,
# the one Secret Service client every thread shares, HTTP requests made from
# several threads at once and from detached ones, and a refresh attempt's
# thread against a real webview.
tsan_tests=(event_registry_test refresh_loop_test leave_builder_test builder_origin_test
  builder_concurrency_test pending_sign_in_test shell_concurrency_test concurrency_test
  later_launch_inbox_test page_reply_threads_test credential_store_test identity_client_test
  refresh_loop_webview_test)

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
      build=build-asan
      cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_SANITIZE=address >/dev/null
      cmake --build "$build" -j"$jobs"
      tests/support/desktop-session.sh ctest --test-dir "$build" --output-on-failure -j"$jobs" \
        -L '^(unit|integration)$' || status=1
      ;;
    thread)
      build=build-tsan
      cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_SANITIZE=thread >/dev/null
      cmake --build "$build" -j"$jobs" --target "${tsan_tests[@]}"
      # Each executable whole, one after the other; a report aborts it.
      tests/support/desktop-session.sh bash -c '
        build=$1; shift; failed=0
        for test in "$@"; do
          echo "== TSan: $test"
          timeout 600 "$build/tests/$test" || { echo "== TSan: $test FAILED" >&2; failed=1; }
        done
        exit $failed' tsan "$build" "${tsan_tests[@]}" || status=1
      ;;
    *)
      echo "unknown sanitizer: $kind (address or thread)" >&2
      exit 2
      ;;
  esac
done
exit "$status"

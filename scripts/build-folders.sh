# The build folders of the set-up scripts and how each is configured, sourced
# by them and by tests/unit/build_folders_test.cpp. Separate folders, so no
# command's cache settings reach another's build.
zb_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZB_APP_BUILD=build
ZB_TEST_BUILD=build-tests
ZB_ASAN_BUILD=build-asan
ZB_TSAN_BUILD=build-tsan

zb_configure_app() {
  cmake -S "$zb_source_dir" -B "$1" -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
}

# The tests on explicitly: a folder once configured without them keeps that in
# its cache. Further arguments go to cmake (the sanitizer builds' -DZB_SANITIZE).
# Reports keep their files and lines with line tables alone.
zb_configure_tests() {
  local build=$1
  shift
  cmake -S "$zb_source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_TESTS=ON \
    -DZB_LINE_TABLES_ONLY=ON "$@" >/dev/null
}

# Fails unless the built folder has tests under each of the labels (unit,
# integration and e2e unless named), so the test command cannot pass without
# having run a whole suite.
zb_check_labels() {
  local build=$1 labels label missing=0
  shift
  [ $# -gt 0 ] || set -- unit integration e2e
  labels=$(ctest --test-dir "$build" --print-labels)
  for label in "$@"; do
    if ! grep -qx "  $label" <<<"$labels"; then
      echo "$build has no tests labelled $label" >&2
      missing=1
    fi
  done
  return $missing
}

# Runs a command and says how long it took, keeping its exit status.
zb_timed() {
  local what=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "== $what: $((SECONDS - start)) s"
  return "$status"
}

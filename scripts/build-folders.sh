# The build folders of the two set-up scripts and how each is configured,
# sourced by them and by tests/unit/build_folders_test.cpp. Separate folders, so
# neither command's cache settings reach the other's build.
zb_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZB_APP_BUILD=build
ZB_TEST_BUILD=build-tests

zb_configure_app() {
  cmake -S "$zb_source_dir" -B "$1" -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
}

# The tests on explicitly: a folder once configured without them keeps that in
# its cache.
zb_configure_tests() {
  cmake -S "$zb_source_dir" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZB_TESTS=ON >/dev/null
}

# Fails unless the built folder has tests under each of the labels, so the test
# command cannot pass without having run a whole suite.
zb_check_labels() {
  local labels label missing=0
  labels=$(ctest --test-dir "$1" --print-labels)
  for label in unit integration e2e; do
    if ! grep -qx "  $label" <<<"$labels"; then
      echo "$1 has no tests labelled $label" >&2
      missing=1
    fi
  done
  return $missing
}

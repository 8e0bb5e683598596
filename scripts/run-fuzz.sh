#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz and runs
# each for a bounded time on a copy of its seed corpus, so the repository is
# never written. Fails when any target finds something; the inputs that did it
# stay in build-fuzz/fuzz-runs/<target>/crashes/.
#
#   scripts/run-fuzz.sh [target ...]     all targets when none is named
#   ZB_FUZZ_SECONDS=60 scripts/run-fuzz.sh
#   ZB_BUILD_ONLY=1 scripts/run-fuzz.sh  builds and stops there
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build-folders.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev

build=build-fuzz
seconds=${ZB_FUZZ_SECONDS:-20}
jobs=${ZB_JOBS:-$(nproc)}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%.cpp}")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZB_FUZZ=ON -DZB_TESTS=OFF -DZB_SANITIZE=address -DZB_LINE_TABLES_ONLY=ON >/dev/null
zb_timed "fuzz build" cmake --build "$build" --target "${targets[@]}" -j"$jobs"
[ -z "${ZB_BUILD_ONLY:-}" ] || exit 0

# Leaks count as findings; a report names its first error and stops there.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

runs=$build/fuzz-runs
pids=()
for target in "${targets[@]}"; do
  dir=$runs/$target
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp tests/fuzz/corpus/"$target"/* "$dir/corpus/"
  # A 1 MiB stack makes unbounded recursion on nested input show up within
  # the inputs' length limit instead of needing megabytes of nesting.
  ( ulimit -s 1024
    cd "$dir"
    exec "../../fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=crashes/ corpus >log.txt 2>&1 ) &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  dir=$runs/$target
  if wait "${pids[$i]}"; then
    echo "fuzz $target: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$dir/log.txt" | cut -d' ' -f2) runs)"
  else
    failed=1
    echo "fuzz $target: FOUND SOMETHING; inputs in $dir/crashes, log in $dir/log.txt" >&2
    grep -E -m3 'property broken|ERROR: |runtime error' "$dir/log.txt" >&2 || tail -n 20 "$dir/log.txt" >&2
  fi
done
exit "$failed"

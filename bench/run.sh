#!/usr/bin/env bash
# Builds zunder-builder and the benchmark programs (Release) and runs every
# figure inside a private desktop session, updating bench/results.md.
#
#   bench/run.sh [--runs N] [--idle-seconds S]
#
# ZB_BENCH_BUILD names the build folder (default build-bench), ZB_BENCH_JOBS
# the build's parallelism (default 3).
set -euo pipefail

source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${ZB_BENCH_BUILD:-$source_dir/build-bench}

# The build, the program's desktop commands and the test session's tools, and
# for the start-up timeline readelf (symbol offsets of the probes) and mount
# (tracefs). The timeline needs root; without it the rest still runs.
source "$source_dir/scripts/deps.sh"
ZB_BENCH_PACKAGES=(binutils mount)
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}" "${ZB_TEST_PACKAGES[@]}" "${ZB_BENCH_PACKAGES[@]}"

echo "building into $build_dir (Release)"
cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZB_BENCH=ON >/dev/null
cmake --build "$build_dir" --target zb_bench -j"${ZB_BENCH_JOBS:-3}"

# The whole run is bounded; a hung program must not keep the session forever.
exec timeout --kill-after=30 1200 "$source_dir/tests/support/desktop-session.sh" \
  node --no-warnings "$source_dir/bench/run.mjs" --build "$build_dir" \
  --results "$source_dir/bench/results.md" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds build/zunder-builder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DZB_TESTS=OFF >/dev/null
cmake --build build --target zunder-builder -j"$(nproc)"
exec build/zunder-builder "$@"

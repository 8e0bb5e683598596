#!/usr/bin/env bash
# Installs what is missing, builds build/zunder-builder and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build-folders.sh
zb_install "${ZB_BUILD_PACKAGES[@]}" "${ZB_RUN_PACKAGES[@]}"
zb_configure_app "$ZB_APP_BUILD"
cmake --build "$ZB_APP_BUILD" --target zunder-builder -j"$(nproc)"
exec "$ZB_APP_BUILD/zunder-builder" "$@"

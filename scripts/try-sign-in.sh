#!/usr/bin/env bash
# Starts the program of a build against the local identity service and builder
# page of zb_fake_services (start that first, in another terminal), to try the
# whole sign-in by hand.
#
#   scripts/try-sign-in.sh [--stand-in-browser] [BUILD_DIR] [ENV_FILE]
#
# BUILD_DIR defaults to build-tests, the folder of scripts/run-tests.sh, which
# has zb_fake_services; ENV_FILE to the file zb_fake_services writes,
# $XDG_RUNTIME_DIR/zb-fake-services.env. With --stand-in-browser the sign-in
# goes through tests/e2e/browser/xdg-open instead of the desktop's browser,
# for a session without one. The bearer token lands in your keyring: sign out
# before you stop the services.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/build-folders.sh"

stand_in=no
if [ "${1:-}" = --stand-in-browser ]; then
  stand_in=yes
  shift
fi
build=${1:-$repo/$ZB_TEST_BUILD}
env_file=${2:-${XDG_RUNTIME_DIR:-/tmp}/zb-fake-services.env}
program="$build/zunder-builder"

[ -x "$program" ] || { echo "no $program: build it first (cmake --build $build --target zunder-builder)" >&2; exit 1; }
[ -r "$env_file" ] || { echo "no $env_file: start $build/tests/e2e/zb_fake_services first" >&2; exit 1; }

identity= builder=
while IFS='=' read -r name value; do
  case "$name" in
    CORVANE_IDENTITY_URL) identity=$value ;;
    CORVANE_BUILDER_URL) builder=$value ;;
  esac
done <"$env_file"
[ -n "$identity" ] && [ -n "$builder" ] || { echo "$env_file names no services" >&2; exit 1; }

if [ "$stand_in" = yes ]; then
  export ZB_E2E_BROWSER_DIR=$(mktemp -d /tmp/zb-browser.XXXXXX)
  export PATH="$repo/tests/e2e/browser:$PATH"
  echo "stand-in browser: what it does goes to $ZB_E2E_BROWSER_DIR"
fi

echo "identity service $identity, builder $builder"
export CORVANE_IDENTITY_URL=$identity CORVANE_BUILDER_URL=$builder
exec "$program"

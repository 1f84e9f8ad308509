#!/usr/bin/env bash
# Builds the suite. BUILD_DIR (default build/release) and extra cmake
# arguments may be given: scripts/build.sh -DSANITIZE=address,undefined
# BUILD_TARGETS (default: everything) names the targets to build, e.g.
# BUILD_TARGETS=threaded_tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build/release}
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
read -r -a targets <<<"${BUILD_TARGETS:-all}"
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"

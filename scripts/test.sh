#!/usr/bin/env bash
# Every test once, in one build: installs what is missing, builds the suite
# under AddressSanitizer and UndefinedBehaviorSanitizer and runs all its
# tests, the package's included (that one needs root and skips otherwise),
# and the Q_INI hold recorder's (the recorder is built in here, off by
# default; the release build of .ci/run tests the default).
# Two tests skip themselves here because the sanitizers' runtime needs more
# address space than the limits they set; they run in the release build of
# .ci/run, the complete CI, which runs this first and then the other builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=build/asan bash scripts/build.sh -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF -DLOCK_HOLD_RECORDER=ON
# Most tests wait on servers and child processes: one job more than there
# are processors keeps them busy.
cd build/asan && ctest -j"$(($(nproc) + 1))" --output-on-failure

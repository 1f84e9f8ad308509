#!/usr/bin/env bash
# Installs what is missing, builds the suite under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test; runs them again in the
# plain release build (the server's threads get their real stack size only
# there); then builds under ThreadSanitizer and runs the threaded tests
# (label "threads") once more; last, builds everything with clang (warnings
# are errors there too; the benchmarks, the fuzz targets and the Q_INI hold
# recorder included) and runs the tests again, all but the package's, which installs into the
# system and has run once already.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
BUILD_DIR=build/asan bash scripts/build.sh -DSANITIZE=address,undefined -DBUILD_BENCHMARKS=OFF
(cd build/asan && ctest -j"$jobs" --output-on-failure)
BUILD_DIR=build/release bash scripts/build.sh
(cd build/release && ctest -j"$jobs" --output-on-failure)
BUILD_DIR=build/tsan bash scripts/build.sh -DSANITIZE=thread -DBUILD_BENCHMARKS=OFF
(cd build/tsan && ctest -j"$jobs" -L threads --output-on-failure)
CC=clang CXX=clang++ BUILD_DIR=build/clang bash scripts/build.sh -DBUILD_FUZZERS=ON -DLOCK_HOLD_RECORDER=ON
(cd build/clang && ctest -j"$jobs" -LE package --output-on-failure)

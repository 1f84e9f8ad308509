#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer) and runs
# each for a bounded time: scripts/fuzz.sh [SECONDS_PER_TARGET] (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DBUILD_FUZZERS=ON -DBUILD_BENCHMARKS=OFF \
  -DSANITIZE=address,undefined,fuzzer-no-link >/dev/null
targets="command_line_fuzz cipher_stream_fuzz parse_number_fuzz text_file_fuzz stored_form_fuzz
  message_form_fuzz maildrop_list_fuzz file_name_fuzz user_list_fuzz session_fuzz lmtp_text_fuzz proxy_header_fuzz"
# shellcheck disable=SC2086
cmake --build build/fuzz -j"$(nproc)" --target $targets
for target in $targets; do
  mkdir -p "build/fuzz/corpus/$target"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 "build/fuzz/corpus/$target"
done

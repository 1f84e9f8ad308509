#!/usr/bin/env bash
# The store model's long run: at least OPS operations per user database
# backend (SQLite, PostgreSQL), split over SHARDS runs side by side, each
# with its own seed; prints each run's summary and the totals (operations,
# kill -9, violations) and ends non-zero on any violation or a short run.
#   scripts/model_long_run.sh [OPS] [SHARDS]      (defaults 10000 and 4)
# BUILD_DIR (default build/release) names the build; MODEL_SEED=<n> makes the
# seeds n, n+1, ...; MODEL_BACKENDS (default "Sqlite Postgres") chooses the
# backends; MODEL_TOLERATE passes through (see the test's header).
set -euo pipefail
cd "$(dirname "$0")/.."
ops=${1:-10000}
shards=${2:-4}
build=${BUILD_DIR:-build/release}
binary=$build/tests/store_model_test
[ -x "$binary" ] || { echo "no $binary: build first (scripts/build.sh)" >&2; exit 2; }
logs=$(mktemp -d /tmp/model-long.XXXXXX)
per_shard=$(( (ops + shards - 1) / shards ))
base=${MODEL_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
echo "store model long run: $ops operations per backend in $shards runs of $per_shard; logs in $logs"

pids=()
n=0
backends=${MODEL_BACKENDS:-Sqlite Postgres}
for backend in $backends; do
  for shard in $(seq 1 "$shards"); do
    seed=$(( (base + n) % 4294967296 ))
    n=$((n + 1))
    MODEL_SEED=$seed MODEL_OPS=$per_shard MODEL_SECONDS=36000 \
      "$binary" --gtest_filter="*${backend}Store*" >"$logs/$backend.$shard.log" 2>&1 &
    pids+=($!)
  done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

failed=0
for backend in $backends; do
  total_ops=0 total_kills=0 total_violations=0 seeds=""
  for shard in $(seq 1 "$shards"); do
    log=$logs/$backend.$shard.log
    line=$(grep -m1 '^model summary:' "$log" || true)
    if [ -z "$line" ]; then
      echo "$backend run $shard: no summary (see $log)"
      failed=1
      continue
    fi
    echo "$backend: ${line#model summary: }"
    seed=$(sed -E 's/.*seed ([0-9]+),.*/\1/' <<<"$line")
    o=$(sed -E 's/.*operations ([0-9]+),.*/\1/' <<<"$line")
    k=$(sed -E 's/.*kills ([0-9]+),.*/\1/' <<<"$line")
    v=$(sed -E 's/.*violations ([0-9]+) .*/\1/' <<<"$line")
    total_ops=$((total_ops + o)) total_kills=$((total_kills + k)) total_violations=$((total_violations + v))
    seeds="$seeds $seed"
    grep '^violation' "$log" | head -20 || true
  done
  echo "$backend total: operations $total_ops, kill -9 $total_kills, violations $total_violations, seeds$seeds"
  if [ "$total_violations" -ne 0 ] || [ "$total_ops" -lt "$ops" ]; then failed=1; fi
done
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]

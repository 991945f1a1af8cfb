#!/usr/bin/env bash
# Runs every benchmark binary of a bench build, then holds the figures against the recorded
# baseline (bench/baseline.json) and prints the ratio of each (bench/compare.py).
# Usage: bench/run.sh BUILD_DIR        BENCH_RECORD=1 writes the run as the new baseline.
# A benchmark folder may also ship run.sh for comparisons with outside programs; it is
# given the build dir and runs after the binaries.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
results="$build/bench/results"
rm -rf "$results"
mkdir -p "$results"
shopt -s nullglob
for b in "$build"/bench/bin/bench_*; do
  name=$(basename "$b")
  echo "== $name"
  # A binary that is no Google Benchmark program (bench/plain.txt) prints a table of its own.
  if grep -qx "$name" "$build/bench/plain.txt" 2>/dev/null; then
    "$b"
  else
    "$b" --benchmark_counters_tabular=true --benchmark_out="$results/$name.json" --benchmark_out_format=json
  fi
done
for s in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$s")")"
  bash "$s" "$build"
done
json=("$results"/*.json)
if [ ${#json[@]} -gt 0 ]; then
  echo "== against bench/baseline.json"
  if [ "${BENCH_RECORD:-0}" = 1 ]; then
    python3 "$here/compare.py" --record "$here/baseline.json" "${json[@]}"
  else
    python3 "$here/compare.py" "$here/baseline.json" "${json[@]}"
  fi
fi

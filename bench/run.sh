#!/usr/bin/env bash
# Runs every benchmark binary of a bench build. Usage: bench/run.sh BUILD_DIR
# A benchmark folder may also ship run.sh for comparisons with outside programs; it is
# given the build dir and runs after the binaries.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
for b in "$build"/bench/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$s")")"
  bash "$s" "$build"
done

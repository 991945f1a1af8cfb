#!/usr/bin/env bash
# Peak memory belongs to a whole process, so the keystore decryption and the bare scrypt
# beside it each run in a process of their own.
set -euo pipefail
build=${1:-build-bench}
for filter in BM_KeystoreDecryptStandard BM_ScryptBareStandard; do
  "$build"/bench/bin/bench_eth --benchmark_filter="^${filter}" --benchmark_counters_tabular=true
done

#!/usr/bin/env bash
# Builds the receive-path fuzz target with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs it. Usage: tests/fuzz/run.sh [RUNS] [extra libFuzzer options...]  (RUNS defaults to 10 million)
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${1:-10000000}"
shift || true
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DOMBRIX_SANITIZE=ON -DOMBRIX_FUZZ=ON -DOMBRIX_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_mesh_recv
corpus="$build/corpus/mesh_recv"
mkdir -p "$corpus"
OMBRIX_FUZZ_SEED_DIR="$corpus" exec "$build/bin/fuzz_mesh_recv" -runs="$runs" -max_len=600 -print_final_stats=1 -artifact_prefix="$build/" "$@" "$corpus"

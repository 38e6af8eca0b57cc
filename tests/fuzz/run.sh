#!/usr/bin/env bash
# Builds every fuzz target with clang under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# each for a given time on N cores, starting from its kept corpus. Prints, per target, the inputs
# executed, the coverage reached and the findings (crash, leak, time-out and out-of-memory inputs).
#
# Usage: tests/fuzz/run.sh [SECONDS per target, default 60] [JOBS, default all cores] [TARGET...]
#   TARGET is a surface name such as companion_cmd; default every target.
# OMBRIX_FUZZ_KEEP=1 merges the inputs that found new coverage back into tests/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
jobs="${2:-$(nproc)}"
shift 2 || shift $#
build=build-fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DOMBRIX_SANITIZE=ON -DOMBRIX_FUZZ=ON -DOMBRIX_BENCH=OFF >/dev/null

surfaces=("$@")
if [ ${#surfaces[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do
    s=$(basename "$f" .cpp)
    surfaces+=("${s#fuzz_}")
  done
fi
targets=()
for s in "${surfaces[@]}"; do targets+=("fuzz_$s"); done
cmake --build "$build" --target "${targets[@]}"

printf '%-18s %14s %10s %9s\n' target executions coverage findings
for s in "${surfaces[@]}"; do
  work="$build/fuzz-run/$s"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "tests/fuzz/corpus/$s/." "$work/corpus/" 2>/dev/null || true
  (cd "$work" && "../../bin/fuzz_$s" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
    -print_final_stats=1 -max_len=1024 -timeout=10 -rss_limit_mb=4096 -artifact_prefix=artifacts/ \
    corpus >/dev/null 2>&1) || true
  execs=$(cat "$work"/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {n += $2} END {print n + 0}')
  cov=$(cat "$work"/fuzz-*.log 2>/dev/null | grep -o 'cov: [0-9]*' | awk '{ if ($2 > m) m = $2 } END {print m + 0}')
  findings=$(find "$work/artifacts" -type f | wc -l)
  printf '%-18s %14s %10s %9s\n' "$s" "$execs" "$cov" "$findings"
  find "$work/artifacts" -type f -exec echo "    finding: {}" \;
  if [ "${OMBRIX_FUZZ_KEEP:-0}" = 1 ]; then
    mkdir -p "tests/fuzz/corpus/$s"
    "$build/bin/fuzz_$s" -merge=1 "tests/fuzz/corpus/$s" "$work/corpus" >/dev/null 2>&1 || true
  fi
done

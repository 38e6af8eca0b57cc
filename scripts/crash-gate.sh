#!/usr/bin/env bash
# The full crash gate: 1000 SIGKILLs of real nodes while a client drives saves (8 nodes at a time),
# with every file checked after each kill. Arguments go to crash-gate (e.g. --kills 200 --seed 5).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON >/dev/null
cmake --build build-test --target crash-gate
build-test/bin/crash-gate --kills 1000 --parallel 8 "$@"

#!/usr/bin/env bash
# Builds the node and starts one, with its file tree in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo "Starting one node (Ctrl-C to stop)..."
build/bin/ombrix-companion --fsdir "$dir" </dev/null

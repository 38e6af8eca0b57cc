#!/usr/bin/env bash
# Builds everything and starts a small local mesh: one simulated ether and three nodes in a line, each
# with its own file tree and TCP port; shows a message delivered end to end, then the traffic until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

# The demonstration: a line of three nodes whose middle one repeats, adverts exchanged, a message
# from one end to the other delivered through the repeater, then the live view until Ctrl-C.
exec python3 tools/bin/ombrix mesh --nodes "${OMBRIX_NODES:-3}" --line --demo --bin-dir build/bin

#!/usr/bin/env bash
# Builds the node and the ether and runs the demonstration: one simulated ether and OMBRIX_NODES
# nodes (default 3) in a line, each with its own file tree and TCP port; a message delivered end to
# end through the repeating middle, then the traffic until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
NODES=${OMBRIX_NODES:-3}
if ! [[ "$NODES" =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "OMBRIX_NODES must be a number of nodes from 1 to 999, not '$NODES'" >&2
  exit 1
fi
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what this job runs (the node pulls in the simulated radio library); tests and benchmarks
# are built by scripts/test.sh.
cmake --build build --target ombrix-companion simradio-ether

# The demonstration: adverts exchanged, a message from one end to the other delivered through the
# repeater, then the live view until Ctrl-C, which stops every process.
exec python3 tools/bin/ombrix mesh --nodes "$NODES" --line --demo --bin-dir build/bin

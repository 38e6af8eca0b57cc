#!/usr/bin/env bash
# Builds the node and the ether and runs the demonstration: one simulated ether and OMBRIX_NODES
# nodes (default 3) in a line, each with its own file tree and TCP port; a message delivered end to
# end through the repeating middle, then the traffic until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
NODES=${OMBRIX_NODES:-3}
# Checked before anything is built or started: the message goes from one end of the line to the other.
if ! [[ "$NODES" =~ ^[0-9]{1,4}$ ]] || (( 10#$NODES < 2 || 10#$NODES > 1000 )); then
  echo "OMBRIX_NODES: the demonstration's line needs 2 to 1000 nodes, not '$NODES'" >&2
  exit 2
fi
bash scripts/bootstrap.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only what this job runs (the node pulls in the simulated radio library); tests and benchmarks
# are built by scripts/test.sh.
cmake --build build --target ombrix-companion simradio-ether

# The demonstration: adverts exchanged, a message from one end to the other delivered through the
# repeater, then the live view until Ctrl-C, which stops every process.
exec python3 tools/bin/ombrix mesh --nodes "$NODES" --line --demo --bin-dir build/bin

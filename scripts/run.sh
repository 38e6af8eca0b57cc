#!/usr/bin/env bash
# Builds the node and the ether and starts a small local mesh: one simulated ether and
# OMBRIX_NODES nodes (default 3) joined to it, each with its own file tree. Shows each node's
# banner, then the ether's log until Ctrl-C.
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

work=$(mktemp -d /tmp/ombrix-mesh-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

build/bin/simradio-ether --listen 127.0.0.1:0 --log "$work/ether.log" >"$work/ether.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '"listen"' "$work/ether.out" 2>/dev/null && break; sleep 0.05; done
ether=$(sed -n 's/.*"addr":"\([^"]*\)".*/\1/p' "$work/ether.out" | head -n 1)
[ -n "$ether" ] || { echo "the ether did not start"; exit 1; }
echo "ether listening at $ether"

for id in $(seq "$NODES"); do
  mkdir -p "$work/node$id"
  # Each node's stdin is a FIFO held open by this script, so its companion stream stays open.
  mkfifo "$work/node$id.in"
  TAMRIN_NODE_ID=$id TAMRIN_ETHER=$ether OMBRIX_SIM_FIRMWARE=local-mesh \
    build/bin/ombrix-companion --fsdir "$work/node$id" <"$work/node$id.in" >"$work/node$id.out" 2>&1 &
  pids+=($!)
  exec {hold}>"$work/node$id.in"
done

for id in $(seq "$NODES"); do
  for _ in $(seq 100); do grep -q '^radio: ' "$work/node$id.out" 2>/dev/null && break; sleep 0.05; done
  echo "--- node $id"
  cat "$work/node$id.out"
done
echo "--- ether log (Ctrl-C to stop)"
tail -n +1 -f "$work/ether.log"

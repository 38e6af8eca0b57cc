// Costs of the mesh layer's hot paths: an idle dispatcher pass, decoding and routing one flood, and
// one candidate-key decryption attempt.
#include <benchmark/benchmark.h>

#include "../tests/mesh_routing/MeshTestKit.h"
#include "Utils.h"

using namespace meshtest;

namespace {

void BM_DispatcherPassNothingDue(benchmark::State& state) {
  ManualClock clock;
  Node n(clock, 0x61);
  n.mesh.loop();  // the first pass calibrates; later ones find nothing due
  for (auto _ : state) n.mesh.loop();
}
BENCHMARK(BM_DispatcherPassNothingDue);

void BM_DecodeAndRouteFlood(benchmark::State& state) {
  ManualClock clock;
  Node n(clock, 0x62);
  n.mesh.forward = true;
  // A 100-byte datagram for another node that has come two hops.
  Bytes frame = {(uint8_t)(PAYLOAD_TEXT << 2 | ROUTE_FLOOD), 0x02, 0x71, 0x72, 0x63, 0x64};
  for (int i = 0; i < 98; i++) frame.push_back((uint8_t)i);
  uint32_t counter = 0;
  for (auto _ : state) {
    memcpy(&frame[8], &counter, sizeof(counter));  // a new packet each time, as on a busy mesh
    counter++;
    mesh::Packet* pkt = n.mesh.obtainNewPacket();
    bool ok = n.mesh.tryParsePacket(pkt, frame.data(), (int)frame.size());
    mesh::DispatcherAction action = n.mesh.onRecvPacket(pkt);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(action);
    n.mesh.releasePacket(pkt);
  }
}
BENCHMARK(BM_DecodeAndRouteFlood);

// A full-size peer datagram (167 plaintext bytes, 178 bytes of MAC and ciphertext).
void candidateKeyAttempt(benchmark::State& state, bool right_key) {
  uint8_t secret[32], wrong[32];
  memset(secret, 0x5C, sizeof(secret));
  memset(wrong, 0x3A, sizeof(wrong));
  uint8_t plain[167], envelope[2 + 176], out[184];
  memset(plain, 0x21, sizeof(plain));
  int len = mesh::Utils::encryptThenMAC(secret, envelope, plain, sizeof(plain));
  const uint8_t* key = right_key ? secret : wrong;
  if (!right_key) {
    // Pick a wrong key whose MAC does not match by chance.
    while (mesh::Utils::MACThenDecrypt(wrong, out, envelope, len) != 0) wrong[0]++;
  }
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(key, out, envelope, len));
}

void BM_CandidateKeyAttemptWrongKey(benchmark::State& state) { candidateKeyAttempt(state, false); }
BENCHMARK(BM_CandidateKeyAttemptWrongKey);

void BM_CandidateKeyAttemptRightKey(benchmark::State& state) { candidateKeyAttempt(state, true); }
BENCHMARK(BM_CandidateKeyAttemptRightKey);

}  // namespace

BENCHMARK_MAIN();

// Costs of the mesh layer: its crypto and packet primitives against the bare libsodium calls the Ed25519
// adapters stand in for (compare Adapter* with Sodium*), and its hot paths (an idle dispatcher pass,
// decoding and routing one flood, one candidate-key decryption attempt).
#include <Ed25519.h>
#include <Field25519.h>
#include <benchmark/benchmark.h>
#include <ed25519_keys.h>
#include <sodium.h>

#include <cstring>

#include "../tests/mesh/MeshTestKit.h"
#include "Identity.h"
#include "Packet.h"
#include "Utils.h"

namespace {

struct Keys {
  uint8_t seed[32], prv[64], pub[32], peer_prv[64], peer_pub[32];
  uint8_t sodium_sk[64], sodium_pk[32];
  uint8_t msg[100], sig[64];

  Keys() {
    if (sodium_init() < 0) abort();
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(i);
    ed25519_create_keypair(pub, prv, seed);
    uint8_t peer_seed[32];
    for (int i = 0; i < 32; i++) peer_seed[i] = uint8_t(0x40 + i);
    ed25519_create_keypair(peer_pub, peer_prv, peer_seed);
    crypto_sign_seed_keypair(sodium_pk, sodium_sk, seed);
    for (size_t i = 0; i < sizeof(msg); i++) msg[i] = uint8_t(i);
    ed25519_sign(sig, msg, sizeof(msg), pub, prv);
  }
};

const Keys& keys() {
  static Keys k;
  return k;
}

void AdapterSign(benchmark::State& state) {
  const Keys& k = keys();
  uint8_t sig[64];
  for (auto _ : state) {
    ed25519_sign(sig, k.msg, sizeof(k.msg), k.pub, k.prv);
    benchmark::DoNotOptimize(sig);
  }
}

void SodiumSign(benchmark::State& state) {
  const Keys& k = keys();
  uint8_t sig[64];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, k.msg, sizeof(k.msg), k.sodium_sk);
    benchmark::DoNotOptimize(sig);
  }
}

void AdapterVerify(benchmark::State& state) {
  const Keys& k = keys();
  for (auto _ : state) benchmark::DoNotOptimize(Ed25519::verify(k.sig, k.pub, k.msg, sizeof(k.msg)));
}

void SodiumVerify(benchmark::State& state) {
  const Keys& k = keys();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto_sign_verify_detached(k.sig, k.msg, sizeof(k.msg), k.pub));
}

void AdapterKeyExchange(benchmark::State& state) {
  const Keys& k = keys();
  uint8_t secret[32];
  for (auto _ : state) {
    ed25519_key_exchange(secret, k.peer_pub, k.prv);
    benchmark::DoNotOptimize(secret);
  }
}

// The same result by libsodium's own route: convert the peer key, then X25519.
void SodiumConvertThenScalarmult(benchmark::State& state) {
  const Keys& k = keys();
  uint8_t secret[32], u[32];
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_ed25519_pk_to_curve25519(u, k.peer_pub));
    benchmark::DoNotOptimize(crypto_scalarmult(secret, k.prv, u));
    benchmark::DoNotOptimize(secret);
  }
}

// The reference for AdapterKeyExchange: X25519 alone, on a key already in Montgomery form, the
// work the adapter wraps (its own key conversion is what it adds on top; see FieldInvertPublic).
void SodiumKeyExchange(benchmark::State& state) {
  const Keys& k = keys();
  uint8_t secret[32], u[32];
  if (crypto_sign_ed25519_pk_to_curve25519(u, k.peer_pub) != 0) abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult(secret, k.prv, u));
    benchmark::DoNotOptimize(secret);
  }
}

// The peer-key inversion inside the key exchange's Edwards-to-Montgomery step: the part on top of X25519.
void FieldInvertPublic(benchmark::State& state) {
  field25519::Fe z = field25519::fromBytes(keys().peer_pub);
  for (auto _ : state) {
    z = field25519::invertPublic(z);  // alternates between the key and its inverse
    benchmark::DoNotOptimize(z);
  }
}

void EncryptThenMAC184(benchmark::State& state) {
  uint8_t secret[32] = {7}, plain[184] = {1}, out[2 + 192];
  for (auto _ : state)
    benchmark::DoNotOptimize(mesh::Utils::encryptThenMAC(secret, out, plain, sizeof(plain)));
}

void MACThenDecrypt184(benchmark::State& state) {
  uint8_t secret[32] = {7}, plain[184] = {1}, sealed[2 + 192], out[192];
  int n = mesh::Utils::encryptThenMAC(secret, sealed, plain, sizeof(plain));
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(secret, out, sealed, n));
}

mesh::Packet samplePacket() {
  mesh::Packet p;
  p.header = ROUTE_FLOOD | (PAYLOAD_GROUP_TEXT << PH_TYPE_SHIFT);
  p.path_len = 0x05;
  memset(p.path, 0x11, 5);
  p.payload_len = 120;
  memset(p.payload, 0x22, p.payload_len);
  return p;
}

void PacketHash(benchmark::State& state) {
  mesh::Packet p = samplePacket();
  uint8_t hash[PACKET_HASH_BYTES];
  for (auto _ : state) {
    p.calculatePacketHash(hash);
    benchmark::DoNotOptimize(hash);
  }
}

void PacketWriteRead(benchmark::State& state) {
  mesh::Packet p = samplePacket(), back;
  uint8_t raw[MAX_RAW_PACKET_BYTES];
  for (auto _ : state) {
    uint8_t n = p.writeTo(raw);
    benchmark::DoNotOptimize(back.readFrom(raw, n));
  }
}

}  // namespace

BENCHMARK(AdapterSign);
BENCHMARK(SodiumSign);
BENCHMARK(AdapterVerify);
BENCHMARK(SodiumVerify);
BENCHMARK(AdapterKeyExchange);
BENCHMARK(SodiumKeyExchange);
BENCHMARK(SodiumConvertThenScalarmult);
BENCHMARK(FieldInvertPublic);
BENCHMARK(EncryptThenMAC184);
BENCHMARK(MACThenDecrypt184);
BENCHMARK(PacketHash);
BENCHMARK(PacketWriteRead);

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

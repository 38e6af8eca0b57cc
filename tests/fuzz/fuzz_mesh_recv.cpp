// Feeds arbitrary radio frames through decoding and the receive path of a node that knows some peers
// (two of them sharing a hash) and channels (two sharing a hash), then lets every queue drain.
// Beyond the sanitizers it checks that every packet returns to the pool and that nothing malformed
// or marked do-not-retransmit ever goes on the air.
//
// Input: byte 0 policy flags, byte 1 reception score, then frames as [length][bytes].
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>

#include "Utils.h"
#include "mesh/MeshTestKit.h"

using namespace meshtest;

namespace {

struct Cast {
  mesh::LocalIdentity self, peer1, peer1_twin, peer2;
  TestMesh::Peer peers[3];
  mesh::GroupChannel channels[3];
  StaticPoolPacketManager* pool;

  Cast()
      : self(identityWithHash(0x51, 7)),
        peer1(identityWithHash(0x52, 8)),
        peer1_twin(identityWithHash(0x52, 9000)),
        peer2(identityWithHash(0x53, 10)),
        pool(new StaticPoolPacketManager(16)) {
    const mesh::LocalIdentity* ids[3] = {&peer1, &peer1_twin, &peer2};
    for (int i = 0; i < 3; i++) {
      peers[i].id = *ids[i];
      self.calcSharedSecret(peers[i].secret, *ids[i]);
    }
    for (int i = 0; i < 3; i++) {
      memset(channels[i].secret, 0x30 + i, 16);
      channels[i].hash[0] = i < 2 ? 0x11 : 0x12;
    }
  }
};

Cast& cast() {
  static Cast* c = new Cast();
  return *c;
}

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_mesh_recv: %s\n", what);
    abort();
  }
}

void checkSentFrames(TestMesh& mesh, ScriptedRadio& radio) {
  for (const Bytes& f : radio.sent) {
    require(!f.empty() && f.size() <= 255, "frame length");
    require(f[0] != 0xFF, "a do-not-retransmit packet went on the air");
    mesh::Packet tmp;
    require(mesh.tryParsePacket(&tmp, f.data(), (int)f.size()), "a sent frame does not decode");
  }
  radio.sent.clear();
  radio.sent_at.clear();
}

void writeSeed(const std::string& dir, const char* name, const Bytes& frame, uint8_t flags) {
  Bytes input = {flags, 0xF0, (uint8_t)frame.size()};
  input.insert(input.end(), frame.begin(), frame.end());
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
}

// Writes well-formed packets of every kind addressed to the node, so that the search starts past
// the MAC checks.
void writeSeeds(const std::string& dir) {
  Cast& c = cast();
  ManualClock clock;
  ScriptedRadio radio(clock);
  ConstRNG rng;
  FixedRTC rtc;
  SimpleMeshTables tables;
  TestMesh sender(radio, clock, rng, rtc, newPool(), tables);
  sender.self_id = c.peer1;
  const uint8_t* secret = c.peers[0].secret;
  const uint8_t text[] = "\x01\x02\x03\x04\x00hello";
  const uint8_t path[3] = {0x61, 0x62, 0x63};
  struct {
    const char* name;
    mesh::Packet* pkt;
    bool flood;
  } seeds[] = {
      {"text", sender.createDatagram(PAYLOAD_TEXT, c.self, secret, text, sizeof(text)), true},
      {"path", sender.createPathReturn(c.self, secret, path, 3, PAYLOAD_ACK, text, 4), true},
      {"path_noextra", sender.createPathReturn(c.self, secret, path, 0x41, 0, nullptr, 0), false},
      {"anon", sender.createAnonDatagram(PAYLOAD_ANON_REQUEST, c.peer1, c.self, secret, text, 9), true},
      {"group", sender.createGroupDatagram(PAYLOAD_GROUP_TEXT, c.channels[1], text, sizeof(text)), true},
      {"advert", sender.createAdvert(c.peer1, text, 8), true},
      {"multiack", sender.createMultiAck(text, 4, 2), false},
      {"ack", sender.createAck(text, 4), true},
      {"trace", sender.createTrace(1, 2, 0), false},
      {"control", sender.createControlData((const uint8_t*)"\x81\x01", 2), false},
  };
  for (auto& s : seeds) {
    if (s.pkt == nullptr) continue;
    s.pkt->header |= s.flood ? ROUTE_FLOOD : ROUTE_DIRECT;
    if (s.pkt->getPayloadType() == PAYLOAD_TRACE) {
      s.pkt->payload[s.pkt->payload_len++] = c.self.pub_key[0];
      s.pkt->payload[s.pkt->payload_len++] = 0x62;
    }
    writeSeed(dir, s.name, encode(s.pkt), 0x03 | 0x40);
    Bytes fwd = encode(s.pkt);
    fwd[1] = 0x02;  // a direct copy with this node as the next hop
    fwd.insert(fwd.begin() + 2, {c.self.pub_key[0], 0x62});
    fwd[0] = (uint8_t)((fwd[0] & ~0x03) | ROUTE_DIRECT);
    writeSeed(dir, (std::string(s.name) + "_via").c_str(), fwd, 0x03 | 0x40);
    sender.releasePacket(s.pkt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Cast& c = cast();
  const uint8_t flags = data[0];

  ManualClock clock((flags & 0x08) ? 0xFFFFFF00ull : 5000);  // near the 32-bit queue-time wrap, or not
  ScriptedRadio radio(clock);
  radio.score = data[1] / 255.0f;
  radio.airtime_base_ms = 10;
  radio.airtime_per_byte_ms = 1;
  ConstRNG rng;
  FixedRTC rtc;
  SimpleMeshTables tables;
  TestMesh mesh(radio, clock, rng, rtc, *c.pool, tables);
  mesh.self_id = c.self;
  mesh.forward = flags & 0x01;
  mesh.accept_paths = flags & 0x02;
  mesh.mark_acks = flags & 0x04;
  mesh.filter_floods = flags & 0x10;
  mesh.extra_acks = (uint8_t)(flags >> 5);
  mesh.peers.assign(c.peers, c.peers + 3);
  mesh.channels.assign(c.channels, c.channels + 3);
  mesh.begin();

  size_t i = 2;
  while (i < size) {
    size_t len = data[i++];
    if (len > size - i) len = size - i;
    radio.queueRx(Bytes(data + i, data + i + len), (int8_t)data[1] / 4.0f);
    i += len;
    mesh.loop();
    clock.now += 1;
  }

  // Drain: jump from deadline to deadline until nothing is held or queued.
  for (int pass = 0; pass < 500; pass++) {
    mesh.loop();
    checkSentFrames(mesh, radio);
    if (c.pool->getFreeCount() == 16 && !mesh.isTransmitting()) break;
    uint64_t wait = mesh.millisUntilDue(60000);
    clock.now += wait > 0 ? wait : 1;
  }
  require(c.pool->getFreeCount() == 16, "packets were not returned to the pool");
  return 0;
}

// Feeds sequences of companion command frames to a node that knows two contacts and has the public
// channel, with the application connected or not. Beyond the sanitizers it checks that the node never
// writes a frame longer than a companion frame and that every packet it sends returns to the pool.
//
// Input: byte 0 flags (bit 0 application connected, bit 1 transport busy, bit 2 V3 application),
// then frames as [length][bytes].
#include <cstring>
#include <fstream>

#include "CompanionFuzzNode.h"

using namespace fuzzsupport;

namespace {

CompanionFuzzNode& fixture() {
  static auto* f = new CompanionFuzzNode();
  return *f;
}

/// Two peers whose keys the seeds name.
const mesh::LocalIdentity& peer(int i) {
  static mesh::LocalIdentity* peers = [] {
    auto* p = new mesh::LocalIdentity[2];
    for (int k = 0; k < 2; k++) {
      chat_test::SeededRNG rng(uint32_t(100 + k));
      p[k] = mesh::LocalIdentity(&rng);
    }
    return p;
  }();
  return peers[i];
}

void addPeers(companion_test::TestNode& node) {
  for (int i = 0; i < 2; i++) {
    ContactInfo c;
    c.id = peer(i);
    snprintf(c.name, sizeof(c.name), "peer%d", i);
    c.type = ADV_TYPE_CHAT;
    c.out_path_len = i == 0 ? OUT_PATH_UNKNOWN : 0;
    node.addContact(c);
  }
}

/// One seed per command at its smallest length, naming a known contact where the frame has a key.
void writeSeeds(const std::string& dir) {
  for (int code = 0; code < 256; code++) {
    const companion_test::TestNode::CmdSpec* spec = companion_test::TestNode::findCommand(uint8_t(code));
    if (spec == nullptr) continue;
    Bytes frame = {spec->code};
    while (frame.size() < spec->min_len) frame.push_back(uint8_t(frame.size()));
    if (frame.size() >= 33) memcpy(&frame[1], peer(0).pub_key, 32);
    Bytes input = {0x05, uint8_t(frame.size())};
    input.insert(input.end(), frame.begin(), frame.end());
    std::ofstream(dir + "/cmd_" + std::to_string(code), std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CompanionFuzzNode& f = fixture();
  companion_test::TestNode& node = f.fresh();
  addPeers(node);
  node.application().connected = data[0] & 0x01;
  node.application().write_busy = data[0] & 0x02;
  node.app_target_ver = (data[0] & 0x04) ? 3 : 0;

  for (size_t i = 1; i < size;) {
    size_t len = data[i++];
    if (len > size - i) len = size - i;
    if (len > 0) {
      node.application().to_node.emplace_back(data + i, data + i + len);
      node.loop();
    }
    i += len;
    f.air().clock.now += 10;
    node.loop();
  }
  f.finish();
  return 0;
}

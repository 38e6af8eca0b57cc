// Feeds arbitrary radio frames to a companion node that knows the sender as a contact and shares the
// public channel with it, so that the search reaches the chat layer's handlers and the node's pushes,
// queue and answers. Beyond the sanitizers it checks that no frame longer than a companion frame is
// written and that every packet returns to the pool.
//
// Input: byte 0 flags (bit 0 application connected, bit 1 V3 application, bit 2 repeating, bit 3
// manual contact adding, bits 4-5 telemetry mode), then frames as [length][bytes].
#include <cstring>
#include <fstream>

#include "CompanionFuzzNode.h"

using namespace fuzzsupport;
using companion_test::TestNode;

namespace {

CompanionFuzzNode& fixture() {
  static auto* f = new CompanionFuzzNode();
  return *f;
}

/// The node the frames claim to come from.
const mesh::LocalIdentity& sender() {
  static auto* id = [] {
    chat_test::SeededRNG rng(200);
    return new mesh::LocalIdentity(&rng);
  }();
  return *id;
}

ContactInfo contactFor(const mesh::Identity& id, const char* name) {
  ContactInfo c;
  c.id = id;
  StrHelper::strncpy(c.name, name, sizeof(c.name));
  c.type = ADV_TYPE_CHAT;
  c.out_path_len = OUT_PATH_UNKNOWN;
  return c;
}

/// Puts one frame on the air from a station that the node hears.
void transmit(chat_test::Air& air, chat_test::FakeRadio& from, const uint8_t* bytes, size_t len) {
  from.startSendRaw(bytes, int(len));
  air.clock.now += chat_test::FakeRadio::airtimeFor(int(len));
  from.isSendComplete();
}

/// What the sender transmits when it messages the node, asks it things and advertises: captured off
/// the scripted air from a real exchange between two nodes.
void writeSeeds(const std::string& dir) {
  CompanionFuzzNode& f = fixture();
  TestNode& node = f.fresh();
  companion_test::CompanionMesh others;
  TestNode& peer = others.add();
  peer.self_id = sender();
  ContactInfo to_node = contactFor(node.self_id, "node");
  peer.addContact(to_node);
  ContactInfo* c = peer.contactByKey(node.self_id.pub_key);

  uint32_t ack = 0, timeout = 0, tag = 0;
  peer.sendMessage(*c, 1700000000, 0, "hello there", ack, timeout);
  peer.sendCommandData(*c, 1700000001, 0, "get status", timeout);
  peer.sendRequest(*c, REQ_TYPE_TELEMETRY, tag, timeout);
  peer.sendRequest(*c, REQ_TYPE_STATUS, tag, timeout);
  peer.sendLogin(*c, "secret", timeout);
  const uint8_t anon[] = {1, 2, 3, 4, 5};
  peer.sendAnonReq(*c, anon, sizeof(anon), tag, timeout);
  ChannelDetails pub;
  peer.getChannel(0, pub);
  peer.sendGroupMessage(1700000002, pub.channel, "peer", "on public", 9);
  const uint8_t data[] = {9, 8, 7};
  peer.sendGroupData(pub.channel, nullptr, 0xFF, 0x1234, data, sizeof(data));
  peer.sendFlood(peer.createSelfAdvert("peer"));
  others.run(20000);

  int n = 0;
  for (const auto& tx : others.air.log) {
    Bytes input = {0x01, uint8_t(tx.frame.size())};
    input.insert(input.end(), tx.frame.begin(), tx.frame.end());
    std::ofstream(dir + "/air_" + std::to_string(n++), std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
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
  TestNode& node = f.fresh();
  node.addContact(contactFor(sender(), "peer"));
  node.application().connected = data[0] & 0x01;
  node.app_target_ver = (data[0] & 0x02) ? 3 : 0;
  node.prefs().setRepeatEn(data[0] & 0x04);
  node.prefs().manual_add_contacts = (data[0] >> 3) & 1;
  node.prefs().telemetry_mode_base = (data[0] >> 4) & 3;
  chat_test::FakeRadio air_side(f.air(), 99);

  for (size_t i = 1; i < size;) {
    size_t len = data[i++];
    if (len > size - i) len = size - i;
    if (len > 0) transmit(f.air(), air_side, data + i, len);
    i += len;
    node.loop();
  }
  f.finish();
  // The station outlives no input: it leaves the air before the next node starts.
  auto& radios = f.air().radios;
  radios.erase(std::remove(radios.begin(), radios.end(), &air_side), radios.end());
  return 0;
}

// Two companion nodes in one process, each on its own node context, air and file tree: every
// settings and contact command on one leaves the other's state and files as they were.
#include <gtest/gtest.h>

#include <NodeContext.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

/// A started companion node with a context, an air and a file tree of its own.
struct IsolatedNode {
  platform::NodeContext context;
  Air air;
  testsupport::TempDir root;
  std::unique_ptr<TestNode> node;

  explicit IsolatedNode(int id) {
    platform::CurrentNode here(context);
    context.files().setRoot(root.path());
    node = std::make_unique<TestNode>(air, id, root.path());
    node->start();
    node->addContact(contactWithKey(10, "carol"));
    node->addContact(contactWithKey(60, "dave"));
    node->saveContacts();
  }
  ~IsolatedNode() {
    platform::CurrentNode here(context);
    node.reset();
  }

  /// Runs one command and then the node for long enough that every delayed write is done.
  Bytes command(const Bytes& frame) {
    platform::CurrentNode here(context);
    Bytes reply = node->command(frame);
    for (int i = 0; i < 70; i++) {
      air.clock.now += 100;
      node->loop();
    }
    return reply;
  }
};

/// Everything of a node that a command could change: settings, position, contacts, channels,
/// clock, what reached its radio, and every file of its tree.
struct Snapshot {
  Bytes prefs;
  double lat, lon;
  std::vector<Bytes> contacts, channels;
  uint32_t clock;
  RadioParams radio;
  int8_t tx_power;
  std::map<std::string, std::string> files;

  explicit Snapshot(IsolatedNode& n) {
    TestNode& node = *n.node;
    append(prefs, &node.getPrefs(), sizeof(NodePrefs));
    lat = node.sensorStub().node_lat;
    lon = node.sensorStub().node_lon;
    for (uint32_t i = 0; i < uint32_t(node.getNumContacts()); i++) {
      ContactInfo c;
      node.getContactByIdx(i, c);
      contacts.emplace_back();
      append(contacts.back(), &c, sizeof(c));
    }
    for (int i = 0; i < MAX_GROUP_CHANNELS; i++) {
      ChannelDetails ch;
      if (!node.getChannel(i, ch)) continue;
      channels.emplace_back();
      append(channels.back(), &ch, sizeof(ch));
    }
    clock = node.clock().time;
    radio = node.radio_params;
    tx_power = node.tx_power;
    for (const auto& e : std::filesystem::recursive_directory_iterator(n.root.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  bool operator==(const Snapshot& o) const {
    return prefs == o.prefs && lat == o.lat && lon == o.lon && contacts == o.contacts && channels == o.channels &&
           clock == o.clock && radio.freq == o.radio.freq && radio.bw == o.radio.bw && radio.sf == o.radio.sf &&
           radio.cr == o.radio.cr && tx_power == o.tx_power && files == o.files;
  }
};

Bytes keyed(uint8_t code, const ContactInfo& c) {
  Bytes f{code};
  append(f, c.id.pub_key, PUBLIC_KEY_BYTES);
  return f;
}

Bytes withLE32s(uint8_t code, std::initializer_list<uint32_t> values) {
  Bytes f{code};
  for (uint32_t v : values) appendLE32(f, v);
  return f;
}

Bytes contactRecord(const ContactInfo& c, const char* name) {
  Bytes f(CONTACT_RECORD_BYTES, 0);
  f[0] = CMD_CONTACT_PUT;
  memcpy(&f[1], c.id.pub_key, PUBLIC_KEY_BYTES);
  f[33] = ADV_TYPE_CHAT;
  f[35] = OUT_PATH_UNKNOWN;
  memcpy(&f[100], name, strlen(name));
  return f;
}

Bytes channelRecord(uint8_t idx, const char* name) {
  Bytes f(50, 0);
  f[0] = CMD_CHANNEL_PUT;
  f[1] = idx;
  memcpy(&f[2], name, strlen(name));
  for (int i = 0; i < 16; i++) f[34 + i] = uint8_t(0xA0 + i);
  return f;
}

Bytes defaultScope(const char* name) {
  Bytes f(48, 0);
  f[0] = CMD_DEFAULT_SCOPE_SET;
  memcpy(&f[1], name, strlen(name));
  for (int i = 0; i < 16; i++) f[32 + i] = uint8_t(i + 1);
  return f;
}

Bytes radioSet(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr) {
  Bytes f = withLE32s(CMD_RADIO_SET, {freq_khz, bw_hz});
  f.push_back(sf);
  f.push_back(cr);
  return f;
}

Bytes keyImport() {
  SeededRNG rng(99);
  uint8_t key[PRIVATE_KEY_BYTES + PUBLIC_KEY_BYTES];
  do {
    mesh::LocalIdentity(&rng).writeTo(key, sizeof(key));
  } while (!mesh::LocalIdentity::validatePrivateKey(key));
  Bytes f{CMD_KEY_IMPORT};
  append(f, key, PRIVATE_KEY_BYTES);
  return f;
}

TEST(NodeIsolation, SettingsAndContactCommandsOnOneNodeLeaveTheOtherAsItWas) {
  IsolatedNode a(1), b(2);
  const ContactInfo carol = contactWithKey(10, "carol"), dave = contactWithKey(60, "dave");
  Bytes b_advert = b.command({CMD_CONTACT_EXPORT});
  ASSERT_FALSE(b_advert.empty());
  Bytes import{CMD_CONTACT_IMPORT};
  import.insert(import.end(), b_advert.begin() + 1, b_advert.end());

  struct Case {
    const char* name;
    Bytes frame;
    bool changes_a;  // the command changes something a snapshot sees on the node that runs it
  } cases[] = {
      {"position", withLE32s(CMD_POSITION_SET, {51500000, uint32_t(-120000)}), true},
      {"name", {CMD_NAME_SET, 'a', 'l', 'i', 'c', 'e'}, true},
      {"clock", withLE32s(CMD_CLOCK_SET, {1800000000}), true},
      {"radio", radioSet(869525, 250000, 11, 5), true},
      {"tx power", {CMD_TXPOWER_SET, 10}, true},
      {"timing", withLE32s(CMD_TIMING_SET, {2500, 3000}), true},
      {"pin", withLE32s(CMD_PIN_SET, {123456}), true},
      {"misc", {CMD_MISC_SET, 1, 0x15, 1, 2}, true},
      {"var", {CMD_VAR_SET, 'g', 'p', 's', ':', '1'}, false},
      {"scope", {CMD_SCOPE_SET, 1}, false},
      {"default scope", defaultScope("#region"), true},
      {"auto-add", {CMD_AUTOADD_SET, 0x0F, 2}, true},
      {"path hash", {CMD_PATH_HASH_SET, 0, 1}, true},
      {"channel", channelRecord(1, "#local"), true},
      {"key import", keyImport(), true},
      {"contact list", {CMD_CONTACT_LIST}, false},
      {"contact get", keyed(CMD_CONTACT_GET, carol), false},
      {"contact put", contactRecord(dave, "renamed dave"), true},
      {"path forget", keyed(CMD_PATH_FORGET, carol), false},
      {"contact share", keyed(CMD_CONTACT_SHARE, carol), false},
      {"contact export", keyed(CMD_CONTACT_EXPORT, carol), false},
      {"contact import", import, true},
      {"contact delete", keyed(CMD_CONTACT_DELETE, carol), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot a_before(a), b_before(b);
    Bytes reply = a.command(c.frame);
    ASSERT_FALSE(reply.empty());
    if (c.changes_a) {
      EXPECT_NE(reply[0], RSP_ERROR);
      EXPECT_FALSE(Snapshot(a) == a_before);
    }
    EXPECT_TRUE(Snapshot(b) == b_before);
  }
  EXPECT_DOUBLE_EQ(a.node->sensorStub().node_lat, 51.5);
  EXPECT_DOUBLE_EQ(b.node->sensorStub().node_lat, 0.0);
}

TEST(NodeIsolation, ANodeThatMadeItsOwnClockAndPoolReadsItsContextsClockAndFreesThemWhenDestroyed) {
  // The process's kind of node: its clock and packet pool are its own; LeakSanitizer checks that they
  // go with it.
  struct ManualTime : platform::TimeSource {
    uint64_t now_ns = 5000000000;
    uint64_t monotonicNanos() override { return now_ns; }
  } time;
  platform::NodeContext context(time);
  platform::CurrentNode here(context);
  Air air;
  testsupport::TempDir root;
  TestNodeParts parts(air, 1, root.path());
  auto node = std::make_unique<MyMesh>(parts.radio, parts.rng, parts.rtc, parts.tables, parts.store, parts.services());
  EXPECT_EQ(node->futureMillis(0), 0u);
  time.now_ns += 2000000000;  // 2 s on this node's clock alone
  EXPECT_EQ(node->futureMillis(0), 2000u);
  node.reset();
}

}  // namespace

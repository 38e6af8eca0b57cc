/*
 * Drives a companion node inside the test process and checks its state after start-up, its offline
 * queue, its acknowledgement table, delayed contact writes, its policy calculations and its
 * contact stream. Tests that need a node build a fresh CompanionMesh, put the node into a state by
 * direct calls, preference fields or command frames, and then read return values, the frames
 * recorded by its application, or files below the node's root directory. Scripted time moves
 * through mesh.run or by raising the air's clock, so deadlines can be checked to within
 * milliseconds. Restarting a node is how the tests prove that something reached storage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

// Any stat failure counts as absent, and a directory of that name counts as present.
bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

/// A queued message frame whose first byte is code and whose second byte tells frames apart.
Bytes queuedFrame(uint8_t code, uint8_t tag) { return bytesOf({code, tag, 1, 2, 3}); }

// Reads until the queue returns a length of zero or less. Reading removes the frames, so call this
// once, after the last frame has been added.
std::vector<Bytes> drainQueue(TestNode& node) {
  std::vector<Bytes> out;
  // The queue call is given no buffer size, so the buffer must hold a frame of the maximum length.
  uint8_t buf[COMPANION_FRAME_MAX];
  for (int n; (n = node.getFromOfflineQueue(buf)) > 0;) out.emplace_back(buf, buf + n);
  return out;
}

/// A contact changed at a known time: a stream sends only contacts changed after its filter's time.
ContactInfo streamedContact(uint8_t first_byte, const char* name) {
  ContactInfo c = contactWithKey(first_byte, name);
  c.lastmod = 1700000000;
  return c;
}

// Stores the code little-endian in the caller's array and returns that array, so the call can
// stand directly as the processAck argument. The bytes stay in the array afterwards, which lets a
// test present the same acknowledgement twice.
const uint8_t* ackBytes(uint32_t code, uint8_t (&buf)[4]) {
  putLE32(buf, code);
  return buf;
}

}  // namespace

// ---- start ----

TEST(CompanionStart, FreshNodeIsNamedByItsKeyOnTheDefaultRadioWithThePublicChannel) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();

  // Four key bytes make eight hex digits, and the ninth place is for the terminator.
  char hex[9];
  mesh::Utils::toHex(hex, node.self_id.pub_key, 4);
  EXPECT_STREQ(node.getPrefs().node_name, hex);
  EXPECT_NE(node.self_id.pub_key[0], 0x00);
  EXPECT_NE(node.self_id.pub_key[0], 0xFF);
  EXPECT_FLOAT_EQ(node.radio_params.freq, 869.618f);
  EXPECT_FLOAT_EQ(node.radio_params.bw, 62.5f);
  EXPECT_EQ(node.radio_params.sf, 8);
  EXPECT_EQ(node.radio_params.cr, 5);
  EXPECT_EQ(node.tx_power, 22);
  EXPECT_TRUE(node.boosted_gain);
  EXPECT_FALSE(node.getPrefs().isRepeatEn());

  ChannelDetails ch;
  ASSERT_TRUE(node.getChannel(0, ch));
  EXPECT_STREQ(ch.name, "Public");
  EXPECT_TRUE(node.application().isEnabled());
}

TEST(CompanionStart, RestartKeepsTheIdentity) {
  CompanionMesh mesh;
  // The identity is copied by value, because the restart below replaces the node it was read from.
  mesh::Identity first = mesh.add().self_id;
  EXPECT_TRUE(mesh.restart(0).self_id.matches(first));
}

TEST(CompanionStart, LoadedPreferencesAreBroughtIntoRange) {
  // The first row puts freq, bw and sf below their ranges and cr and tx above them; the second
  // goes the other way. An unknown hash_mode is not clamped to the nearest value: 3 becomes 0,
  // while 2 and 1 are kept. NaN compares false with both bounds, so the third row expects a
  // fallback value, such as 869.618 for freq, instead of a limit.
  struct Case {
    const char* radio;  // the "radio" object of the preferences text
    float freq, bw, af, rxdelay;
    uint8_t sf, cr, hash_mode;
    int8_t tx;
  };
  const Case cases[] = {
      {"freq:100,bw:3.0,sf:4,cr:9,tx:30,af:1,rxdelay:0,hash_mode:3", 150.0f, 7.8f, 1.0f, 0.0f, 5, 8, 0, 22},
      {"freq:3000,bw:900,sf:13,cr:4,tx:-20,af:12,rxdelay:25,hash_mode:2", 2500.0f, 500.0f, 9.0f, 20.0f, 12, 5, 2,
       -9},
      {"freq:nan,bw:nan,sf:8,cr:5,tx:22,af:nan,rxdelay:nan,hash_mode:1", 869.618f, 62.5f, 1.0f, 0.0f, 8, 5, 1, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radio);
    CompanionMesh mesh;
    // The node is added without being started, so the preferences file can be in place before
    // start() reads it.
    TestNode& node = mesh.add(false);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // start(). Latitude 95.5 and longitude -200 are out of range in the same text and must come
    // back as 90 and -180.
    std::ofstream(mesh.root(0) + "/prefs.json") << "{name:\"N\",lat:95.5,lon:-200,radio:{" << c.radio << "}}";
    node.start();
    const NodePrefs& p = node.getPrefs();
    EXPECT_FLOAT_EQ(p.freq, c.freq);
    EXPECT_FLOAT_EQ(p.bw, c.bw);
    EXPECT_FLOAT_EQ(p.airtime_factor, c.af);
    EXPECT_FLOAT_EQ(p.rx_delay_base, c.rxdelay);
    EXPECT_EQ(p.sf, c.sf);
    EXPECT_EQ(p.cr, c.cr);
    EXPECT_EQ(p.path_hash_mode, c.hash_mode);
    EXPECT_EQ(p.tx_power_dbm, c.tx);
    EXPECT_DOUBLE_EQ(p.node_lat, 90.0);
    EXPECT_DOUBLE_EQ(p.node_lon, -180.0);
    EXPECT_EQ(node.radio_params.sf, c.sf);  // the radio gets the clamped values
  }
}

TEST(CompanionStart, UnreadableKeyFileIsKeptAsideNotOverwritten) {
  CompanionMesh mesh;
  TestNode& node = mesh.add(false);
  // An ofstream does not create directories, and the node has not started yet, so the test makes
  // the parent directory itself.
  mkdir((mesh.root(0) + "/identity").c_str(), 0700);
  std::ofstream(mesh.root(0) + "/identity/_main.id") << "short";
  node.start();

  // The five original bytes must survive under the .bad name, so start() has to move the file away
  // before it writes a new key.
  std::ifstream kept(mesh.root(0) + "/identity/_main.id.bad");
  std::string content((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "short");
  mesh::Identity created = node.self_id;
  // Matching after a restart shows that the replacement key was saved under the normal name and is
  // not created anew at each start.
  EXPECT_TRUE(mesh.restart(0).self_id.matches(created));
}

// ---- command dispatch ----

TEST(CompanionDispatch, UnknownCodesAndShortFramesAreUnsupported) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (int code : {0, 44, 49, 53, 66, 255})
    EXPECT_EQ(node.command(bytesOf({code})), bytesOf({RSP_ERROR, ERR_UNSUPPORTED})) << code;
  // The time needs four bytes after the code and this frame has three. A known command that is too
  // short gets the same reply as an unknown one.
  EXPECT_EQ(node.command(bytesOf({CMD_CLOCK_SET, 1, 2, 3})), bytesOf({RSP_ERROR, ERR_UNSUPPORTED}));
}

// ---- offline queue ----

TEST(CompanionOfflineQueue, SixteenDirectMessagesKeepTheirPlaceAndFurtherMessagesAreDropped) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (int i = 0; i < OFFLINE_QUEUE_SLOTS; i++) {
    Bytes f = queuedFrame(RSP_DM_V3, uint8_t(i));
    node.addToOfflineQueue(f.data(), int(f.size()));
  }
  // The queue now holds nothing but direct messages, which may not be displaced, so a newcomer of
  // either kind has to be refused. Tags 100 and 101 lie outside 0 to 15, so a frame that slipped
  // in would show.
  Bytes dm = queuedFrame(RSP_DM, 100), channel = queuedFrame(RSP_CHANNEL_TEXT_V3, 101);
  node.addToOfflineQueue(dm.data(), int(dm.size()));
  node.addToOfflineQueue(channel.data(), int(channel.size()));

  std::vector<Bytes> got = drainQueue(node);
  ASSERT_EQ(got.size(), size_t(OFFLINE_QUEUE_SLOTS));
  for (int i = 0; i < OFFLINE_QUEUE_SLOTS; i++) EXPECT_EQ(got[size_t(i)], queuedFrame(RSP_DM_V3, uint8_t(i)));
}

TEST(CompanionOfflineQueue, ANewMessageDisplacesTheOldestChannelMessage) {
  for (uint8_t channel_code : {RSP_CHANNEL_TEXT, RSP_CHANNEL_TEXT_V3, RSP_CHANNEL_DATA}) {
    SCOPED_TRACE(int(channel_code));
    CompanionMesh mesh;
    TestNode& node = mesh.add();
    for (int i = 0; i < OFFLINE_QUEUE_SLOTS; i++) {
      // Two channel frames sit among the direct ones, at 3 and 9, to show that the oldest of them
      // goes first and that one new message costs one old one.
      Bytes f = queuedFrame(i == 3 || i == 9 ? channel_code : RSP_DM_V3, uint8_t(i));
      node.addToOfflineQueue(f.data(), int(f.size()));
    }
    Bytes newest = queuedFrame(RSP_DM_V3, 200);
    node.addToOfflineQueue(newest.data(), int(newest.size()));

    std::vector<Bytes> got = drainQueue(node);
    ASSERT_EQ(got.size(), size_t(OFFLINE_QUEUE_SLOTS));
    std::vector<uint8_t> order;
    for (const Bytes& f : got) order.push_back(f[1]);
    // Tag 3 is gone, tag 9 is still there, the later frames have moved up without changing order,
    // and the new message is last.
    EXPECT_EQ(order, bytesOf({0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 200}));
  }
}

// ---- acknowledgements ----

TEST(CompanionAcks, AMatchedAcknowledgementIsDeliveredOnceWithItsTripTime) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ContactInfo bob = contactWithKey(0x20, "bob");
  ASSERT_TRUE(node.addContact(bob));
  node.expectAck(0xA1B2C3D4, bob);
  // Raising the clock without running the air adds nothing else to the elapsed time, so the trip
  // time is exactly 1234 ms.
  mesh.air.clock.now += 1234;

  uint8_t code[4];
  ContactInfo* matched = node.processAck(ackBytes(0xA1B2C3D4, code));
  ASSERT_NE(matched, nullptr);
  EXPECT_STREQ(matched->name, "bob");
  std::vector<Bytes> delivered = node.application().withCode(EVT_DELIVERED);
  ASSERT_EQ(delivered.size(), 1u);
  // The delivery frame holds the acknowledgement code at bytes 1 to 4 and the trip time at bytes 5
  // to 8, both little-endian.
  EXPECT_EQ(getLE32(&delivered[0][1]), 0xA1B2C3D4u);
  EXPECT_EQ(getLE32(&delivered[0][5]), 1234u);

  EXPECT_EQ(node.processAck(code), nullptr);  // the same acknowledgement again
  EXPECT_EQ(node.application().withCode(EVT_DELIVERED).size(), 1u);
}

TEST(CompanionAcks, TheNinthSendOverwritesTheFirstEntry) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ContactInfo bob = contactWithKey(0x20, "bob");
  ASSERT_TRUE(node.addContact(bob));
  // Codes 1 to 9 go into eight slots. The ninth wraps round to index 0 and replaces code 1, which
  // leaves the next index at 1.
  for (uint32_t i = 1; i <= ACK_TABLE_SLOTS + 1; i++) node.expectAck(i, bob);
  EXPECT_EQ(node.next_ack_idx, 1);

  uint8_t code[4];
  EXPECT_EQ(node.processAck(ackBytes(1, code)), nullptr);
  EXPECT_NE(node.processAck(ackBytes(2, code)), nullptr);
  EXPECT_NE(node.processAck(ackBytes(ACK_TABLE_SLOTS + 1, code)), nullptr);
  EXPECT_EQ(node.application().withCode(EVT_DELIVERED).size(), 2u);
}

TEST(CompanionAcks, CodeZeroMatchesNoFreeEntry) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  uint8_t code[4];
  // Nothing was sent, so there is nothing to match. Without a guard, code 0 could equal the
  // content of an unused slot and report a delivery that never happened.
  EXPECT_EQ(node.processAck(ackBytes(0, code)), nullptr);
  EXPECT_TRUE(node.application().withCode(EVT_DELIVERED).empty());
}

TEST(CompanionAcks, AnAcknowledgementForARemovedContactNamesNoContact) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ContactInfo bob = contactWithKey(0x20, "bob"), carol = contactWithKey(0x40, "carol");
  ASSERT_TRUE(node.addContact(bob));
  ASSERT_TRUE(node.addContact(carol));
  node.expectAck(77, bob);
  ASSERT_TRUE(node.removeContact(*node.contactNamed("bob")));  // carol moves into bob's slot

  uint8_t code[4];
  // The application still hears of the delivery, but no contact is returned. An entry that found
  // its contact by slot position would return carol here and credit her with bob's
  // acknowledgement.
  EXPECT_EQ(node.processAck(ackBytes(77, code)), nullptr);
  EXPECT_EQ(node.application().withCode(EVT_DELIVERED).size(), 1u);
}

// ---- persistence ----

TEST(CompanionPersistence, ContactChangesInABurstAreWrittenOnce5sAfterTheLast) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ASSERT_TRUE(node.addContact(contactWithKey(0x20, "bob")));
  std::string file = mesh.root(0) + "/contacts3";
  // Each mark restarts the delay. The marks fall at 0, 2000 and 4000 ms, so the write is due at
  // 9000; if the first mark kept its deadline, the file would appear at 5000, during the third
  // pass.
  for (int i = 0; i < 3; i++) {
    node.markContactsDirty();
    mesh.run(2000);
    EXPECT_FALSE(fileExists(file));
  }
  // The loop ended at 6000 ms. Running 2990 more stops at 8990, just before the deadline, and the
  // 20 ms further down cross it.
  mesh.run(CONTACT_SAVE_DELAY_MS - 2000 - 10);
  EXPECT_FALSE(fileExists(file));
  EXPECT_TRUE(node.hasPendingWork());
  mesh.run(20);
  EXPECT_TRUE(fileExists(file));
  // Zero means that no write is scheduled.
  EXPECT_EQ(node.dirty_contacts_expiry, 0u);
  EXPECT_STREQ(mesh.restart(0).contactNamed("bob")->name, "bob");
}

TEST(CompanionPersistence, TransientContactsAreNeverWritten) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ContactInfo transient = contactWithKey(0x60, "anon");
  transient.type = ADV_TYPE_NONE;
  ASSERT_TRUE(node.addContact(transient));
  ASSERT_TRUE(node.addContact(contactWithKey(0x20, "bob")));
  // Saving directly avoids waiting for the delay. Leaving out the transient contact must not
  // disturb bob, who was added after it.
  node.saveContacts();
  TestNode& again = mesh.restart(0);
  EXPECT_EQ(again.contactNamed("anon"), nullptr);
  EXPECT_NE(again.contactNamed("bob"), nullptr);
}

TEST(CompanionPersistence, IdleBoundEndsWhenADelayedContactWriteIsDue) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  EXPECT_GT(node.idleBound(5000), 0u);
  node.markContactsDirty();
  // A host that sleeps for the returned time must wake no later than the write is due, although it
  // offered to sleep for 5000 ms.
  EXPECT_LE(node.idleBound(5000), CONTACT_SAVE_DELAY_MS);
}

// ---- policies ----

TEST(CompanionPolicies, ReceiveDelayFollowsTheBaseAndScore) {
  struct Case {
    float base, score;
    uint32_t airtime;
    int expected;
  };
  // The results fit (base^(0.85 - score) - 1) * airtime. Base 2 with score 0.35 gives 2^0.5 - 1,
  // about 0.414, times 100, cut to 41. A score of 0.85 makes the exponent zero and so the delay
  // too, and a base of zero or less turns the delay off.
  const Case cases[] = {
      {0.0f, 0.0f, 100, 0}, {-3.0f, 0.0f, 100, 0}, {2.0f, 0.85f, 100, 0},
      {2.0f, 0.35f, 100, 41}, {20.0f, -1e30f, 100000, 32000},  // clamped, never an overflow
  };
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (const Case& c : cases) {
    node.prefs().rx_delay_base = c.base;
    EXPECT_EQ(node.calcRxDelay(c.score, c.airtime), c.expected) << c.base << " " << c.score;
  }
  node.prefs().rx_delay_base = 4.0f;
  // Here the exponent is -0.15, and 4^-0.15 is about 0.81, so the result is near -18. Callers must
  // expect negative values.
  EXPECT_LT(node.calcRxDelay(1.0f, 100), 0);  // a strong copy of a flood is processed at once
}

TEST(CompanionPolicies, AcknowledgementTimeouts) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  EXPECT_EQ(node.calcFloodTimeoutMillisFor(100), 2100u);
  // The byte 0x42 packs two fields: the upper two bits give two-byte hashes and the lower six give
  // 2 hops. The result is 500 + 850 * 3 = 3050, and with no hops it is 500 + 850 = 1350. Reading
  // the whole byte as a hop count of 66 would give a far longer wait.
  EXPECT_EQ(node.calcDirectTimeoutMillisFor(100, 0x42), 3050u);
  EXPECT_EQ(node.calcDirectTimeoutMillisFor(100, 0), 1350u);
}

TEST(CompanionPolicies, ForwardDelaysStayWithinFiveHalfAirtimes) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD;
  pkt.path_len = 0;
  // With the header and path length bytes the packet is 80 bytes long, so its airtime is 20 + 80 =
  // 100 ms and the limits below can be read as multiples of 100.
  pkt.payload_len = uint16_t(100 - 20 - 2);  // the scripted radio's airtime: 20 ms + 1 ms a byte
  uint32_t max_flood = 0, max_direct = 0;
  for (int i = 0; i < 2000; i++) {
    max_flood = std::max(max_flood, node.getRetransmitDelay(&pkt));
    max_direct = std::max(max_direct, node.getDirectRetransmitDelay(&pkt));
  }
  // The delays are random, so the maximum of 2000 draws is checked from both sides: it may not
  // pass the limit, and it must come near it, which a constant or too narrow delay would not do.
  EXPECT_LE(max_flood, 250u);
  EXPECT_GE(max_flood, 200u);
  EXPECT_LE(max_direct, 100u);
  EXPECT_GE(max_direct, 80u);
}

TEST(CompanionPolicies, ExtraAcknowledgementsAreCappedWhereUsed) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (auto [stored, used] : std::vector<std::pair<uint8_t, uint8_t>>{{0, 0}, {1, 1}, {15, 15}, {200, 15}}) {
    node.prefs().multi_acks = stored;
    EXPECT_EQ(node.getExtraAckTransmitCount(), used);
    // The limit of 15 is applied on reading, so a stored 200 stays 200 in the preferences.
    EXPECT_EQ(node.getPrefs().multi_acks, stored);
  }
}

TEST(CompanionPolicies, AutoAddFollowsTheManualSwitchAndTheTypeBits) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // With the manual switch off, the type bits are not consulted and all sixteen types are
  // accepted.
  for (uint8_t type = 0; type < 16; type++) EXPECT_TRUE(node.shouldAutoAddContactType(type));

  node.prefs().manual_add_contacts = 1;
  // The bit with the number of a type admits that type, so 0x04, which is bit 2, lets in type 2
  // alone.
  node.prefs().autoadd_config = 0x04;
  for (uint8_t type = 0; type < 16; type++) EXPECT_EQ(node.shouldAutoAddContactType(type), type == 2) << int(type);
  EXPECT_FALSE(node.shouldOverwriteWhenFull());
  // Bits 1 to 4 admit types 1 to 4, which leaves bit 0 as the one not tied to a type. Type 5 has
  // no bit set and stays out.
  node.prefs().autoadd_config = 0x1F;
  for (uint8_t type = 1; type <= 4; type++) EXPECT_TRUE(node.shouldAutoAddContactType(type));
  EXPECT_FALSE(node.shouldAutoAddContactType(5));
  EXPECT_TRUE(node.shouldOverwriteWhenFull());
}

TEST(CompanionPolicies, RepeatBandIncludesBothEnds) {
  // The argument is in kHz, so the band is 150 to 2500 MHz, the same limits that loaded
  // preferences are clamped to.
  EXPECT_FALSE(MyMesh::isValidClientRepeatFreq(149999));
  EXPECT_TRUE(MyMesh::isValidClientRepeatFreq(150000));
  EXPECT_TRUE(MyMesh::isValidClientRepeatFreq(2500000));
  EXPECT_FALSE(MyMesh::isValidClientRepeatFreq(2500001));
}

namespace {

/// The header and path length byte of the first frame node transmits after flooding a packet.
struct SentFlood {
  uint8_t route_type;
  uint8_t path_len_byte;
};

// Queues one raw packet and runs the air until it has gone out. The node's scope settings at the
// time of the call decide the route type, so set them first.
SentFlood floodOnce(CompanionMesh& mesh, TestNode& node) {
  uint8_t data[4] = {1, 2, 3, 4};
  mesh::Packet* pkt = node.createRawData(data, sizeof(data));
  ContactInfo peer = contactWithKey(0x20, "peer");
  node.sendFloodScopedForTest(peer, pkt);
  // Taken after the packet is queued and before the air runs, so this index is where its frame
  // will appear in the log.
  size_t before = mesh.air.log.size();
  mesh.run(2000);
  EXPECT_GT(mesh.air.log.size(), before);
  const Bytes& f = mesh.air.log.at(before).frame;
  // A flood with codes carries four bytes of codes after the header, which moves the path length
  // byte from index 1 to index 5.
  bool codes = (f[0] & PH_ROUTE_MASK) == ROUTE_FLOOD_WITH_CODES;
  return {uint8_t(f[0] & PH_ROUTE_MASK), f[codes ? 5 : 1]};
}

}  // namespace

TEST(CompanionPolicies, FloodScopePrecedenceIsUnscopedThenApplicationThenDefault) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  EXPECT_EQ(floodOnce(mesh, node).route_type, ROUTE_FLOOD);  // no scope anywhere

  memset(node.prefs().default_scope_key, 0x11, sizeof(node.prefs().default_scope_key));
  EXPECT_EQ(floodOnce(mesh, node).route_type, ROUTE_FLOOD_WITH_CODES);
  memset(node.send_scope.key, 0x22, sizeof(node.send_scope.key));
  EXPECT_EQ(floodOnce(mesh, node).route_type, ROUTE_FLOOD_WITH_CODES);
  // Both scope keys are still set at this point, so a plain flood shows that the unscoped switch
  // overrides them.
  node.send_unscoped = true;
  EXPECT_EQ(floodOnce(mesh, node).route_type, ROUTE_FLOOD);

  node.prefs().path_hash_mode = 2;
  // The hash size is the mode plus one, so mode 2 puts three-byte hashes on the air.
  EXPECT_EQ(mesh::Packet::pathHashSize(floodOnce(mesh, node).path_len_byte), 3);
}

// ---- contact stream ----

TEST(CompanionStream, ACommandDuringAStreamIsAnsweredFirstAndTheStreamGoesOn) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (uint8_t k : {0x20, 0x40, 0x60}) ASSERT_TRUE(node.addContact(streamedContact(k, "c")));
  ASSERT_EQ(node.command(bytesOf({CMD_CONTACT_LIST}))[0], RSP_CONTACT_LIST_BEGIN);
  EXPECT_EQ(node.idleBound(5000), 0u);  // the stream is work due now

  std::vector<Bytes> pass = node.exchange(bytesOf({CMD_CLOCK_GET}));
  ASSERT_EQ(pass.size(), 1u);  // the command takes the pass; no contact goes with it
  EXPECT_EQ(pass[0][0], RSP_CLOCK);

  std::vector<uint8_t> codes;
  // Three contacts and the end frame need four passes. The fifth shows that nothing follows the
  // end.
  for (int i = 0; i < 5; i++) {
    size_t before = node.application().from_node.size();
    node.loop();
    for (size_t j = before; j < node.application().from_node.size(); j++)
      codes.push_back(node.application().from_node[j][0]);
  }
  EXPECT_EQ(codes, bytesOf({RSP_CONTACT, RSP_CONTACT, RSP_CONTACT, RSP_CONTACT_LIST_END}));
  EXPECT_GT(node.idleBound(5000), 0u);
}

TEST(CompanionStream, ABusyTransportHoldsTheStreamBack) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ASSERT_TRUE(node.addContact(streamedContact(0x20, "c")));
  node.command(bytesOf({CMD_CONTACT_LIST}));
  node.application().write_busy = true;
  size_t before = node.application().from_node.size();
  // Passes made while the transport is busy must neither write a frame nor use up the contact,
  // which has to come out on the first free pass below.
  for (int i = 0; i < 3; i++) node.loop();
  EXPECT_EQ(node.application().from_node.size(), before);
  node.application().write_busy = false;
  node.loop();
  EXPECT_EQ(node.application().from_node.back()[0], RSP_CONTACT);
}

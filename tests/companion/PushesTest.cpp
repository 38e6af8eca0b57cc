/*
 * Tests the frames a companion node pushes to its application: which wait for a connection, how
 * their bytes are laid out, when they are dropped, and how responses are matched to requests. A
 * test builds nodes through PushMesh, then either calls the hooks that PushNode exposes or lets
 * nodes exchange packets over a shared Air, whose clock moves only while the mesh runs. What the
 * node pushed is then read back from its application's list of frames. That list and the pending_*
 * fields are the state the tests share with the node: a pending field must be set before its
 * response is fed in, and frames left from an earlier step must be cleared or they spoil the
 * counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "CompanionHarness.h"
#include "SignalBytes.h"

using namespace companion_test;

namespace {

/// A companion node whose mesh-side hooks the tests call directly.
class PushNode : public TestNode {
 public:
  using TestNode::TestNode;

  using MyMesh::advert_paths;
  using MyMesh::connections;
  using MyMesh::logRxRaw;
  using MyMesh::onContactOverwrite;
  using MyMesh::onContactPathRecv;
  using MyMesh::onContactPathUpdated;
  using MyMesh::onContactRequest;
  using MyMesh::onContactResponse;
  using MyMesh::onContactsFull;
  using MyMesh::onControlDataRecv;
  using MyMesh::onDiscoveredContact;
  using MyMesh::onRawDataRecv;
  using MyMesh::onTraceRecv;
  using MyMesh::telemetryPermissions;

  std::vector<Bytes> pushes(uint8_t code) { return application().withCode(code); }
  void clearFrames() { application().from_node.clear(); }
};

/// Push nodes on one scripted air, each with a file tree of its own.
class PushMesh {
 public:
  // Destroys the nodes while the air and the directories they were built with still exist. Member
  // order gives the same result, since nodes is declared last, so keep it last if fields are
  // added.
  ~PushMesh() { nodes.clear(); }

  // The directory comes first because the node takes its path. Ids count from 1. The returned
  // reference survives later calls: the vector may move its unique_ptrs, but not the nodes they
  // own.
  PushNode& add() {
    roots.push_back(std::make_unique<testsupport::TempDir>());
    nodes.push_back(std::make_unique<PushNode>(air, int(nodes.size()) + 1, roots.back()->path()));
    nodes.back()->start();
    return *nodes.back();
  }
  // Moves the shared clock on by one step, then gives each node one loop, so all nodes see the
  // same time in a round. 500 ms at the default step is 100 rounds; a time that is no multiple of
  // the step is rounded up, 12 ms becoming 15. A step of 0 would never end.
  void run(uint64_t ms, uint64_t step = 5) {
    for (uint64_t t = 0; t < ms; t += step) {
      air.clock.now += step;
      for (auto& n : nodes) n->loop();
    }
  }
  /// `from` advertises itself zero-hop; its clock moves on a second so that each advert is newer.
  void advertise(PushNode& from) {
    from.clock().time++;
    mesh::Packet* adv = from.createSelfAdvert(from.getPrefs().node_name);
    // A fatal assertion in a helper leaves the helper alone, and the calling test carries on.
    ASSERT_NE(adv, nullptr);
    from.sendZeroHop(adv);
    run(500);
  }
  /// a and b learn each other from their adverts; their frames so far are cleared.
  void introduce(PushNode& a, PushNode& b) {
    advertise(a);
    advertise(b);
    // The lookups here also catch an advert that was never sent, and tests that use introduce rely
    // on both contacts being present when they dereference them.
    ASSERT_NE(a.contactByKey(b.self_id.pub_key), nullptr);
    ASSERT_NE(b.contactByKey(a.self_id.pub_key), nullptr);
    a.clearFrames();
    b.clearFrames();
  }

  Air air;
  std::vector<std::unique_ptr<testsupport::TempDir>> roots;
  std::vector<std::unique_ptr<PushNode>> nodes;
};

// Six key bytes are how response and probe pushes name a contact; the advert, eviction and
// path-changed pushes carry all 32.
Bytes keyPrefix(const ContactInfo& c) { return Bytes(c.id.pub_key, c.id.pub_key + 6); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// The battery record of this node's telemetry: channel 1, voltage, 4.20 V in hundredths, big-endian.
const Bytes BATTERY_RECORD = bytesOf({1, 116, 0x01, 0xA4});

// Fills the payload with 0, 1, 2 and so on, wrapping after 255, so a shifted or shortened copy
// shows up in a comparison. The length is not checked here, so a caller must keep it within the
// packet's payload array.
mesh::Packet packetWithPayload(uint8_t type, size_t payload_len, uint8_t path_len = 0) {
  mesh::Packet p;
  p.header = uint8_t(ROUTE_DIRECT | type << PH_TYPE_SHIFT);
  p.path_len = path_len;
  p.payload_len = uint16_t(payload_len);
  for (size_t i = 0; i < payload_len; i++) p.payload[i] = uint8_t(i);
  return p;
}

}  // namespace

// ---- which pushes wait for an application ----

TEST(CompanionPushes, ConnectedOnlyPushesAreSkippedWithoutAnApplicationAndTheOthersStillGoOut) {
  struct Case {
    const char* what;
    uint8_t code;
    // True for pushes that go out even when no application is connected.
    bool always;
    std::function<void(PushNode&, ContactInfo&)> trigger;
  };
  // The triggers below capture these arrays by reference, so they have to stay in scope until the
  // loop has run.
  uint8_t path[2] = {0x11, 0x22};
  uint8_t hashes[2] = {0x31, 0x32}, snrs[2] = {8, 12};
  uint8_t response[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"advert known", EVT_ADVERT_KNOWN, false,
       [&](PushNode& n, ContactInfo& c) { n.onDiscoveredContact(c, false, 2, path); }},
      {"advert new", EVT_ADVERT_NEW, false,
       [&](PushNode& n, ContactInfo& c) { n.onDiscoveredContact(c, true, 2, path); }},
      {"contacts full", EVT_CONTACTS_FULL, false, [](PushNode& n, ContactInfo&) { n.onContactsFull(); }},
      {"evicted", EVT_CONTACT_EVICTED, false,
       [](PushNode& n, ContactInfo& c) { n.onContactOverwrite(c.id.pub_key); }},
      {"rx log", EVT_RX_LOG, false, [&](PushNode& n, ContactInfo&) { n.logRxRaw(1.0f, -90.0f, path, 2); }},
      {"raw", EVT_RAW_RX, false,
       [](PushNode& n, ContactInfo&) {
         mesh::Packet p = packetWithPayload(PAYLOAD_RAW, 8);
         n.onRawDataRecv(&p);
       }},
      {"control", EVT_CONTROL_RX, false,
       [](PushNode& n, ContactInfo&) {
         mesh::Packet p = packetWithPayload(PAYLOAD_CONTROL, 8);
         n.onControlDataRecv(&p);
       }},
      {"trace", EVT_TRACE, false,
       [&](PushNode& n, ContactInfo&) {
         // Eleven payload bytes are nine fixed ones plus two hashes. The path length of 2 matches
         // the two SNR bytes; with fewer recorded the trace would not be pushed.
         mesh::Packet p = packetWithPayload(PAYLOAD_TRACE, 11, 2);
         n.onTraceRecv(&p, 7, 9, 0, snrs, hashes, 2);
       }},
      {"path changed", EVT_PATH_CHANGED, true,
       [](PushNode& n, ContactInfo& c) { n.onContactPathUpdated(c); }},
      {"login ok", EVT_LOGIN_OK, true,
       [&](PushNode& n, ContactInfo& c) {
         // A login is matched by the first four bytes of the sender's key, not by a tag. Just one
         // response byte is passed: the rest read as zero, and a zero in byte 4 means accepted.
         n.pending_login = getLE32(c.id.pub_key);
         n.onContactResponse(c, response, 1);
       }},
      {"status", EVT_STATUS, true,
       [&](PushNode& n, ContactInfo& c) {
         n.pending_status = getLE32(c.id.pub_key);
         n.onContactResponse(c, response, sizeof(response));
       }},
      {"telemetry", EVT_TELEMETRY, true,
       [&](PushNode& n, ContactInfo& c) {
         // Telemetry and binary responses are matched by their first four bytes, low byte first:
         // 1, 2, 3, 4 makes 0x04030201.
         n.pending_telemetry = getLE32(response);
         n.onContactResponse(c, response, sizeof(response));
       }},
      {"binary", EVT_BINARY, true,
       [&](PushNode& n, ContactInfo& c) {
         n.pending_req = getLE32(response);
         n.onContactResponse(c, response, sizeof(response));
       }},
      {"path probe", EVT_PATH_PROBE_RESULT, true,
       [&](PushNode& n, ContactInfo& c) {
         // The discovery tag is looked for in the extra data of a path return, so this case goes
         // through the path hook and not the response hook.
         n.pending_discovery = getLE32(response);
         n.onContactPathRecv(c, path, 1, path, 2, PAYLOAD_RESPONSE, response, sizeof(response));
       }},
  };
  for (const Case& c : cases) {
    for (bool connected : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (connected ? ", connected" : ", no application"));
      // A fresh mesh for each combination keeps pending tags, contacts and frames from leaking
      // into the next one.
      PushMesh mesh;
      PushNode& node = mesh.add();
      ContactInfo bob = contactWithKey(0x20, "bob");
      ASSERT_TRUE(node.addContact(bob));
      node.application().connected = connected;
      // The trigger gets the entry inside the node's table, not the local copy, because hooks may
      // change the contact they are handed.
      c.trigger(node, *node.contactByKey(bob.id.pub_key));
      EXPECT_EQ(node.pushes(c.code).size(), connected || c.always ? 1u : 0u);
    }
  }
}

// ---- adverts ----

TEST(CompanionPushes, AdvertsFollowTheAutoAddSettings) {
  struct Case {
    uint8_t manual_add, autoadd_config;
    bool added;
  };
  // With bit 0 of manual_add_contacts clear, the contact is added whatever the config says. With
  // it set, these rows add b only where config bit 1 is on: 0x02 and 0x1E have it, 0x04 does not.
  const Case cases[] = {{0, 0, true}, {1, 0, false}, {1, 0x04, false}, {1, 0x02, true}, {3, 0x1E, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << int(c.manual_add) << " config " << int(c.autoadd_config));
    PushMesh mesh;
    PushNode& a = mesh.add();
    PushNode& b = mesh.add();
    a.prefs().manual_add_contacts = c.manual_add;
    a.prefs().autoadd_config = c.autoadd_config;
    mesh.advertise(b);

    EXPECT_EQ(a.contactByKey(b.self_id.pub_key) != nullptr, c.added);
    EXPECT_EQ(a.dirty_contacts_expiry != 0, c.added);  // only a contact in the table is written
    std::vector<Bytes> known = a.pushes(EVT_ADVERT_KNOWN), fresh = a.pushes(EVT_ADVERT_NEW);
    // The sizes are fatal assertions because the code below indexes element 0.
    ASSERT_EQ(known.size(), c.added ? 1u : 0u);
    ASSERT_EQ(fresh.size(), c.added ? 0u : 1u);
    if (c.added) {
      EXPECT_EQ(known[0],
                concat({bytesOf({EVT_ADVERT_KNOWN}), Bytes(b.self_id.pub_key, b.self_id.pub_key + 32)}));
    } else {
      // An unknown contact is sent as a whole record, so that the application can decide on it:
      // the code in byte 0, the key in 1 to 32, the path length in 35 and a zero-terminated name
      // from 100.
      ASSERT_EQ(fresh[0].size(), size_t(CONTACT_RECORD_BYTES));
      EXPECT_EQ(Bytes(fresh[0].begin() + 1, fresh[0].begin() + 33),
                Bytes(b.self_id.pub_key, b.self_id.pub_key + 32));
      // Hearing an advert gives no route back to its sender, hence the unknown marker and not a
      // length of 0, which would mean a direct neighbour.
      EXPECT_EQ(fresh[0][35], OUT_PATH_UNKNOWN);
      EXPECT_STREQ(reinterpret_cast<const char*>(&fresh[0][100]), b.getPrefs().node_name);
    }
    // Either way the path it was heard on is kept for the application.
    EXPECT_EQ(memcmp(a.advert_paths[0].pubkey_prefix, b.self_id.pub_key, 7), 0);
  }
}

TEST(CompanionPushes, AFullTableEvictsTheOldestWhenAllowedAndOtherwiseSaysSo) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "overwrite oldest" : "no overwrite");
    PushMesh mesh;
    PushNode& a = mesh.add();
    PushNode& b = mesh.add();
    a.prefs().autoadd_config = overwrite ? 0x01 : 0;  // bit 0: overwrite the oldest
    ContactInfo oldest;
    // Fills every slot open to ordinary contacts, leaving out the transient ones, so that the next
    // advert finds no room.
    for (int i = 0; i < CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS; i++) {
      ContactInfo c = contactWithKey(0x40, "filler");
      // Key bytes 8 to 11 take the index, which makes each filler a distinct contact. The rising
      // lastmod makes number 0 the oldest, and therefore the one to be evicted.
      putLE32(&c.id.pub_key[8], uint32_t(i));
      c.lastmod = 1000 + uint32_t(i);
      ASSERT_TRUE(a.addContact(c));
      if (i == 0) oldest = c;
    }
    // A blob stored under the oldest contact's key shows whether eviction also removes what was
    // kept for that contact.
    uint8_t blob[10] = {1, 2, 3};
    ASSERT_TRUE(a.dataStore().putBlobByKey(oldest.id.pub_key, PUBLIC_KEY_BYTES, blob, sizeof(blob)));
    mesh.advertise(b);

    std::vector<uint8_t> codes;
    // Collects push codes in order of arrival. Codes below 0x80 are not pushes, and the
    // received-frame log is left out because hearing the advert causes it as well.
    for (const Bytes& f : a.application().from_node)
      if (f[0] >= 0x80 && f[0] != EVT_RX_LOG) codes.push_back(f[0]);
    uint8_t got[255];
    if (overwrite) {
      // Order matters here: the application hears that the old contact is gone before it hears of
      // the one that took its slot.
      EXPECT_EQ(codes, bytesOf({EVT_CONTACT_EVICTED, EVT_ADVERT_KNOWN}));
      EXPECT_EQ(a.pushes(EVT_CONTACT_EVICTED)[0],
                concat({bytesOf({EVT_CONTACT_EVICTED}), Bytes(oldest.id.pub_key, oldest.id.pub_key + 32)}));
      EXPECT_EQ(a.dataStore().getBlobByKey(oldest.id.pub_key, PUBLIC_KEY_BYTES, got), 0);
      EXPECT_NE(a.contactByKey(b.self_id.pub_key), nullptr);
    } else {
      // The advert is still reported in full although it could not be stored; the notice that the
      // table is full follows it.
      EXPECT_EQ(codes, bytesOf({EVT_ADVERT_NEW, EVT_CONTACTS_FULL}));
      EXPECT_EQ(a.pushes(EVT_CONTACTS_FULL)[0], bytesOf({EVT_CONTACTS_FULL}));
      EXPECT_EQ(a.dataStore().getBlobByKey(oldest.id.pub_key, PUBLIC_KEY_BYTES, got), sizeof(blob));
    }
  }
}

// ---- received frames, raw and control data ----

TEST(CompanionPushes, ReceivedFrameLogSaturatesSignalBytes) {
  struct Case {
    float snr, rssi;
    int8_t snr_byte, rssi_byte;
  };
  // SNR is sent in quarter decibels and RSSI in whole dBm, both cut toward zero and then held to
  // the int8 range. 5.25 gives 21, -0.3 becomes -1.2 and then -1, and 40 would be 160 and is held
  // at 127. NaN has no integer value and is sent as 0.
  const Case cases[] = {
      {5.25f, -80.6f, 21, -80},    {-0.3f, -0.9f, -1, 0},     {31.75f, -128.0f, 127, -128},
      {40.0f, -150.0f, 127, -128}, {-45.0f, 20.0f, -128, 20}, {NAN, NAN, 0, 0},
  };
  PushMesh mesh;
  PushNode& node = mesh.add();
  uint8_t raw[3] = {0xAA, 0xBB, 0xCC};
  for (const Case& c : cases) {
    node.clearFrames();
    node.logRxRaw(c.snr, c.rssi, raw, sizeof(raw));
    ASSERT_EQ(node.pushes(EVT_RX_LOG).size(), 1u);
    EXPECT_EQ(node.pushes(EVT_RX_LOG)[0],
              bytesOf({EVT_RX_LOG, uint8_t(c.snr_byte), uint8_t(c.rssi_byte), 0xAA, 0xBB, 0xCC}))
        << c.snr << " " << c.rssi;
  }
  // -31.9 times 4 is -127.6, which is cut to -127. Rounding to the nearest would give -128.
  EXPECT_EQ(snrToQuarterDb(-31.9f), -127);
  EXPECT_EQ(rssiToInt8(127.5f), 127);
}

TEST(CompanionPushes, PushesThatWouldOutgrowAFrameAreDropped) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  uint8_t raw[MAX_RAW_PACKET_BYTES] = {};
  struct Case {
    const char* what;
    uint8_t code;
    size_t fits;  // the largest input that still makes a 176-byte push
    size_t largest;
    std::function<void(size_t)> feed;
  };
  // The log push puts three bytes before the data (code, SNR, RSSI), so 173 + 3 = 176. Raw and
  // control pushes have a path byte as a fourth, so 172 + 4 = 176.
  const Case cases[] = {
      {"rx log", EVT_RX_LOG, 173, MAX_RAW_PACKET_BYTES, [&](size_t n) { node.logRxRaw(0, 0, raw, int(n)); }},
      {"raw", EVT_RAW_RX, 172, MAX_PAYLOAD_BYTES,
       [&](size_t n) {
         mesh::Packet p = packetWithPayload(PAYLOAD_RAW, n);
         node.onRawDataRecv(&p);
       }},
      {"control", EVT_CONTROL_RX, 172, MAX_PAYLOAD_BYTES,
       [&](size_t n) {
         mesh::Packet p = packetWithPayload(PAYLOAD_CONTROL, n);
         node.onControlDataRecv(&p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.clearFrames();
    // Three inputs go in and one push may come out. An input that is one byte too long is dropped
    // whole, not cut to fit, and the size check below shows that the survivor is the one filling
    // the frame exactly.
    c.feed(c.fits);
    c.feed(c.fits + 1);
    c.feed(c.largest);
    std::vector<Bytes> got = node.pushes(c.code);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), COMPANION_FRAME_MAX);
  }
}

TEST(CompanionPushes, RawAndControlDataCarryTheSignalThePathByteAndThePayload) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  mesh::Packet raw = packetWithPayload(PAYLOAD_RAW, 5);
  // Byte 3 of a control push repeats the packet's path length byte, here 0x40. A raw push has 0xFF
  // in that place although its packet has path length 0.
  mesh::Packet control = packetWithPayload(PAYLOAD_CONTROL, 5, 0x40);
  node.onRawDataRecv(&raw);
  node.onControlDataRecv(&control);
  // The scripted radio reports 0 dB and 0 dBm.
  EXPECT_EQ(node.pushes(EVT_RAW_RX).at(0), bytesOf({EVT_RAW_RX, 0, 0, 0xFF, 0, 1, 2, 3, 4}));
  // Using at(0) makes the test fail with an exception when nothing was pushed, where a plain index
  // would read past the end.
  EXPECT_EQ(node.pushes(EVT_CONTROL_RX).at(0), bytesOf({EVT_CONTROL_RX, 0, 0, 0x40, 0, 1, 2, 3, 4}));
}

// ---- traces ----

TEST(CompanionPushes, ATraceThroughARepeaterComesBackWithItsHopsAndSignal) {
  PushMesh mesh;
  PushNode& a = mesh.add();
  PushNode& b = mesh.add();
  // The trace has to be forwarded by b to get back to a, which needs repeating switched on.
  b.prefs().setRepeatEn(true);
  mesh::Packet* trace = a.createTrace(0x01020304, 0x0A0B0C0D, 0);
  ASSERT_NE(trace, nullptr);
  // With flags 0 a hop is named by one byte, the first of the repeater's key.
  uint8_t hop = b.self_id.pub_key[0];
  a.sendDirect(trace, &hop, 1);
  mesh.run(1000);

  std::vector<Bytes> got = a.pushes(EVT_TRACE);
  // The push has 12 bytes before the hashes: the code, a zero, the number of hash bytes, the flags
  // and two 32-bit values, low byte first, so 0x01020304 appears as 4, 3, 2, 1.
  ASSERT_EQ(got.size(), 1u);
  // One hop hash, the SNR the repeater heard it with and the SNR of the returned packet (0 dB here).
  EXPECT_EQ(got[0], bytesOf({EVT_TRACE, 0, 1, 0, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, hop, 0, 0}));
}

TEST(CompanionPushes, TracePushIsBoundedByTheFrameAndByTheSignalBytesThePacketCarries) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  uint8_t hashes[MAX_PAYLOAD_BYTES] = {}, snrs[MAX_PATH_BYTES] = {};
  struct Case {
    uint8_t flags, hash_bytes, packet_path_len;
    size_t expected_len;  // 0: not pushed
  };
  // The hop count is the number of hash bytes shifted right by the flags: 109 >> 1 is 54, the odd
  // byte adding no hop. One SNR byte per hop and a final one follow the hashes. In the second row
  // the packet has enough SNR bytes for its 55 hops, so the frame limit alone rejects it. The
  // third row shows that exactly as many SNR bytes as hops is enough.
  const Case cases[] = {
      {1, 109, 55, 176},  // 2-byte hashes: 12 + 109 + 54 + 1
      {1, 110, 55, 0},    // 178 bytes
      {2, 8, 2, 23},      // 4-byte hashes: 12 + 8 + 2 + 1
      {0, 5, 3, 0},       // five SNR bytes from a packet that recorded three
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << int(c.flags) << " bytes " << int(c.hash_bytes));
    node.clearFrames();
    mesh::Packet p = packetWithPayload(PAYLOAD_TRACE, 9 + c.hash_bytes, c.packet_path_len);
    node.onTraceRecv(&p, 1, 2, c.flags, snrs, hashes, c.hash_bytes);
    std::vector<Bytes> got = node.pushes(EVT_TRACE);
    ASSERT_EQ(got.size(), c.expected_len ? 1u : 0u);
    if (c.expected_len) {
      EXPECT_EQ(got[0].size(), c.expected_len);
    }
  }
}

// ---- telemetry served to contacts ----

TEST(CompanionTelemetry, PermissionsFollowTheModesAndTheContactFlags) {
  struct Case {
    uint8_t base, loc, env, flags, expected;
  };
  // Bits 0, 1 and 2 of the result stand for base, location and environment. In mode 1 they are the
  // contact's flag bits 1 to 3 moved down by one, so 0x0C gives 0x06. The mixed row takes base
  // from its flag, location from mode 2 and nothing for environment, which makes 0x03.
  const Case cases[] = {
      {0, 0, 0, 0x0E, 0x00},                           // deny: flags grant nothing
      {2, 2, 2, 0x00, 0x07},                           // all: flags do not matter
      {1, 1, 1, 0x02, 0x01},                           // flagged: bit 1 grants base
      {1, 1, 1, 0x0C, 0x06},                           // bits 2 and 3 grant location and environment
      {1, 1, 1, 0x01, 0x00},                           // the favourite bit grants nothing
      {1, 2, 0, 0x0E, 0x03}, {3, 7, 255, 0x0E, 0x00},  // unknown modes grant nothing
  };
  PushMesh mesh;
  PushNode& node = mesh.add();
  for (const Case& c : cases) {
    node.prefs().telemetry_mode_base = c.base;
    node.prefs().telemetry_mode_loc = c.loc;
    node.prefs().telemetry_mode_env = c.env;
    ContactInfo peer = contactWithKey(0x20, "peer");
    peer.flags = c.flags;
    EXPECT_EQ(node.telemetryPermissions(peer), c.expected)
        << int(c.base) << int(c.loc) << int(c.env) << " flags " << int(c.flags);
  }
}

TEST(CompanionTelemetry, ARequestIsAnsweredOnlyWhenBaseTelemetryIsGrantedAndWanted) {
  struct Case {
    uint8_t base_mode, flags, declined;
    bool answered;
  };
  // Byte 1 of a request is a mask of what the asker does not want. Bit 0 declines base telemetry
  // and so the whole answer, even when it is granted, while 0xFE declines everything else and
  // still gets the battery record.
  const Case cases[] = {
      {0, 0x02, 0x00, false}, {1, 0x02, 0x00, true}, {1, 0x0C, 0x00, false}, {2, 0x00, 0x00, true},
      {2, 0x00, 0x01, false}, {2, 0x00, 0xFE, true}, {1, 0x02, 0x01, false},
  };
  PushMesh mesh;
  PushNode& node = mesh.add();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.base_mode) << " flags " << int(c.flags)
                                    << " declined " << int(c.declined));
    node.prefs().telemetry_mode_base = c.base_mode;
    ContactInfo peer = contactWithKey(0x20, "peer");
    peer.flags = c.flags;
    uint8_t request[9] = {REQ_TYPE_TELEMETRY, c.declined};
    uint8_t reply[255];
    // The second argument comes back as the first four reply bytes, low byte first, which lets the
    // asker match the answer. A return value of 0 means that no reply is sent.
    uint8_t n = node.onContactRequest(peer, 0x11223344, request, sizeof(request), reply);
    if (!c.answered) {
      EXPECT_EQ(n, 0);
      continue;
    }
    EXPECT_EQ(Bytes(reply, reply + n), concat({bytesOf({0x44, 0x33, 0x22, 0x11}), BATTERY_RECORD}));
  }

  // Base telemetry is open to everyone here, so the refusal of the status request can only come
  // from its type.
  node.prefs().telemetry_mode_base = 2;
  uint8_t status_request[9] = {REQ_TYPE_STATUS}, one_byte[1] = {REQ_TYPE_TELEMETRY}, reply[255];
  ContactInfo peer = contactWithKey(0x20, "peer");
  EXPECT_EQ(node.onContactRequest(peer, 1, status_request, sizeof(status_request), reply), 0);
  // A request too short to hold the mask declines nothing. The 8 bytes are the four-byte tag and
  // the four-byte battery record.
  EXPECT_EQ(node.onContactRequest(peer, 1, one_byte, sizeof(one_byte), reply), 8);  // nothing declined
}

TEST(CompanionTelemetry, ARequestBetweenTwoNodesBringsTheBatteryRecord) {
  for (uint8_t mode : {TELEM_MODE_DENY, TELEM_MODE_ALL}) {
    SCOPED_TRACE(int(mode));
    PushMesh mesh;
    PushNode& a = mesh.add();
    PushNode& b = mesh.add();
    mesh.introduce(a, b);
    b.prefs().telemetry_mode_base = mode;

    uint32_t tag = 0, timeout = 0;
    ASSERT_NE(a.sendRequest(*a.contactByKey(b.self_id.pub_key), REQ_TYPE_TELEMETRY, tag, timeout), 0);
    // sendRequest hands the tag back and the test records it as pending itself; without that the
    // response would match nothing and not be pushed.
    a.pending_telemetry = tag;
    mesh.run(3000);

    std::vector<Bytes> got = a.pushes(EVT_TELEMETRY);
    if (mode == TELEM_MODE_DENY) {
      EXPECT_TRUE(got.empty());
      // Silence from the other node leaves the request pending, as no response arrived to clear
      // it.
      EXPECT_EQ(a.pending_telemetry, tag);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ContactInfo b_at_a = *a.contactByKey(b.self_id.pub_key);
    Bytes head = concat({bytesOf({EVT_TELEMETRY, 0}), keyPrefix(b_at_a), BATTERY_RECORD});
    // Only the head is compared, because the push may be longer than the battery record.
    ASSERT_GE(got[0].size(), head.size());
    EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + long(head.size())), head);
    EXPECT_EQ(a.pending_telemetry, 0u);
  }
}

// ---- responses to this node's requests ----

TEST(CompanionResponses, LoginResponsesInTheirThreeFormsAndCutShort) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ContactInfo server = contactWithKey(0x30, "server");
  ASSERT_TRUE(node.addContact(server));
  const ContactInfo& s = *node.contactByKey(server.id.pub_key);
  Bytes prefix = keyPrefix(s);
  struct Case {
    const char* what;
    Bytes response;
    Bytes push;
    uint32_t keep_alive_ms;  // 0: no connection opened
  };
  // A text reply has "OK" after its tag and gives the short push. Otherwise byte 4 is the result,
  // with 0 for accepted, and byte 5 the keep-alive in units of 16 seconds: 3 gives 48000 ms. Byte
  // 6 becomes the second byte of the push, and after the key prefix come the tag, byte 7 and byte
  // 12. The eight-byte reply has no byte 12, so its push ends in 0.
  const Case cases[] = {
      {"accepted as text", bytesOf({1, 2, 3, 4, 'O', 'K', 0, 0}),
       concat({bytesOf({EVT_LOGIN_OK, 0}), prefix}), 0},
      {"accepted with a keep-alive", bytesOf({1, 2, 3, 4, 0, 3, 0x66, 0x77, 8, 9, 10, 11, 0x12, 0, 0, 0}),
       concat({bytesOf({EVT_LOGIN_OK, 0x66}), prefix, bytesOf({1, 2, 3, 4, 0x77, 0x12})}), 48000},
      {"accepted without a keep-alive", bytesOf({1, 2, 3, 4, 0, 0, 5, 6}),
       concat({bytesOf({EVT_LOGIN_OK, 5}), prefix, bytesOf({1, 2, 3, 4, 6, 0})}), 0},
      {"refused", bytesOf({1, 2, 3, 4, 1, 0, 0, 0}), concat({bytesOf({EVT_LOGIN_FAILED, 0}), prefix}), 0},
      // Bytes the response does not carry read as zero.
      {"one byte", bytesOf({0x5A}),
       concat({bytesOf({EVT_LOGIN_OK, 0}), prefix, bytesOf({0x5A, 0, 0, 0, 0, 0})}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    node.clearFrames();
    // The keep-alive case opens a connection, which would otherwise still be there for the cases
    // after it.
    node.stopConnection(s.id.pub_key);
    node.pending_login = getLE32(s.id.pub_key);
    node.onContactResponse(s, c.response.data(), uint8_t(c.response.size()));
    ASSERT_EQ(node.application().from_node.size(), 1u);
    EXPECT_EQ(node.application().from_node[0], c.push);
    // Any of these replies uses up the pending login, a refusal included, so a repeat would not be
    // reported again.
    EXPECT_EQ(node.pending_login, 0u);
    EXPECT_EQ(node.hasConnectionTo(s.id.pub_key), c.keep_alive_ms != 0);
    for (const ConnectionInfo& ci : node.connections) {
      if (ci.inUse()) {
        EXPECT_EQ(ci.keep_alive_millis, c.keep_alive_ms);
      }
    }
  }
}

TEST(CompanionResponses, StatusIsMatchedBySenderAndLongerThanItsTag) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ContactInfo asked = contactWithKey(0x30, "asked"), other = contactWithKey(0x50, "other");
  ASSERT_TRUE(node.addContact(asked));
  ASSERT_TRUE(node.addContact(other));
  const ContactInfo& a = *node.contactByKey(asked.id.pub_key);
  const ContactInfo& o = *node.contactByKey(other.id.pub_key);
  node.pending_status = getLE32(a.id.pub_key);
  // The tag 9, 9, 9, 9 is unrelated to the pending value, which shows that a status response is
  // matched by its sender alone.
  uint8_t response[10] = {9, 9, 9, 9, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

  node.onContactResponse(o, response, sizeof(response));  // someone else
  node.onContactResponse(a, response, 4);                 // only a tag
  EXPECT_TRUE(node.application().from_node.empty());
  // Responses that do not fit leave the request open for the right one.
  EXPECT_EQ(node.pending_status, getLE32(a.id.pub_key));

  node.onContactResponse(a, response, sizeof(response));
  EXPECT_EQ(node.pushes(EVT_STATUS).at(0),
            concat({bytesOf({EVT_STATUS, 0}), keyPrefix(a), bytesOf({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5})}));
  EXPECT_EQ(node.pending_status, 0u);
}

TEST(CompanionResponses, TelemetryAndBinaryAreMatchedByANonZeroTag) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ContactInfo peer = contactWithKey(0x30, "peer");
  ASSERT_TRUE(node.addContact(peer));
  const ContactInfo& p = *node.contactByKey(peer.id.pub_key);
  uint8_t zero_tag[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  uint8_t tagged[8] = {0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4};

  // Nothing pending: a response tagged 0 matches nothing.
  node.onContactResponse(p, zero_tag, sizeof(zero_tag));
  EXPECT_TRUE(node.application().from_node.empty());

  node.pending_telemetry = getLE32(tagged);
  node.onContactResponse(p, zero_tag, sizeof(zero_tag));
  // A tag that differs from the pending one is ignored, and the pending tag stays for the response
  // that follows.
  EXPECT_TRUE(node.application().from_node.empty());
  node.onContactResponse(p, tagged, sizeof(tagged));
  EXPECT_EQ(node.pushes(EVT_TELEMETRY).at(0),
            concat({bytesOf({EVT_TELEMETRY, 0}), keyPrefix(p), {1, 2, 3, 4}}));
  EXPECT_EQ(node.pending_telemetry, 0u);

  // The same bytes as before now count as a binary response, since the pending field alone decides
  // the kind. The binary push keeps the four tag bytes, while the telemetry push replaced them
  // with the key prefix.
  node.pending_req = getLE32(tagged);
  node.onContactResponse(p, tagged, sizeof(tagged));
  EXPECT_EQ(node.pushes(EVT_BINARY).at(0), bytesOf({EVT_BINARY, 0, 0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4}));
  EXPECT_EQ(node.pending_req, 0u);
  node.onContactResponse(p, tagged, sizeof(tagged));  // answered once only
  EXPECT_EQ(node.pushes(EVT_BINARY).size(), 1u);
}

TEST(CompanionResponses, AResponseTooLongForAFrameIsNotPushed) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ContactInfo peer = contactWithKey(0x30, "peer");
  ASSERT_TRUE(node.addContact(peer));
  const ContactInfo& p = *node.contactByKey(peer.id.pub_key);
  uint8_t response[255] = {0x10, 0x20, 0x30, 0x40};
  // The push adds two bytes before the response, so 2 + 4 + 170 = 176 just fits and 171 data bytes
  // make 177.
  for (uint8_t len : {uint8_t(4 + 170), uint8_t(4 + 171), uint8_t(255)}) {
    // Set again for each length, so that a missing push is due to the length and not to a tag
    // already used up.
    node.pending_req = getLE32(response);
    node.onContactResponse(p, response, len);
  }
  std::vector<Bytes> got = node.pushes(EVT_BINARY);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), COMPANION_FRAME_MAX);
}

// ---- path returns ----

TEST(CompanionPathProbe, AReturnCarryingTheDiscoveryTagReportsBothPathsAndKeepsTheStoredOne) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ContactInfo peer = contactWithKey(0x30, "peer");
  // A stored path unlike either probed one makes any overwrite visible in the checks below.
  peer.out_path_len = 1;
  peer.out_path[0] = 0x77;
  ASSERT_TRUE(node.addContact(peer));
  ContactInfo& p = *node.contactByKey(peer.id.pub_key);
  // The length byte 0x42 passed below stands for two hops of two bytes each, so all four bytes of
  // this path belong in the push. A plain 3 means three one-byte hops.
  uint8_t out_path[4] = {0xA1, 0xA2, 0xB1, 0xB2}, in_path[3] = {0xC1, 0xC2, 0xC3};
  uint8_t extra[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1};
  node.pending_discovery = getLE32(extra);

  // False marks the return as taken by the probe; an ordinary return gives true and teaches the
  // path. The push lists the outward path first and then the inward one, each after its own length
  // byte.
  EXPECT_FALSE(node.onContactPathRecv(p, in_path, 3, out_path, 0x42, PAYLOAD_RESPONSE, extra, sizeof(extra)));
  EXPECT_EQ(node.pushes(EVT_PATH_PROBE_RESULT).at(0),
            concat({bytesOf({EVT_PATH_PROBE_RESULT, 0}), keyPrefix(p),
                    bytesOf({0x42, 0xA1, 0xA2, 0xB1, 0xB2, 3, 0xC1, 0xC2, 0xC3})}));
  EXPECT_EQ(node.pending_discovery, 0u);
  EXPECT_EQ(p.out_path_len, 1);
  EXPECT_EQ(p.out_path[0], 0x77);
  EXPECT_TRUE(node.pushes(EVT_PATH_CHANGED).empty());
  // Nothing in the contact changed, so no write of the contacts is scheduled.
  EXPECT_EQ(node.dirty_contacts_expiry, 0u);
}

TEST(CompanionPathProbe, OtherReturnsTeachThePath) {
  struct Case {
    const char* what;
    uint32_t pending;
    uint8_t extra_type, extra_len;
  };
  uint8_t extra[16] = {0, 0, 0, 0, 1, 2};  // tag 0
  // Each row fails one condition for being a probe answer. A pending value of 0 means no probe, so
  // it must not match a tag of 0; the others have the wrong tag, no data after the tag, or a type
  // that is not a response.
  const Case cases[] = {
      {"nothing pending, tag 0", 0, PAYLOAD_RESPONSE, 16},
      {"another tag pending", 0x1234, PAYLOAD_RESPONSE, 16},
      {"tag only", 0, PAYLOAD_RESPONSE, 4},
      {"an acknowledgement", 0, PAYLOAD_ACK, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PushMesh mesh;
    PushNode& node = mesh.add();
    ASSERT_TRUE(node.addContact(contactWithKey(0x30, "peer")));
    ContactInfo& p = *node.contactNamed("peer");
    node.pending_discovery = c.pending;
    uint8_t out_path[2] = {0xA1, 0xA2}, in_path[1] = {0xC1};

    EXPECT_TRUE(node.onContactPathRecv(p, in_path, 1, out_path, 2, c.extra_type, extra, c.extra_len));
    EXPECT_EQ(p.out_path_len, 2);
    EXPECT_EQ(p.out_path[1], 0xA2);
    EXPECT_EQ(node.pushes(EVT_PATH_CHANGED).at(0),
              concat({bytesOf({EVT_PATH_CHANGED}), Bytes(p.id.pub_key, p.id.pub_key + 32)}));
    EXPECT_NE(node.dirty_contacts_expiry, 0u);
    EXPECT_TRUE(node.pushes(EVT_PATH_PROBE_RESULT).empty());
    // An unrelated return must not cancel a probe still waiting for its own answer.
    EXPECT_EQ(node.pending_discovery, c.pending);
  }
}

TEST(CompanionPathProbe, AnAnswerWithAnInvalidPathIsTakenButNotReported) {
  PushMesh mesh;
  PushNode& node = mesh.add();
  ASSERT_TRUE(node.addContact(contactWithKey(0x30, "peer")));
  ContactInfo& p = *node.contactNamed("peer");
  uint8_t extra[8] = {5, 6, 7, 8, 9}, path[64] = {};
  node.pending_discovery = getLE32(extra);
  // The tag matches but the inward length byte 0xC1 is not valid. The probe is finished without a
  // push, and the outward path, though valid, is not stored either.
  EXPECT_FALSE(node.onContactPathRecv(p, path, 0xC1, path, 1, PAYLOAD_RESPONSE, extra, sizeof(extra)));
  EXPECT_TRUE(node.application().from_node.empty());
  EXPECT_EQ(node.pending_discovery, 0u);
  EXPECT_EQ(p.out_path_len, OUT_PATH_UNKNOWN);
}

TEST(CompanionPathProbe, AProbeBetweenTwoNodesLeavesTheKnownPathAlone) {
  PushMesh mesh;
  PushNode& a = mesh.add();
  PushNode& b = mesh.add();
  mesh.introduce(a, b);
  b.prefs().telemetry_mode_base = TELEM_MODE_ALL;  // a probe is answered only where base telemetry is
  ContactInfo& b_at_a = *a.contactByKey(b.self_id.pub_key);
  b_at_a.out_path_len = 0;  // direct, no hops

  // The probe goes out by flood, so that the answer brings back the path it took.
  uint8_t probe[9] = {REQ_TYPE_TELEMETRY, 0xFE, 0, 0, 0, 1, 2, 3, 4};
  uint32_t tag = 0, timeout = 0;
  // An unknown path makes the request go out by flood, for which sendRequest is expected to return
  // 1. The direct path is put back before the mesh runs, so the last checks can tell whether the
  // answer changed it.
  b_at_a.out_path_len = OUT_PATH_UNKNOWN;
  ASSERT_EQ(a.sendRequest(b_at_a, probe, sizeof(probe), tag, timeout), 1);
  b_at_a.out_path_len = 0;
  a.pending_discovery = tag;
  mesh.run(3000);

  std::vector<Bytes> got = a.pushes(EVT_PATH_PROBE_RESULT);
  ASSERT_EQ(got.size(), 1u);
  // The two nodes hear each other directly, so both paths are empty and the push ends in two zero
  // lengths.
  EXPECT_EQ(got[0], concat({bytesOf({EVT_PATH_PROBE_RESULT, 0}), keyPrefix(b_at_a), bytesOf({0, 0})}));
  EXPECT_EQ(a.contactByKey(b.self_id.pub_key)->out_path_len, 0);
  EXPECT_TRUE(a.pushes(EVT_PATH_CHANGED).empty());
}

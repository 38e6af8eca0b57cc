// Requests to other nodes, paths, traces, raw and control sends, packet inject, signing and
// statistics of the companion node, on the scripted air.
#include <gtest/gtest.h>

#include <memory>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

/// A companion node whose radio counters the test sets, with the hooks the tests call directly.
class RequestsNode : public TestNode {
 public:
  using TestNode::TestNode;

  RecordingRadioControl::Counters& radio_counters = radioControl().counters;

  using MyMesh::onContactResponse;
  using MyMesh::recordHeardPath;
};

/// Two companion nodes that hear each other and know each other as chat contacts.
class RequestsTest : public ::testing::Test {
 protected:
  // Both nodes start before the contacts are exchanged, because each contact copies the other
  // node's `self_id` and a node finds its identity at start.
  void SetUp() override {
    a = std::make_unique<RequestsNode>(air, 1, dir_a.path());
    b = std::make_unique<RequestsNode>(air, 2, dir_b.path());
    a->start();
    b->start();
    a->addContact(contactFor(*b, "bob"));
    b->addContact(contactFor(*a, "alice"));
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }

  static ContactInfo contactFor(const MyMesh& node, const char* name) {
    ContactInfo c;
    c.id = node.self_id;
    StrHelper::strncpy(c.name, name, sizeof(c.name));
    c.type = ADV_TYPE_CHAT;
    // Without a known path a request to this contact floods, which is why the login test expects
    // mode 1 in the reply.
    c.out_path_len = OUT_PATH_UNKNOWN;
    return c;
  }

  /// Runs both nodes for ms of scripted time.
  void run(uint64_t ms) {
    // The clock moves in steps of 5 and both nodes get one pass per step, so `run(2000)` gives
    // each node 400 passes. Nothing leaves a node between commands unless a test calls this.
    for (uint64_t t = 0; t < ms; t += 5) {
      air.clock.now += 5;
      a->loop();
      b->loop();
    }
  }

  /// A frame: the code, then optionally a key, then the rest.
  static Bytes frame(uint8_t code, const uint8_t* key = nullptr, const Bytes& rest = {}) {
    Bytes f = {code};
    if (key != nullptr) append(f, key, PUBLIC_KEY_BYTES);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  }
  Bytes keyFrame(uint8_t code, const Bytes& rest = {}) { return frame(code, b->self_id.pub_key, rest); }

  struct Markers {
    uint32_t login, status, telemetry, discovery, req;
    // Compares the whole set, so a test that expects one marker also proves that the other four
    // are zero.
    bool operator==(const Markers& o) const {
      return login == o.login && status == o.status && telemetry == o.telemetry && discovery == o.discovery &&
             req == o.req;
    }
  };
  static Markers markersOf(const RequestsNode& n) {
    // The values follow the declaration order of `Markers`. The fields share one type, so a
    // swapped pair would still compile and put a value under the wrong name.
    return {n.pending_login, n.pending_status, n.pending_telemetry, n.pending_discovery, n.pending_req};
  }

  /// Takes every free packet of the node's pool, so that nothing can be sent; gives them back at the end.
  struct PoolDrain {
    StaticPoolPacketManager& pool;
    // Packets owned by this object until its destructor frees them. The node must outlive it,
    // which holds for a local variable in a test because `TearDown` runs later.
    std::vector<mesh::Packet*> held;
    explicit PoolDrain(RequestsNode& n) : pool(n.packetPool()) {
      while (mesh::Packet* p = pool.allocNew()) held.push_back(p);
    }
    ~PoolDrain() {
      for (mesh::Packet* p : held) pool.free(p);
    }
  };

  /// Frames the node sent on the air since `from` (an index into the air log).
  std::vector<Bytes> airFramesOf(int id, size_t from = 0) const {
    std::vector<Bytes> out;
    // Tests take `air.log.size()` before a command and pass it as `from`, which skips earlier
    // traffic. Node `a` has id 1 and `b` has id 2.
    for (size_t i = from; i < air.log.size(); i++)
      if (air.log[i].from == id) out.push_back(air.log[i].frame);
    return out;
  }

  /// CMD_TELEMETRY_ASK in its remote form: three bytes that are not read, then the key.
  static Bytes telemetryAsk(const uint8_t* key) {
    // The filler is not zero, so code that started to read these bytes would be more likely to
    // show it. Four bytes without a key are the other form, which asks for the node's own
    // telemetry.
    Bytes f = {CMD_TELEMETRY_ASK, 0xEE, 0xEE, 0xEE};
    append(f, key, PUBLIC_KEY_BYTES);
    return f;
  }
  static Bytes pathProbe(uint8_t sub_code, const uint8_t* key) {
    Bytes f = {CMD_PATH_PROBE, sub_code};
    append(f, key, PUBLIC_KEY_BYTES);
    return f;
  }
  static Bytes err(uint8_t code) { return bytesOf({RSP_ERROR, code}); }

  // Members are destroyed in reverse order, so the nodes, declared last, go before the air and the
  // directories they were built on. Keep them last.
  Air air;
  testsupport::TempDir dir_a, dir_b;
  std::unique_ptr<RequestsNode> a, b;
};

// Checks the ten-byte reply to a queued send: code, mode (1 flood, 0 direct), tag at byte 2 and an
// estimate at byte 6 that grows with airtime and hops, both little-endian. A failed size check
// leaves this helper before the bytes are read, but the calling test goes on.
void expectQueued(const Bytes& reply, uint8_t mode, uint32_t tag) {
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[0], RSP_QUEUED);
  EXPECT_EQ(reply[1], mode);
  EXPECT_EQ(getLE32(&reply[2]), tag);
  EXPECT_GT(getLE32(&reply[6]), 0u);
}

}  // namespace

// ---- requests and their markers ----

TEST_F(RequestsTest, EachRequestClearsTheOtherMarkersAndSetsItsOwn) {
  // Login and status are marked with the first four bytes of the contact's key. The other requests
  // are marked with the tag returned in their reply.
  uint32_t bob_prefix = getLE32(b->self_id.pub_key);

  Bytes login = a->command(keyFrame(CMD_LOGIN_SEND, bytesOf({'p', 'w'})));
  expectQueued(login, 1, bob_prefix);
  EXPECT_TRUE(markersOf(*a) == (Markers{bob_prefix, 0, 0, 0, 0}));

  Bytes status = a->command(keyFrame(CMD_STATUS_ASK));
  ASSERT_EQ(status.size(), 10u);
  EXPECT_EQ(status[1], 1);
  EXPECT_NE(getLE32(&status[2]), 0u);  // the request tag
  // Unlike the later requests, the marker here is not the tag from the reply: the reply carries a
  // tag of its own while the marker holds the key prefix.
  EXPECT_TRUE(markersOf(*a) == (Markers{0, bob_prefix, 0, 0, 0}));

  Bytes telemetry = a->command(telemetryAsk(b->self_id.pub_key));
  ASSERT_EQ(telemetry.size(), 10u);
  EXPECT_TRUE(markersOf(*a) == (Markers{0, 0, getLE32(&telemetry[2]), 0, 0}));

  Bytes binary = a->command(keyFrame(CMD_BINARY_ASK, bytesOf({0x42, 1, 2})));
  ASSERT_EQ(binary.size(), 10u);
  EXPECT_TRUE(markersOf(*a) == (Markers{0, 0, 0, 0, getLE32(&binary[2])}));

  Bytes probe = a->command(pathProbe(0, b->self_id.pub_key));
  ASSERT_EQ(probe.size(), 10u);
  EXPECT_TRUE(markersOf(*a) == (Markers{0, 0, 0, getLE32(&probe[2]), 0}));

  Bytes anon = a->command(keyFrame(CMD_ANON_ASK, bytesOf({7})));
  ASSERT_EQ(anon.size(), 10u);
  // Anonymous and binary requests share `pending_req`. The probe in between has cleared it, so the
  // value seen here can only come from this request.
  EXPECT_TRUE(markersOf(*a) == (Markers{0, 0, 0, 0, getLE32(&anon[2])}));
}

TEST_F(RequestsTest, AFailedRequestLeavesTheMarkersAndTheContactAsTheyWere) {
  // A request that succeeds first leaves a marker that is not zero. Otherwise a failed request
  // that wrongly cleared the markers would go unnoticed.
  Bytes status = a->command(keyFrame(CMD_STATUS_ASK));
  ASSERT_EQ(status[0], RSP_QUEUED);
  const Markers before = markersOf(*a);
  ContactInfo* bob = a->contactByKey(b->self_id.pub_key);
  // Gives bob a stored one-hop path. A probe has to flood despite it, so this is the value that
  // must be back in place after a probe fails.
  bob->out_path_len = 0x01;
  bob->out_path[0] = 0x5A;

  uint8_t stranger[PUBLIC_KEY_BYTES];
  memset(stranger, 0x77, sizeof(stranger));
  struct Case {
    const char* what;
    Bytes frame;
    Bytes reply;
  };
  // The first five rows use a key that belongs to no contact. The last two use bob's key, so their
  // refusal comes from the sub-code and from the length.
  std::vector<Case> unknown = {
      {"login", frame(CMD_LOGIN_SEND, stranger), err(ERR_NOT_FOUND)},
      {"status", frame(CMD_STATUS_ASK, stranger), err(ERR_NOT_FOUND)},
      {"telemetry", telemetryAsk(stranger), err(ERR_NOT_FOUND)},
      {"binary", frame(CMD_BINARY_ASK, stranger, bytesOf({1})), err(ERR_NOT_FOUND)},
      {"probe", pathProbe(0, stranger), err(ERR_NOT_FOUND)},
      {"probe sub-code", pathProbe(1, b->self_id.pub_key), err(ERR_UNSUPPORTED)},
      // Longer than an anonymous request carries: refused before anything is sent.
      {"anon too long", keyFrame(CMD_ANON_ASK, Bytes(133, 0x11)), err(ERR_NO_RESOURCE)},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a->command(c.frame), c.reply);
    EXPECT_TRUE(markersOf(*a) == before);
  }

  // From here to the end of the test no packet can be allocated. The rows below name a known
  // contact in a valid form, so the empty pool is the one reason left for them to fail.
  PoolDrain drain(*a);
  std::vector<Case> unsendable = {
      {"login", keyFrame(CMD_LOGIN_SEND), err(ERR_NO_RESOURCE)},
      {"status", keyFrame(CMD_STATUS_ASK), err(ERR_NO_RESOURCE)},
      {"telemetry", telemetryAsk(b->self_id.pub_key), err(ERR_NO_RESOURCE)},
      {"binary", keyFrame(CMD_BINARY_ASK, bytesOf({1})), err(ERR_NO_RESOURCE)},
      {"probe", pathProbe(0, b->self_id.pub_key), err(ERR_NO_RESOURCE)},
      {"anon", keyFrame(CMD_ANON_ASK, bytesOf({1})), err(ERR_NO_RESOURCE)},
  };
  for (const Case& c : unsendable) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a->command(c.frame), c.reply);
    EXPECT_TRUE(markersOf(*a) == before);
    EXPECT_EQ(bob->out_path_len, 0x01) << "the probe puts the path back even when it fails";
  }
}

// The telemetry request clears the status marker, so a status answer from the right node no longer
// matches anything and must not reach the application.
TEST_F(RequestsTest, AStatusAnswerAfterATelemetryRequestIsIgnored) {
  b->prefs().telemetry_mode_base = 2;  // base telemetry for everybody
  ASSERT_EQ(a->command(keyFrame(CMD_STATUS_ASK))[0], RSP_QUEUED);
  Bytes telemetry = a->command(telemetryAsk(b->self_id.pub_key));
  ASSERT_EQ(telemetry[0], RSP_QUEUED);

  // The status answer comes late, from the node that was asked.
  uint8_t late_status[12] = {1, 2, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9};
  // Calls the hook directly instead of going over the air, so the answer is certain to come after
  // the telemetry request.
  a->onContactResponse(*a->contactByKey(b->self_id.pub_key), late_status, sizeof(late_status));
  EXPECT_TRUE(a->application().withCode(EVT_STATUS).empty());
  EXPECT_EQ(a->pending_telemetry, getLE32(&telemetry[2]));

  // The telemetry answer is still awaited and arrives from the mesh.
  run(10000);
  auto answers = a->application().withCode(EVT_TELEMETRY);
  ASSERT_EQ(answers.size(), 1u);
  // Bytes 2 to 7 of the event hold the first six bytes of the answering node's key, the same
  // layout as the node's own telemetry below.
  EXPECT_EQ(Bytes(answers[0].begin() + 2, answers[0].begin() + 8),
            Bytes(b->self_id.pub_key, b->self_id.pub_key + 6));
  EXPECT_EQ(a->pending_telemetry, 0u);
}

TEST_F(RequestsTest, TelemetryOfTheNodeItselfIsAnsweredAtOnce) {
  Bytes own = a->command(bytesOf({CMD_TELEMETRY_ASK, 0, 0, 0}));
  Bytes expected = {EVT_TELEMETRY, 0};
  append(expected, a->self_id.pub_key, 6);
  // The voltage is sent high byte first in hundredths of a volt: 0x01A4 is 420, so 4.20 V.
  append(expected, Bytes({1, CayenneLPP::LPP_VOLTAGE, 0x01, 0xA4}).data(), 4);  // 4.20 V on channel 1
  EXPECT_EQ(own, expected);
  EXPECT_TRUE(markersOf(*a) == (Markers{0, 0, 0, 0, 0}));

  // Neither length is the bare four-byte form or the form with a whole key behind it, so the
  // command is refused rather than read as one of them.
  for (size_t len : {size_t(5), size_t(35)}) {
    SCOPED_TRACE(len);
    Bytes f(len, 0);
    f[0] = CMD_TELEMETRY_ASK;
    EXPECT_EQ(a->command(f), err(ERR_UNSUPPORTED));
  }
}

TEST_F(RequestsTest, AnonymousRequestToAStrangerUsesATransientContact) {
  uint8_t stranger_key[PUBLIC_KEY_BYTES];
  // The key is copied first because it is needed after the contact is gone. `bob` must not be used
  // once `removeContact` has run.
  memcpy(stranger_key, b->self_id.pub_key, sizeof(stranger_key));
  ContactInfo* bob = a->contactByKey(stranger_key);
  ASSERT_TRUE(a->removeContact(*bob));
  // Counted after the removal, so the later comparison shows that the transient contact did not
  // take the freed place in the count.
  int contacts = a->getNumContacts();

  Bytes reply = a->command(frame(CMD_ANON_ASK, stranger_key, bytesOf({1, 2, 3})));
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0) << "zero hops along a direct path: the stranger must be in range";
  ContactInfo* transient = a->contactByKey(stranger_key);
  ASSERT_NE(transient, nullptr);
  EXPECT_EQ(transient->type, ADV_TYPE_NONE);
  EXPECT_EQ(transient->out_path_len, 0);
  EXPECT_EQ(a->getNumContacts(), contacts) << "not one of the regular contacts";
  EXPECT_EQ(a->pending_req, getLE32(&reply[2]));

  // A failed request to another stranger leaves no contact behind.
  uint8_t other[PUBLIC_KEY_BYTES];
  // The request is too long to send, so the contact made for it must be taken back, while the
  // transient contact of the earlier request stays.
  memset(other, 0x33, sizeof(other));
  EXPECT_EQ(a->command(frame(CMD_ANON_ASK, other, Bytes(133, 0))), err(ERR_NO_RESOURCE));
  EXPECT_EQ(a->contactByKey(other), nullptr);
  EXPECT_NE(a->contactByKey(stranger_key), nullptr);
}

TEST_F(RequestsTest, PathProbeFloodsAndKeepsTheStoredPath) {
  ContactInfo* bob = a->contactByKey(b->self_id.pub_key);
  // Two hops of one-byte hashes. With such a path an ordinary request could go direct, so a flood
  // here shows that the probe set the path aside.
  bob->out_path_len = 0x02;
  bob->out_path[0] = 0x10;
  bob->out_path[1] = 0x20;
  size_t sent_before = air.log.size();

  Bytes first = a->command(pathProbe(0, b->self_id.pub_key));
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first[1], 1) << "a probe always floods";
  EXPECT_EQ(bob->out_path_len, 0x02);
  EXPECT_EQ(a->pending_discovery, getLE32(&first[2]));
  Bytes second = a->command(pathProbe(0, b->self_id.pub_key));
  EXPECT_NE(getLE32(&second[2]), getLE32(&first[2]));

  // Both probes were queued without a pass in between, so they go out during this run. Other
  // frames may follow, hence the check for at least two.
  run(3000);
  std::vector<Bytes> sent = airFramesOf(1, sent_before);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent[0], sent[1]) << "probes differ by their random bytes";
  EXPECT_EQ(sent[0][0], (PAYLOAD_REQUEST << 2) | ROUTE_FLOOD);
}

// ---- keep-alive connections ----

TEST_F(RequestsTest, ConnectionCheckAndEnd) {
  EXPECT_EQ(a->command(keyFrame(CMD_CONNECTION_CHECK)), err(ERR_NOT_FOUND));
  // Ending succeeds whether or not a connection was open, so its reply proves nothing. Only the
  // check at the end of the test shows that the connection was really closed.
  EXPECT_EQ(a->command(keyFrame(CMD_CONNECTION_END)), bytesOf({RSP_OK})) << "nothing open is fine";
  ASSERT_TRUE(a->startConnection(*a->contactByKey(b->self_id.pub_key), 48));
  EXPECT_EQ(a->command(keyFrame(CMD_CONNECTION_CHECK)), bytesOf({RSP_OK}));
  EXPECT_EQ(a->command(keyFrame(CMD_CONNECTION_END)), bytesOf({RSP_OK}));
  EXPECT_EQ(a->command(keyFrame(CMD_CONNECTION_CHECK)), err(ERR_NOT_FOUND));
}

// ---- heard paths ----

TEST_F(RequestsTest, HeardPathIsLookedUpByKey) {
  Bytes get = bytesOf({CMD_HEARD_PATH_GET, 0x99});
  append(get, b->self_id.pub_key, PUBLIC_KEY_BYTES);
  EXPECT_EQ(a->command(get), err(ERR_NOT_FOUND));

  // The time is set before the path is recorded because the reply starts with the moment the path
  // was heard.
  a->clock().time = 1700001234;
  const uint8_t path[] = {0xA1, 0xA2, 0xB1, 0xB2};
  // In a path length byte the top two bits give the hash size less one and the low six bits the
  // hops: 0x42 is size 2 and 2 hops, so 4 path bytes are read.
  a->recordHeardPath(*a->contactByKey(b->self_id.pub_key), 0x42, path);  // two hops of 2-byte hashes
  Bytes expected = {RSP_HEARD_PATH};
  appendLE32(expected, 1700001234);
  expected.push_back(0x42);
  append(expected, path, sizeof(path));
  EXPECT_EQ(a->command(get), expected);
}

// ---- traces ----

TEST_F(RequestsTest, TraceSizesAreCheckedAgainstTheHashSize) {
  // Builds the code, two little-endian numbers (the first is the tag), the flags and the path. The
  // flags select the hash size as a power of two: 0 is 1 byte, 1 is 2 bytes and 3 is 8 bytes.
  auto trace = [](uint8_t flags, size_t path_bytes) {
    Bytes f = {CMD_TRACE_SEND};
    appendLE32(f, 0x01020304);
    appendLE32(f, 0xA0B0C0D0);
    f.push_back(flags);
    for (size_t i = 0; i < path_bytes; i++) f.push_back(uint8_t(0x40 + i));
    return f;
  };
  EXPECT_EQ(a->command(trace(1, 3)), err(ERR_BAD_ARGUMENT)) << "3 bytes are not whole 2-byte hashes";
  EXPECT_EQ(a->command(trace(0, 65)), err(ERR_BAD_ARGUMENT)) << "more than 64 hops";

  Bytes two_hops = a->command(trace(1, 4));
  ASSERT_EQ(two_hops.size(), 10u);
  EXPECT_EQ(two_hops[1], 0);
  EXPECT_EQ(getLE32(&two_hops[2]), 0x01020304u);
  // The frame on the air has 9 bytes of tag, second number and flags, then 4 path bytes, then 2
  // bytes of packet header and path length.
  uint32_t airtime = FakeRadio::airtimeFor(9 + 4 + 2);
  // The estimate is a fixed 500 plus one share per hop and one more: two hops of 2-byte hashes
  // give the factor 3, and 64 hops below give 65.
  EXPECT_EQ(getLE32(&two_hops[6]), uint32_t(500 + (6 * airtime + 250) * 3));

  Bytes sixty_four = a->command(trace(0, 64));
  ASSERT_EQ(sixty_four.size(), 10u);
  EXPECT_EQ(getLE32(&sixty_four[6]), uint32_t(500 + (6 * FakeRadio::airtimeFor(9 + 64 + 2) + 250) * 65))
      << "64 hops are counted as 64, not as an empty path";

  // Twenty 8-byte hashes: the whole trace still fits the payload.
  size_t sent_before = air.log.size();
  ASSERT_EQ(a->command(trace(3, 160))[0], RSP_QUEUED);
  run(5000);
  std::vector<Bytes> sent = airFramesOf(1, sent_before);
  // Three frames, because the two accepted traces above were still queued when `sent_before` was
  // taken. The large one was queued last and is expected last.
  ASSERT_EQ(sent.size(), 3u);
  const Bytes& big = sent[2];
  ASSERT_EQ(big.size(), 2u + 9 + 160);
  EXPECT_EQ(big[0], (PAYLOAD_TRACE << 2) | ROUTE_DIRECT);
  EXPECT_EQ(big[1], 0) << "no SNR recorded yet";
  EXPECT_EQ(big[2 + 8], 3) << "flags";
  EXPECT_EQ(big.back(), uint8_t(0x40 + 159));
}

// ---- raw, control and whole packets ----

TEST_F(RequestsTest, RawSendNeedsOneByteHashesAndFourPayloadBytes) {
  // `path_len` and the number of path bytes are given separately, so a test can send a length byte
  // that does not match what follows.
  auto raw = [](uint8_t path_len, size_t path_bytes, size_t payload_bytes) {
    Bytes f = {CMD_RAW_SEND, path_len};
    for (size_t i = 0; i < path_bytes; i++) f.push_back(uint8_t(0x10 + i));
    for (size_t i = 0; i < payload_bytes; i++) f.push_back(uint8_t(0xC0 + i));
    return f;
  };
  EXPECT_EQ(a->command(raw(3, 3, 3)), err(ERR_UNSUPPORTED));
  // Each value has at least one of the top two bits set, so none describes one-byte hashes. For
  // instance 64 is 0x40, which is size 2 with zero hops.
  for (uint8_t p : {uint8_t(64), uint8_t(0x42), uint8_t(127), uint8_t(0x80), uint8_t(0xFF)}) {
    SCOPED_TRACE(int(p));
    // With 130 path bytes even 127 or 128 taken as a plain byte count would fit, so those refusals
    // come from the length byte and not from a short frame.
    EXPECT_EQ(a->command(raw(p, 130, 4)), err(ERR_UNSUPPORTED));
  }

  size_t sent_before = air.log.size();
  EXPECT_EQ(a->command(raw(3, 3, 4)), bytesOf({RSP_OK}));
  run(2000);
  std::vector<Bytes> sent = airFramesOf(1, sent_before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            bytesOf({(PAYLOAD_RAW << 2) | ROUTE_DIRECT, 3, 0x10, 0x11, 0x12, 0xC0, 0xC1, 0xC2, 0xC3}));
}

// The first data byte decides: 0x7F has its high bit clear and is refused, 0x81 is sent. The zero
// after the packet header is the empty path of a zero-hop send.
TEST_F(RequestsTest, ControlDataGoesZeroHopOnlyWithItsHighBitSet) {
  EXPECT_EQ(a->command(bytesOf({CMD_CONTROL_SEND, 0x7F, 1})), err(ERR_UNSUPPORTED));
  size_t sent_before = air.log.size();
  EXPECT_EQ(a->command(bytesOf({CMD_CONTROL_SEND, 0x81, 1, 2})), bytesOf({RSP_OK}));
  run(2000);
  std::vector<Bytes> sent = airFramesOf(1, sent_before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bytesOf({(PAYLOAD_CONTROL << 2) | ROUTE_DIRECT, 0, 0x81, 1, 2}));
}

TEST_F(RequestsTest, InjectedPacketsGoOutAsGivenAndMalformedOnesCostNothing) {
  // The baseline for the pool. A refused packet must give its buffer back, or repeated bad
  // commands would use the pool up.
  int free_before = a->packetPool().getFreeCount();
  struct Case {
    const char* what;
    Bytes packet;
    Bytes reply;
  };
  // The header's top two bits are the version, so 0x7D is 0x3D with version 1. In the path byte,
  // 0xC1 means one hop of 4 bytes, and 0x05 claims five bytes where two follow.
  const Case malformed[] = {
      {"header only", bytesOf({0x3D}), err(ERR_UNSUPPORTED)},  // shorter than the command's minimum
      {"version 1", bytesOf({0x7D, 0}), err(ERR_BAD_ARGUMENT)},
      {"transport codes cut short", bytesOf({0x3C, 1, 2}), err(ERR_BAD_ARGUMENT)},
      {"4-byte hashes", bytesOf({0x3D, 0xC1, 0xAA, 0xBB}), err(ERR_BAD_ARGUMENT)},
      {"path longer than the frame", bytesOf({0x3D, 0x05, 0xAA, 0xBB}), err(ERR_BAD_ARGUMENT)},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.what);
    Bytes f = {CMD_PACKET_INJECT, 3};
    f.insert(f.end(), c.packet.begin(), c.packet.end());
    EXPECT_EQ(a->command(f), c.reply);
    EXPECT_EQ(a->packetPool().getFreeCount(), free_before);
  }

  size_t sent_before = air.log.size();
  const Bytes packet = {(PAYLOAD_RAW << 2) | ROUTE_FLOOD, 0x01, 0x99, 'h', 'i'};
  Bytes f = {CMD_PACKET_INJECT, 200};
  f.insert(f.end(), packet.begin(), packet.end());
  EXPECT_EQ(a->command(f), bytesOf({RSP_OK}));
  run(2000);
  std::vector<Bytes> sent = airFramesOf(1, sent_before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], packet);
  EXPECT_EQ(a->packetPool().getFreeCount(), free_before);

  // The frame is the one that was just accepted, so the changed reply can only come from the empty
  // pool.
  PoolDrain drain(*a);
  EXPECT_EQ(a->command(f), err(ERR_NO_RESOURCE));
}

// ---- signing ----

TEST_F(RequestsTest, SigningCollectsUpTo8192BytesAndSignsThemOnce) {
  EXPECT_EQ(a->command(bytesOf({CMD_SIGN_APPEND, 1})), err(ERR_WRONG_STATE));
  EXPECT_EQ(a->command(bytesOf({CMD_SIGN_END})), err(ERR_WRONG_STATE));

  // After the code and a zero byte comes the capacity, low byte first: 0x00002000 is 8192.
  EXPECT_EQ(a->command(bytesOf({CMD_SIGN_BEGIN})), bytesOf({RSP_SIGN_READY, 0, 0x00, 0x20, 0x00, 0x00}));
  Bytes data;
  while (data.size() < SIGN_BUFFER_BYTES) {
    // One byte of each frame is taken by the command code. The last chunk is cut to what is left,
    // so the total lands exactly on the limit.
    size_t n = std::min<size_t>(COMPANION_FRAME_MAX - 1, SIGN_BUFFER_BYTES - data.size());
    Bytes chunk = {CMD_SIGN_APPEND};
    // The pattern follows the position in the whole data, so a chunk that is lost or stored at the
    // wrong place would normally make the signature check fail.
    for (size_t i = 0; i < n; i++) chunk.push_back(uint8_t((data.size() + i) * 7));
    data.insert(data.end(), chunk.begin() + 1, chunk.end());
    ASSERT_EQ(a->command(chunk), bytesOf({RSP_OK})) << data.size();
  }
  EXPECT_EQ(a->command(bytesOf({CMD_SIGN_APPEND, 0xFF})), err(ERR_NO_RESOURCE)) << "one byte over";

  Bytes sig = a->command(bytesOf({CMD_SIGN_END}));
  ASSERT_EQ(sig.size(), 1u + SIGNATURE_BYTES);
  EXPECT_EQ(sig[0], RSP_SIGNATURE);
  // `data` does not hold the refused 0xFF, so this also shows that the overflow neither changed
  // the collected bytes nor ended the signing.
  EXPECT_TRUE(a->self_id.verify(&sig[1], data.data(), int(data.size())));
  EXPECT_EQ(a->command(bytesOf({CMD_SIGN_END})), err(ERR_WRONG_STATE)) << "the second end";
}

TEST_F(RequestsTest, ANewSigningStartsEmptyAndEmptyDataCanBeSigned) {
  ASSERT_EQ(a->command(bytesOf({CMD_SIGN_BEGIN}))[0], RSP_SIGN_READY);
  ASSERT_EQ(a->command(bytesOf({CMD_SIGN_APPEND, 'a', 'b', 'c'})), bytesOf({RSP_OK}));
  // A second begin without an end drops "abc". The signature below verifies over zero bytes, which
  // it would not if the old data had been kept.
  ASSERT_EQ(a->command(bytesOf({CMD_SIGN_BEGIN}))[0], RSP_SIGN_READY);
  Bytes sig = a->command(bytesOf({CMD_SIGN_END}));
  ASSERT_EQ(sig.size(), 1u + SIGNATURE_BYTES);
  EXPECT_TRUE(a->self_id.verify(&sig[1], nullptr, 0));

  // A signing left open is freed with the node.
  ASSERT_EQ(a->command(bytesOf({CMD_SIGN_BEGIN}))[0], RSP_SIGN_READY);
}

// ---- statistics ----

TEST_F(RequestsTest, StatisticsByKind) {
  // The clock counts milliseconds and the reply whole seconds, rounded down: 123456 gives 123.
  air.clock.now = 123456;
  Bytes core = a->command(bytesOf({CMD_STATS_GET, 0}));
  // The voltage is low byte first here, so 0x68, 0x10 is 0x1068. With the code and kind in front,
  // uptime starts at byte 4, the errors at 8 and the queue length at 10.
  Bytes expected = {RSP_STATS, 0, 0x68, 0x10};  // 4200 mV
  appendLE32(expected, 123);
  expected.insert(expected.end(), {0, 0, 0});  // no errors, nothing queued
  EXPECT_EQ(core, expected);

  Bytes radio = a->command(bytesOf({CMD_STATS_GET, 1}));
  ASSERT_EQ(radio.size(), 14u);
  EXPECT_EQ(radio[1], 1);

  a->radio_counters = {7, 8, 9};
  ASSERT_EQ(a->command(bytesOf({CMD_CONTROL_SEND, 0x80})), bytesOf({RSP_OK}));
  ASSERT_EQ(a->command(bytesOf({CMD_RAW_SEND, 0, 1, 2, 3, 4})), bytesOf({RSP_OK}));
  // Read before any pass runs, while the control and raw packets are still waiting to go out.
  Bytes queued = a->command(bytesOf({CMD_STATS_GET, 0}));
  EXPECT_GE(queued[10], 1) << "what has not started to go out is counted";
  run(3000);
  Bytes packets = a->command(bytesOf({CMD_STATS_GET, 2}));
  ASSERT_EQ(packets.size(), 30u);
  EXPECT_EQ(packets[1], 2);
  // The 7, 8 and 9 are the values set in `radio_counters`; the 2 counts the control and raw sends,
  // both direct. Seven 4-byte numbers after two bytes make up the 30.
  const uint32_t counts[] = {7, 8, 0, 2, 0, 0, 9};  // radio in/out, floods and directs out and in, errors
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(getLE32(&packets[2 + 4 * i]), counts[i]) << i;
  Bytes radio_after = a->command(bytesOf({CMD_STATS_GET, 1}));
  EXPECT_EQ(getLE32(&radio_after[6]), 0u) << "well under a second of airtime";

  for (uint8_t kind : {uint8_t(3), uint8_t(0xFF)})
    EXPECT_EQ(a->command(bytesOf({CMD_STATS_GET, kind})), err(ERR_BAD_ARGUMENT));
}

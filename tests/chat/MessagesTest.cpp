/*
 * Drives chat nodes in one process over a simulated network and checks how texts, commands and
 * acknowledgements travel between them. A test sends through one node, advances the network by a
 * time or until a condition holds, then reads what the nodes recorded and what the air log holds.
 * An acknowledgement counts as matched when its code is in expected_acks, so the code has to be
 * entered after the send and before the network runs. Some tests skip the radio and call the
 * receive hooks with hand-built packets.
 */
#include <gtest/gtest.h>

#include "ChatHarness.h"
#include "Utils.h"

using namespace chat_test;

namespace {

struct Sent {
  int from;
  uint8_t type;
  uint8_t route;
  uint8_t hops;
  uint64_t at;
};

// Keeps the order of the log. A frame that cannot be parsed is left out, so an index into the
// result need not be the index into the log.
std::vector<Sent> sentFrames(const Air& air) {
  std::vector<Sent> out;
  for (const auto& tx : air.log) {
    mesh::Packet p;
    if (!p.readFrom(tx.frame.data(), uint8_t(tx.frame.size()))) continue;
    out.push_back({tx.from, p.getPayloadType(), p.getRouteType(), p.getPathHashCount(), tx.at});
  }
  return out;
}

// Nodes are numbered from 1 in the order they were added, so in TwoNodes Alice is 1 and Bob is 2.
int countSent(const Air& air, int from, uint8_t type) {
  int n = 0;
  for (const auto& s : sentFrames(air)) n += s.from == from && s.type == type;
  return n;
}

// Computes the code independently of the node: timestamp in little-endian order, flags, text
// without its terminator, then the key, hashed and cut to four bytes. Timestamp 1234 (0x04D2)
// enters as D2 04 00 00.
uint32_t ackCodeOf(uint32_t timestamp, uint8_t flags, const std::string& text, const mesh::Identity& key) {
  std::vector<uint8_t> msg = {uint8_t(timestamp), uint8_t(timestamp >> 8), uint8_t(timestamp >> 16),
                              uint8_t(timestamp >> 24), flags};
  msg.insert(msg.end(), text.begin(), text.end());
  uint8_t code[4];
  mesh::Utils::sha256(code, 4, msg.data(), int(msg.size()), key.pub_key, PUBLIC_KEY_BYTES);
  return getLE32(code);
}

class TwoNodes : public ::testing::Test {
 protected:
  void SetUp() override { introduce(a, "Alice", b, "Bob"); }
  // Returns Alice's own record, so a test can set a path through it. It needs the introduction
  // made in SetUp, because the lookup result is dereferenced directly.
  ContactInfo& bobAtA() { return *a.contactNamed("Bob"); }
  ContactInfo& aliceAtB() { return *b.contactNamed("Alice"); }

  // Returns 0 for a refused text, 1 for one sent by flood and 2 for one sent along a known path.
  // The timestamp is fixed, so codes differ by text and attempt.
  int send(const char* text, uint8_t attempt = 0) {
    uint32_t ack = 0, timeout = 0;
    int r = a.sendMessage(bobAtA(), 1234, attempt, text, ack, timeout);
    // A refused text leaves no code to wait for, so nothing is registered.
    if (r) a.expected_acks[ack] = b.self_id;
    return r;
  }

  // Has to be declared before the nodes: members are initialised in this order and both references
  // come from net.add().
  Network net;
  TestChatNode& a = net.add();
  TestChatNode& b = net.add();
};

}  // namespace

TEST_F(TwoNodes, AckCodeCoversTimestampFlagsTextAndSenderKey) {
  // Attempt 5 is binary 101; its low two bits give flags 1, the same as attempt 1.
  struct Case {
    uint8_t attempt;
    uint8_t flags;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 1}};
  uint32_t codes[4];
  for (int i = 0; i < 4; i++) {
    uint32_t ack = 0, timeout = 0;
    ASSERT_GT(a.sendMessage(bobAtA(), 1234, cases[i].attempt, "hello", ack, timeout), 0);
    // The text is hashed alone even for attempt 5, whose packet also carries the attempt number
    // behind it.
    EXPECT_EQ(ack, ackCodeOf(1234, cases[i].flags, "hello", a.self_id));
    codes[i] = ack;
  }
  EXPECT_EQ(codes[1], codes[3]) << "only the low two attempt bits enter the code";
  EXPECT_NE(codes[1], codes[2]);
}

TEST_F(TwoNodes, TextLengthLimits) {
  // 160 characters is the limit for attempts 0 to 3. From attempt 4 on, two more bytes are needed,
  // so 158 + 2 = 160 fits and 159 + 2 = 161 is refused.
  std::string t160(160, 'x'), t159(159, 'x'), t158(158, 'x'), t161(161, 'x');
  uint32_t ack, timeout;
  EXPECT_EQ(a.sendMessage(bobAtA(), 1, 3, t160.c_str(), ack, timeout), 1);
  unsigned long deadline = a.sendTimeout();
  // Taken after the accepted text, so the comparison below covers just the three refusals.
  int free_before = a.pool().getFreeCount();
  a.rtc().time++;
  EXPECT_EQ(a.sendMessage(bobAtA(), 1, 4, t159.c_str(), ack, timeout), 0);
  EXPECT_EQ(a.sendMessage(bobAtA(), 1, 0, t161.c_str(), ack, timeout), 0);
  EXPECT_EQ(a.sendCommandData(bobAtA(), 1, 0, t161.c_str(), timeout), 0);
  EXPECT_EQ(a.sendTimeout(), deadline) << "a refused text leaves the deadline alone";
  EXPECT_EQ(a.pool().getFreeCount(), free_before);
  net.run(3000);

  // With an attempt of 4 or more, a zero and the attempt number follow the text; the receiver
  // echoes the attempt in its acknowledgement.
  a.expected_acks.clear();
  // Either route will do here, because the earlier text may already have taught Alice a path.
  ASSERT_GT(send(t158.c_str(), 4), 0);
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 1; }));
  EXPECT_EQ(b.messages.back().text, t158);
}

TEST_F(TwoNodes, FloodedTextTeachesPathThenDirectTextIsAcknowledged) {
  ASSERT_EQ(send("first"), 1);
  EXPECT_NE(a.sendTimeout(), 0u);
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 1; }));
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].text, "first");
  EXPECT_EQ(b.messages[0].timestamp, 1234u);
  EXPECT_EQ(a.sendTimeout(), 0u) << "a matching acknowledgement clears the deadline";
  // The flood was answered by a returned path carrying the acknowledgement, not by an ack packet.
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_PATH_RETURN), 1);
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_ACK), 0);
  EXPECT_EQ(bobAtA().out_path_len, 0) << "a neighbour: direct with an empty path";
  EXPECT_EQ(a.path_updates.size(), 1u);

  net.run(1000);  // the reciprocal returned path teaches Bob the way back
  // The result 2 shows that the learnt path is used; an empty path still counts as a known one.
  ASSERT_EQ(send("second"), 2);
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 2; }));
  EXPECT_EQ(b.messages.back().text, "second");
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_ACK), 1);
  // Runs on well after the delivery, so that a deadline left standing would show up as a time-out.
  net.run(5000);
  EXPECT_EQ(a.send_timeouts, 0);
}

TEST_F(TwoNodes, DirectTextToContactWithoutPathGetsFloodedAck) {
  // Alice knows a path, Bob does not know one back.
  bobAtA().out_path_len = 0;
  ASSERT_EQ(send("hi"), 2);
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 1; }));
  auto frames = sentFrames(net.air);
  // The text and its acknowledgement, and nothing else: a direct text does not trigger a returned
  // path.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].type, PAYLOAD_ACK);
  EXPECT_EQ(frames[1].route, ROUTE_FLOOD);
}

TEST_F(TwoNodes, MultiAckSendsExactlyOneExtraCopy) {
  bobAtA().out_path_len = 0;
  aliceAtB().out_path_len = 0;
  // The value is larger than 1 on purpose: any extra copies beyond the first would appear in the
  // count below.
  b.extra_acks = 3;
  ASSERT_EQ(send("hi"), 2);
  // Runs for a fixed time, because stopping at the first match would end the test before the
  // second copy is on the air.
  net.run(2000);
  auto frames = sentFrames(net.air);
  std::vector<Sent> from_b;
  for (const auto& f : frames) {
    if (f.from == 2) from_b.push_back(f);
  }
  ASSERT_EQ(from_b.size(), 2u);
  EXPECT_EQ(from_b[0].type, PAYLOAD_MULTIPART);
  EXPECT_EQ(from_b[1].type, PAYLOAD_ACK);
  uint64_t rx_at = frames[0].at;
  EXPECT_GE(from_b[0].at, rx_at + 200);
  EXPECT_GE(from_b[1].at, rx_at + 500);
  EXPECT_EQ(a.acks_matched, 1) << "the second copy of the code is not expected any more";
}

TEST_F(TwoNodes, CommandTextIsNotAcknowledged) {
  uint32_t timeout = 0;
  // The text takes 4 + 1 + 6 = 11 bytes with timestamp and flags, which fits one 16-byte cipher
  // block. The frame estimate is then 1 + 4 + 1 + 2 + 2 + 16 = 26.
  ASSERT_EQ(a.sendCommandData(bobAtA(), 99, 0, "status", timeout), 1);
  // Estimated as built, before the route is chosen: header, both transport codes, path length byte,
  // two hashes, MAC and one cipher block: 26 bytes.
  EXPECT_EQ(timeout, 500 + 16 * FakeRadio::airtimeFor(26)) << "flood time-out from the airtime";
  net.run(2000);
  ASSERT_EQ(b.commands.size(), 1u);
  EXPECT_EQ(b.commands[0].text, "status");
  EXPECT_TRUE(b.messages.empty());
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_ACK), 0);
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_PATH_RETURN), 1) << "a flood still teaches the path";
  EXPECT_EQ(a.send_timeouts, 1) << "nothing acknowledges a command";
}

TEST_F(TwoNodes, UnmatchedAckKeepsDeadlineAndOnlyLastSendIsWatched) {
  uint32_t ack1, ack2, timeout;
  // Calls sendMessage directly instead of the fixture's send(), which would register the code.
  ASSERT_EQ(a.sendMessage(bobAtA(), 1, 0, "one", ack1, timeout), 1);
  ASSERT_EQ(a.sendMessage(bobAtA(), 1, 0, "two", ack2, timeout), 1);
  unsigned long deadline = a.sendTimeout();
  EXPECT_NE(deadline, 0u);
  // Neither code is expected: the acknowledgements match nothing and the deadline stands.
  net.run(timeout + 100);
  EXPECT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(a.acks_matched, 0);
  // Two texts but one time-out: the node holds a single deadline, and it is back at zero once it
  // has fired.
  EXPECT_EQ(a.send_timeouts, 1);
  EXPECT_EQ(a.sendTimeout(), 0u);
}

TEST_F(TwoNodes, AckCodeZeroNeverMatchesAConnection) {
  ASSERT_TRUE(a.startConnection(bobAtA(), 60));
  mesh::Packet ack;
  ack.header = uint8_t(PAYLOAD_ACK << 2 | ROUTE_FLOOD);
  ack.payload_len = 4;
  memset(ack.payload, 0, 4);
  a.onAckRecv(&ack, 0);
  // An acknowledgement that matches gets marked against retransmission, so the missing mark shows
  // that the zero code was not taken.
  EXPECT_FALSE(ack.isMarkedDoNotRetransmit());
  uint8_t zero[4] = {0};
  EXPECT_EQ(a.checkConnectionsAck(zero), nullptr);
}

TEST_F(TwoNodes, FloodedAckForKnownPathSendsPathBack) {
  // Alice has a path to Bob; Bob's ack arrives by flood: Alice tells Bob how it came.
  bobAtA().out_path_len = 0;
  uint32_t ack = 0x11223344;
  a.expected_acks[ack] = b.self_id;
  mesh::Packet pkt;
  pkt.header = uint8_t(PAYLOAD_ACK << 2 | ROUTE_FLOOD);
  // No hashes in the path means the packet came straight from Bob, so the path he is told is empty
  // and his out_path_len becomes 0.
  pkt.setPathHashSizeAndCount(1, 0);
  pkt.payload_len = 4;
  a.onAckRecv(&pkt, ack);
  EXPECT_TRUE(pkt.isMarkedDoNotRetransmit());
  net.run(3500);
  EXPECT_EQ(countSent(net.air, 1, PAYLOAD_PATH_RETURN), 1);
  ASSERT_GE(b.path_updates.size(), 1u);
  EXPECT_EQ(aliceAtB().out_path_len, 0);
}

TEST_F(TwoNodes, SignedMessageRaisesSyncSinceOnlyForward) {
  // Build signed plaintexts as a room server would and hand them to the receive hook.
  uint8_t hash = a.self_id.pub_key[0];
  // Has to come before the receive hook, whose slot argument 0 refers to the peer found by this
  // search.
  ASSERT_EQ(b.searchPeersByHash(&hash), 1);
  aliceAtB().out_path_len = 0;
  // The older timestamp comes second, so a plain assignment would pull sync_since back from 500 to
  // 300. 500 is 0x01F4 and is stored as F4 01 00 00.
  for (uint32_t ts : {500u, 300u}) {
    uint8_t data[33] = {0};
    data[0] = uint8_t(ts), data[1] = uint8_t(ts >> 8);
    // The text type sits above the two attempt bits. The four-byte signer prefix follows at offset
    // 5, which moves the text to offset 9.
    data[4] = TXT_TYPE_SIGNED << 2;
    memcpy(&data[5], "ABCD", 4);
    memcpy(&data[9], "posted", 6);
    mesh::Packet pkt;
    pkt.header = uint8_t(PAYLOAD_TEXT << 2 | ROUTE_DIRECT);
    b.onPeerDataRecv(&pkt, PAYLOAD_TEXT, 0, aliceAtB().getSharedSecret(b.self_id), data, 32);
  }
  ASSERT_EQ(b.signed_messages.size(), 2u);
  EXPECT_EQ(b.signed_messages[1].text, "posted");
  EXPECT_EQ(b.signed_prefixes[0], "ABCD");
  EXPECT_EQ(aliceAtB().sync_since, 500u);
  // Acknowledgements are not sent from inside the hook; they go out once the network runs.
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_ACK), 0);
  net.run(1000);
  EXPECT_EQ(countSent(net.air, 2, PAYLOAD_ACK), 2) << "both are acknowledged";
}

TEST_F(TwoNodes, TextFillingThePlaintextIsTerminatedInsideTheBuffer) {
  uint8_t hash = a.self_id.pub_key[0];
  ASSERT_EQ(b.searchPeersByHash(&hash), 1);
  uint8_t data[17];
  memset(data, 'q', sizeof(data));
  // Five bytes of timestamp and flags leave 16 - 5 = 11 bytes of text, with no terminator among
  // them.
  data[0] = 1, data[1] = data[2] = data[3] = 0, data[4] = 0;
  data[16] = 0x5A;  // the spare byte the hook may overwrite
  mesh::Packet pkt;
  pkt.header = uint8_t(PAYLOAD_TEXT << 2 | ROUTE_DIRECT);
  b.onPeerDataRecv(&pkt, PAYLOAD_TEXT, 0, aliceAtB().getSharedSecret(b.self_id), data, 16);
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].text, std::string(11, 'q'));
  EXPECT_EQ(data[16], 0);

  // A sender slot that is out of range is ignored.
  b.onPeerDataRecv(&pkt, PAYLOAD_TEXT, 7, aliceAtB().getSharedSecret(b.self_id), data, 16);
  b.onPeerDataRecv(&pkt, PAYLOAD_TEXT, -1, aliceAtB().getSharedSecret(b.self_id), data, 16);
  // The search found one peer, so slot 0 is the valid one; slots 7 and -1 add no message.
  EXPECT_EQ(b.messages.size(), 1u);
}

TEST(ThreeNodeLine, TextAcrossARepeaterLearnsTwoWayPath) {
  Network net;
  TestChatNode& a = net.add();
  TestChatNode& r = net.add();
  TestChatNode& b = net.add();
  // Alice and Bob share no link, so whatever passes between them has to go through r.
  net.air.link(1, 2);
  net.air.link(2, 3);
  r.repeater = true;
  introduce(a, "Alice", b, "Bob");
  ContactInfo& bob = *a.contactNamed("Bob");

  uint32_t ack, timeout;
  ASSERT_EQ(a.sendMessage(bob, 1, 0, "over the hill", ack, timeout), 1);
  a.expected_acks[ack] = b.self_id;
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 1; }));
  EXPECT_EQ(b.messages.back().text, "over the hill");
  ASSERT_EQ(bob.out_path_len, 1);
  // A path holds one byte per hop here, the first byte of the repeater's public key.
  EXPECT_EQ(bob.out_path[0], r.self_id.pub_key[0]);

  net.run(2000);
  ContactInfo& alice = *b.contactNamed("Alice");
  ASSERT_EQ(alice.out_path_len, 1) << "the reciprocal returned path teaches Bob the way back";

  ASSERT_EQ(a.sendMessage(bob, 2, 0, "again", ack, timeout), 2);
  // Estimated as built (26 bytes, see above), before the path is put in; one hop, so twice the leg.
  EXPECT_EQ(timeout, 500 + (6 * FakeRadio::airtimeFor(26) + 250) * 2);
  a.expected_acks[ack] = b.self_id;
  ASSERT_TRUE(net.runUntil([&] { return a.acks_matched == 2; }));
  EXPECT_EQ(b.messages.back().text, "again");
  // Only the first text was flooded (and repeated once); the second went direct.
  int floods_after = 0;
  // Counts the transmissions of all nodes, so the repeater's copy of a flooded text is included.
  for (const auto& s : sentFrames(net.air)) floods_after += s.type == PAYLOAD_TEXT && s.route == ROUTE_FLOOD;
  EXPECT_EQ(floods_after, 2) << "the first text and its one repetition";
}

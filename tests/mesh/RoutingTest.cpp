// The receive path: flood repetition and its hop limits, direct forwarding, acknowledgements and their
// multi-part copies, returned paths, adverts, traces, control and raw data, and malformed input.
#include <gtest/gtest.h>
#include <sodium.h>

#include "MeshTestKit.h"
#include "Utils.h"

using namespace meshtest;

namespace {

// Drives a node's receive path and send operations and checks what is delivered to its callbacks,
// what is queued for sending and when it leaves. Tests either hand a crafted packet straight to
// self through make() and receive(), or build one with another node and pass it as a frame through
// air(). The action returned by onRecvPacket tells whether a packet is dropped or sent on, and
// with which priority. The three nodes share one manual clock, so time moves only when a test
// moves it, and the packets each node builds come from its own pool and must return there.
uint8_t priorityOf(mesh::DispatcherAction a) { return (uint8_t)((a >> 24) - 1); }
// A retransmit action carries the priority plus one in its top byte, so priority 0 is stored as 1.
// priorityOf() is meaningful only once this returns true.
bool isRetransmit(mesh::DispatcherAction a) {
  return a != mesh::DISPATCH_RELEASE && a != mesh::DISPATCH_HOLD;
}

class RoutingTest : public ::testing::Test {
 protected:
  // self and peer know each other, each as entry 0 of the other's peer list. The third node stays
  // unknown to both, so it can play a stranger.
  RoutingTest() {
    self.mesh.addPeer(peer.mesh.self_id);
    peer.mesh.addPeer(self.mesh.self_id);
  }

  /// A packet of `type` with `route` and the given path, in self's pool.
  mesh::Packet* make(uint8_t type, uint8_t route, uint8_t path_len, const Bytes& payload,
                     const Bytes& path = {}) {
    mesh::Packet* p = self.mesh.obtainNewPacket();
    p->header = (uint8_t)(type << 2 | route);
    // The length byte is taken as given and not derived from the path, which lets tests build
    // packets whose length byte and path disagree.
    p->path_len = path_len;
    for (size_t i = 0; i < path.size(); i++) p->path[i] = path[i];
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty()) memcpy(p->payload, payload.data(), payload.size());
    p->payload_len = (uint16_t)payload.size();
    return p;
  }
  /// The packet's frame; the packet goes back to self's pool.
  Bytes frame(mesh::Packet* p) {
    // The bytes are copied out before the release, because a released packet may be reused by the
    // pool.
    Bytes b = encode(p);
    self.mesh.releasePacket(p);
    return b;
  }
  /// Hands the packet to self's receive path; releases it unless it is to be sent again.
  mesh::DispatcherAction receive(mesh::Packet* p) {
    mesh::DispatcherAction a = self.mesh.onRecvPacket(p);
    // This happens whatever the action says, so a test that wants to look at a packet after
    // forwarding calls onRecvPacket itself and releases the packet afterwards.
    self.mesh.releasePacket(p);
    return a;
  }
  /// Transmits a packet built by `from` to `to` over the air and lets `to` handle it.
  void air(Node& from, mesh::Packet* p, Node& to) {
    // The frame goes directly into the receiver's radio, so the sender's radio records nothing and
    // the clock does not move. p must come from the pool of `from`, which gets it back.
    to.radio.queueRx(encode(p));
    from.mesh.releasePacket(p);
    to.mesh.loop();
  }
  void runAll(std::initializer_list<Node*> nodes, uint64_t ms) {
    // Time advances in steps of one millisecond with one loop per node and step, so the recorded
    // send times are exact to the millisecond.
    for (uint64_t i = 0; i < ms; i++) {
      clock.now++;
      for (Node* n : nodes) n->mesh.loop();
    }
  }

  ManualClock clock;
  Node self{clock, 0x41, 1};
  Node peer{clock, 0x42, 2};
  Node other{clock, 0x43, 3};
};

TEST_F(RoutingTest, FloodIsRepeatedOnlyWithinTheHopLimitOfItsHashSize) {
  self.mesh.forward = true;
  // A hop is added only if the result fits both the 64-byte path and the six-bit count. One-byte
  // hashes stop at 63 hops because of the count; two-byte ones reach 32 hops (64 bytes);
  // three-byte ones reach 21 hops (63 bytes), as 22 would need 66.
  struct {
    uint8_t hash_size, count;
    bool repeated;
  } cases[] = {{1, 62, true}, {1, 63, false}, {2, 31, true}, {2, 32, false},
               {3, 20, true}, {3, 21, false}, {1, 0, true}};
  uint32_t code = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << (int)c.hash_size << " count " << (int)c.count);
    Bytes path(c.hash_size * c.count, 0x99);
    // The top two bits hold the hash size minus one, the low six bits the count: size 2 with 31
    // hops gives 0x5F, size 3 with 20 hops gives 0x94.
    uint8_t path_len = (uint8_t)((c.hash_size - 1) << 6 | c.count);
    // The changing first byte makes each acknowledgement new. Equal payloads would be dropped as
    // already seen and spoil the later cases.
    mesh::Packet* p = make(PAYLOAD_ACK, ROUTE_FLOOD, path_len, {(uint8_t)code++, 0, 0, 0}, path);
    mesh::DispatcherAction a = self.mesh.onRecvPacket(p);
    if (c.repeated) {
      ASSERT_TRUE(isRetransmit(a));
      EXPECT_EQ(priorityOf(a), c.count + 1);  // priority is the new hop count
      EXPECT_EQ(p->getPathHashCount(), c.count + 1);
      EXPECT_EQ(p->getPathHashSize(), c.hash_size);
      // This node's hash is appended behind the existing ones: for size 3 and 20 hops it starts at
      // path[60].
      EXPECT_EQ(0, memcmp(&p->path[c.count * c.hash_size], self.mesh.self_id.pub_key, c.hash_size));
    } else {
      EXPECT_EQ(a, mesh::DISPATCH_RELEASE);
    }
    self.mesh.releasePacket(p);
  }
  // Reaching the hop limit stops the repetition but not the local report, so all seven cases are
  // counted.
  EXPECT_EQ(self.mesh.acks.size(), 7u);
}

TEST_F(RoutingTest, DatagramForThisNodeIsDeliveredAndNotRepeatedOneForAnotherIsRepeated) {
  self.mesh.forward = true;
  const uint8_t* secret = peer.mesh.peers[0].secret;
  mesh::Packet* mine =
      peer.mesh.createDatagram(PAYLOAD_TEXT, self.mesh.self_id, secret, (const uint8_t*)"hi", 2);
  peer.mesh.sendFlood(mine);
  // sendFlood only queues the packet; takeOutbound fetches it from peer's queue so that it can be
  // carried over by hand.
  air(peer, peer.takeOutbound(), self);
  ASSERT_EQ(self.mesh.peer_data.size(), 1u);
  EXPECT_EQ(self.mesh.peer_data[0].type, PAYLOAD_TEXT);
  EXPECT_EQ(self.mesh.peer_data[0].data.size(), 16u);  // padded to a whole block
  EXPECT_EQ(0, memcmp(self.mesh.peer_data[0].data.data(), "hi\0\0", 4));
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);

  // The secret does not belong to this destination, which does not matter here: self sees a
  // foreign destination hash and passes the payload on without delivering it.
  mesh::Packet* theirs =
      peer.mesh.createDatagram(PAYLOAD_TEXT, other.mesh.self_id, secret, (const uint8_t*)"yo", 2);
  peer.mesh.sendFlood(theirs);
  air(peer, peer.takeOutbound(), self);
  EXPECT_EQ(self.mesh.peer_data.size(), 1u);
  ASSERT_EQ(self.pool.getOutboundTotal(), 1);
  mesh::Packet* fwd = self.pool.getOutboundByIdx(0);
  EXPECT_EQ(fwd->getPathHashCount(), 1);
  EXPECT_EQ(fwd->path[0], self.mesh.self_id.pub_key[0]);
}

TEST_F(RoutingTest, FloodIsNotRepeatedWhenForwardingIsOffOrFilteredOrAlreadySeen) {
  mesh::Packet* p = make(PAYLOAD_ACK, ROUTE_FLOOD, 0, {1, 2, 3, 4});
  EXPECT_EQ(receive(p), mesh::DISPATCH_RELEASE);  // forwarding off
  // The next packet equals the first one, so with forwarding now on, only the seen table can stop
  // it. The first was remembered although it was not repeated.
  self.mesh.forward = true;
  EXPECT_EQ(receive(make(PAYLOAD_ACK, ROUTE_FLOOD, 0, {1, 2, 3, 4})), mesh::DISPATCH_RELEASE);  // seen
  EXPECT_EQ(self.mesh.acks.size(), 1u);
  // The filter acts before delivery: this acknowledgement is new, yet the count of reported ones
  // stays at 1.
  self.mesh.filter_floods = true;
  EXPECT_EQ(receive(make(PAYLOAD_ACK, ROUTE_FLOOD, 0, {5, 2, 3, 4})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.acks.size(), 1u);
}

TEST_F(RoutingTest, CandidateKeysAreTriedUntilOneMatches) {
  // Two peers share the one-byte hash of `peer`; the second one is the sender.
  mesh::LocalIdentity decoy = identityWithHash(peer.mesh.self_id.pub_key[0], 99);
  // The list is rebuilt so that the decoy is entry 0 and gets tried first. Its secret fails the
  // MAC check, and the search has to go on to entry 1.
  self.mesh.peers.clear();
  self.mesh.addPeer(decoy);
  self.mesh.addPeer(peer.mesh.self_id);
  mesh::Packet* p = peer.mesh.createDatagram(PAYLOAD_REQUEST, self.mesh.self_id, peer.mesh.peers[0].secret,
                                             (const uint8_t*)"req", 3);
  peer.mesh.sendZeroHop(p);
  air(peer, peer.takeOutbound(), self);
  ASSERT_EQ(self.mesh.peer_data.size(), 1u);
  EXPECT_EQ(self.mesh.peer_data[0].sender_idx, 1);
}

TEST_F(RoutingTest, DirectPacketIsPassedOnByItsNextHopOnly) {
  self.mesh.forward = true;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  mesh::Packet* p = make(PAYLOAD_TEXT, ROUTE_DIRECT, 2, {9, 8, 7, 6, 5}, {me, 0x77});
  mesh::DispatcherAction a = self.mesh.onRecvPacket(p);
  // The next hop removes itself from the front of the path, leaving only 0x77, and sends with
  // priority 0, the most urgent.
  ASSERT_TRUE(isRetransmit(a));
  EXPECT_EQ(priorityOf(a), 0);
  EXPECT_EQ(p->getPathHashCount(), 1);
  EXPECT_EQ(p->path[0], 0x77);
  self.mesh.releasePacket(p);

  // The same payload and path a second time: now it is a duplicate and is not passed on again.
  EXPECT_EQ(receive(make(PAYLOAD_TEXT, ROUTE_DIRECT, 2, {9, 8, 7, 6, 5}, {me, 0x77})),
            mesh::DISPATCH_RELEASE);
  // This node is on the path but second, so it is not its turn yet. The new first payload byte
  // rules out the seen table as the reason.
  EXPECT_EQ(receive(make(PAYLOAD_TEXT, ROUTE_DIRECT, 2, {1, 8, 7, 6, 5}, {0x77, me})),
            mesh::DISPATCH_RELEASE);
  self.mesh.forward = false;
  // Again a fresh payload, so the refusal comes from forwarding being off.
  EXPECT_EQ(receive(make(PAYLOAD_TEXT, ROUTE_DIRECT, 1, {2, 8, 7, 6, 5}, {me})), mesh::DISPATCH_RELEASE);
}

TEST_F(RoutingTest, TwoByteDirectPathLosesItsFirstHop) {
  self.mesh.forward = true;
  const uint8_t* k = self.mesh.self_id.pub_key;
  // 0x40 | 2 means two hops of two bytes each, so both leading key bytes must match and four path
  // bytes are in use.
  mesh::Packet* p = make(PAYLOAD_TEXT, ROUTE_DIRECT, 0x40 | 2, {9, 8, 7, 6, 5}, {k[0], k[1], 0x12, 0x34});
  ASSERT_TRUE(isRetransmit(self.mesh.onRecvPacket(p)));
  // One hop of two bytes is left, and its bytes have moved to the front of the path.
  EXPECT_EQ(p->path_len, 0x41);
  EXPECT_EQ(p->path[0], 0x12);
  EXPECT_EQ(p->path[1], 0x34);
  self.mesh.releasePacket(p);
  // A match of the first byte alone is not this node.
  EXPECT_EQ(receive(make(PAYLOAD_TEXT, ROUTE_DIRECT, 0x40 | 1, {1, 2, 3, 4, 5}, {k[0], (uint8_t)~k[1]})),
            mesh::DISPATCH_RELEASE);
}

TEST_F(RoutingTest, OverheardAcknowledgementIsReportedWhoeverTheNextHopIs) {
  mesh::Packet* p = make(PAYLOAD_ACK, ROUTE_DIRECT, 1, {0x10, 0x20, 0x30, 0x40}, {0x77});
  EXPECT_EQ(receive(p), mesh::DISPATCH_RELEASE);
  ASSERT_EQ(self.mesh.acks.size(), 1u);
  // The four payload bytes are read as a little-endian number.
  EXPECT_EQ(self.mesh.acks[0], 0x40302010u);
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);
}

TEST_F(RoutingTest, MarkedAcknowledgementNeverGoesBackOnTheAir) {
  // Our own acknowledgement, with this node first on its path by a hash collision: the chat layer
  // takes it and marks it.
  self.mesh.forward = true;
  self.mesh.mark_acks = true;
  // Extra copies are switched on so that the empty queue at the end rules them out as well, not
  // just the plain acknowledgement.
  self.mesh.extra_acks = 2;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  EXPECT_EQ(receive(make(PAYLOAD_ACK, ROUTE_DIRECT, 2, {1, 2, 3, 4}, {me, 0x77})), mesh::DISPATCH_RELEASE);
  // The mark must hold for the flood route too, which is a separate way for a packet to be
  // repeated.
  EXPECT_EQ(receive(make(PAYLOAD_ACK, ROUTE_FLOOD, 0, {5, 6, 7, 8})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.acks.size(), 2u);
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);
}

TEST_F(RoutingTest, ForwardedAcknowledgementGoesOutAsMultiPartCopiesThenThePlainAck) {
  self.mesh.forward = true;
  // Two extra copies make three packets in the queue: multi-part with 2 remaining, multi-part with
  // 1 remaining, and the plain acknowledgement.
  self.mesh.extra_acks = 2;
  self.radio.airtime_base_ms = 5;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  self.radio.queueRx(frame(make(PAYLOAD_ACK, ROUTE_DIRECT, 2, {1, 2, 3, 4}, {me, 0x77})));
  uint64_t t0 = clock.now;
  self.mesh.loop();
  EXPECT_EQ(self.pool.getOutboundTotal(), 3);
  runAll({&self}, 1000);
  ASSERT_EQ(self.radio.sent.size(), 3u);
  const uint8_t direct_multipart = PAYLOAD_MULTIPART << 2 | ROUTE_DIRECT;
  // Frame layout: header, path length byte 1, the remaining hop 0x77, then the payload. 0x23
  // announces two more packets, and the next frame's 0x13 announces one.
  EXPECT_EQ((Bytes{self.radio.sent[0].begin(), self.radio.sent[0].end()}),
            (Bytes{direct_multipart, 0x01, 0x77, 0x23, 1, 2, 3, 4}));
  EXPECT_EQ((Bytes{self.radio.sent[1].begin(), self.radio.sent[1].end()}),
            (Bytes{direct_multipart, 0x01, 0x77, 0x13, 1, 2, 3, 4}));
  EXPECT_EQ((Bytes{self.radio.sent[2].begin(), self.radio.sent[2].end()}),
            (Bytes{PAYLOAD_ACK << 2 | ROUTE_DIRECT, 0x01, 0x77, 1, 2, 3, 4}));
  // The copies are spaced 300 ms apart, counted from reception. The plain acknowledgement is due
  // at 600 ms like the second copy and has to wait only for the radio to finish that one.
  EXPECT_EQ(self.radio.sent_at[0] - t0, 300u);
  EXPECT_EQ(self.radio.sent_at[1] - t0, 600u);
  EXPECT_LE(self.radio.sent_at[2] - self.radio.sent_at[1], 5u + 1u);  // due together, sent back to back
  // The received packet and both copies are back in the pool once everything is sent.
  EXPECT_EQ(self.pool.getFreeCount(), 16);
}

TEST_F(RoutingTest, ForwardedMultiPartAcknowledgementWaitsForTheCopiesStillToCome) {
  self.mesh.forward = true;
  self.radio.airtime_base_ms = 5;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  // 0x13 says that one more copy follows, so the forwarded acknowledgement is held back for (1 +
  // 1) x 300 = 600 ms.
  self.radio.queueRx(frame(make(PAYLOAD_MULTIPART, ROUTE_DIRECT, 2, {0x13, 1, 2, 3, 4}, {me, 0x77})));
  uint64_t t0 = clock.now;
  self.mesh.loop();
  EXPECT_EQ(self.mesh.acks.size(), 0u);  // a direct multi-part for someone else is not ours
  runAll({&self}, 700);
  ASSERT_EQ(self.radio.sent.size(), 1u);
  EXPECT_EQ(self.radio.sent_at[0] - t0, 600u);  // (remaining + 1) x 300
  // What goes out is a plain acknowledgement: the multi-part prefix byte is dropped and this
  // node's hop is removed.
  EXPECT_EQ((Bytes{self.radio.sent[0].begin(), self.radio.sent[0].end()}),
            (Bytes{PAYLOAD_ACK << 2 | ROUTE_DIRECT, 0x01, 0x77, 1, 2, 3, 4}));
  // A second copy of the same sequence is recognised.
  EXPECT_EQ(receive(make(PAYLOAD_MULTIPART, ROUTE_DIRECT, 2, {0x03, 1, 2, 3, 4}, {me, 0x77})),
            mesh::DISPATCH_RELEASE);
  // The two copies differ in their first byte (0x13 against 0x03), so recognising the second one
  // must not depend on the remaining count.
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);
}

TEST_F(RoutingTest, MultiPartAndPlainAcknowledgementsAreBothReportedButNotTwice) {
  EXPECT_EQ(receive(make(PAYLOAD_MULTIPART, ROUTE_DIRECT, 0, {0x13, 1, 2, 3, 4})), mesh::DISPATCH_RELEASE);
  // Same code with a different remaining count: a duplicate, not reported again.
  EXPECT_EQ(receive(make(PAYLOAD_MULTIPART, ROUTE_DIRECT, 0, {0x03, 1, 2, 3, 4})), mesh::DISPATCH_RELEASE);
  // The plain form of the same code is a separate packet type and is reported once more, so
  // whoever receives acknowledgements must cope with the same code arriving twice.
  EXPECT_EQ(receive(make(PAYLOAD_ACK, ROUTE_DIRECT, 0, {1, 2, 3, 4})), mesh::DISPATCH_RELEASE);
  // The inner type is an acknowledgement, but only three of its four code bytes are there, so it
  // is ignored.
  EXPECT_EQ(receive(make(PAYLOAD_MULTIPART, ROUTE_FLOOD, 0, {0x43, 9, 9, 9})), mesh::DISPATCH_RELEASE);
  // Long enough, but the low nibble is 2 and not the acknowledgement type, so it is ignored too.
  EXPECT_EQ(receive(make(PAYLOAD_MULTIPART, ROUTE_FLOOD, 0, {0x42, 9, 9, 9, 9})), mesh::DISPATCH_RELEASE);
  ASSERT_EQ(self.mesh.acks.size(), 2u);
  EXPECT_EQ(self.mesh.acks[0], 0x04030201u);
  EXPECT_EQ(self.mesh.ack_types[0], PAYLOAD_MULTIPART);
  EXPECT_EQ(self.mesh.acks[1], 0x04030201u);
  EXPECT_EQ(self.mesh.ack_types[1], PAYLOAD_ACK);
}

TEST_F(RoutingTest, AcceptedFloodedPathIsAnsweredWithAReturnedPathAfter500Milliseconds) {
  // peer floods its path back to self; the flood reached self through repeater 0x66.
  const uint8_t* secret = peer.mesh.peers[0].secret;
  const uint8_t route_to_peer[2] = {0x55, 0x56};
  mesh::Packet* p = peer.mesh.createPathReturn(self.mesh.self_id, secret, route_to_peer, 2, 0, nullptr, 0);
  peer.mesh.sendFlood(p);
  mesh::Packet* on_air = peer.takeOutbound();
  // The path is edited by hand to look as if a repeater had added its hash. Without a hop, the
  // reply could not show that it reports the flood's route.
  on_air->path[0] = 0x66;
  on_air->setPathHashCount(1);
  uint64_t t0 = clock.now;
  air(peer, on_air, self);
  ASSERT_EQ(self.mesh.paths.size(), 1u);
  EXPECT_EQ(self.mesh.paths[0].path, (Bytes{0x55, 0x56}));

  // The clock has not moved since t0, so the reply is still waiting in the queue when the airtime
  // is set.
  self.radio.airtime_base_ms = 5;
  runAll({&self}, 600);
  ASSERT_EQ(self.radio.sent.size(), 1u);
  EXPECT_EQ(self.radio.sent_at[0] - t0, 500u);
  mesh::Packet reply;
  ASSERT_TRUE(self.mesh.tryParsePacket(&reply, self.radio.sent[0].data(), (int)self.radio.sent[0].size()));
  EXPECT_EQ(reply.getPayloadType(), PAYLOAD_PATH_RETURN);
  EXPECT_EQ(reply.getRouteType(), ROUTE_DIRECT);
  // The reply travels along the route peer has just supplied, while its encrypted content
  // describes the opposite direction.
  EXPECT_EQ((Bytes(reply.path, reply.path + reply.getPathByteLen())), (Bytes{0x55, 0x56}));
  uint8_t plain[184];
  ASSERT_GT(mesh::Utils::MACThenDecrypt(secret, plain, &reply.payload[2], reply.payload_len - 2), 0);
  EXPECT_EQ(plain[0], 1);  // the route the flood took: one hop, 0x66
  EXPECT_EQ(plain[1], 0x66);
  // The type byte for a path without extra data.
  EXPECT_EQ(plain[2], 0xFF);
}

TEST_F(RoutingTest, ReturnedPathIsNotAnsweredWhenRefusedOrWhenItCameDirect) {
  const uint8_t* secret = peer.mesh.peers[0].secret;
  const uint8_t path[1] = {0x55};
  // A refusing callback still receives the path, which is why two paths are counted below. Only
  // the answer is left out.
  self.mesh.accept_paths = false;
  mesh::Packet* p = peer.mesh.createPathReturn(self.mesh.self_id, secret, path, 1, 0, nullptr, 0);
  peer.mesh.sendFlood(p);
  air(peer, peer.takeOutbound(), self);
  self.mesh.accept_paths = true;
  peer.rng.value = 1;  // other filler bytes: another packet
  p = peer.mesh.createPathReturn(self.mesh.self_id, secret, path, 1, 0, nullptr, 0);
  // This path is accepted, but it came by the direct route, and only a flooded one is answered.
  peer.mesh.sendZeroHop(p);
  air(peer, peer.takeOutbound(), self);
  EXPECT_EQ(self.mesh.paths.size(), 2u);
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);
}

TEST_F(RoutingTest, ReturnedPathThatCannotHoldItsPathIsUndecodable) {
  self.mesh.forward = true;
  const uint8_t* secret = peer.mesh.peers[0].secret;
  // All three plaintexts are encrypted correctly, so they pass the MAC check and fail only when
  // the path is read. 0xC1 encodes the invalid hash size 4, 0x3F asks for 63 path bytes out of a
  // 16-byte block, and 0x0F uses up the remaining 15 bytes and leaves none for the type.
  struct {
    const char* name;
    Bytes plaintext;
  } cases[] = {{"invalid path length byte", {0xC1, 1, 2, 3}},
               {"path longer than the plaintext", {0x3F, 1, 2, 3}},
               {"path fills the block, no extra type", Bytes(16, 0x0F)}};
  uint8_t tag = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = c.plaintext;
    // The third plaintext already has 16 bytes and keeps its content; the shorter two are filled
    // up to a whole block.
    plain.resize(16, tag++);  // distinct packets
    Bytes payload = {self.mesh.self_id.pub_key[0], peer.mesh.self_id.pub_key[0]};
    uint8_t env[64];
    // The result is the 2-byte MAC followed by one 16-byte block, n = 18, and it goes behind the
    // destination and source hashes.
    int n = mesh::Utils::encryptThenMAC(secret, env, plain.data(), (int)plain.size());
    payload.insert(payload.end(), env, env + n);
    mesh::DispatcherAction a = receive(make(PAYLOAD_PATH_RETURN, ROUTE_FLOOD, 0, payload));
    EXPECT_TRUE(isRetransmit(a));  // nothing taken, so repeated as for another node
  }
  EXPECT_EQ(self.mesh.paths.size(), 0u);
}

TEST_F(RoutingTest, CiphertextsThatAreNotWholeBlocksAreRejectedEvenWithAValidMac) {
  // The key of a well-known channel lets anyone compute the MAC: a 184-byte group payload would
  // decrypt to 192 bytes.
  mesh::GroupChannel ch;
  memset(ch.secret, 0x3C, 16);
  ch.hash[0] = 0x90;
  self.mesh.channels.push_back(ch);
  ASSERT_EQ(sodium_init() >= 0, true);
  // With 3 bytes of hash and MAC, 181 gives the largest payload, 184 bytes; rounded up to blocks
  // it would be 192. 17 is one byte over a block, 15 one short of it.
  for (size_t cipher_len : {181u, 17u, 15u}) {
    SCOPED_TRACE(cipher_len);
    Bytes payload = {0x90, 0, 0};
    for (size_t i = 0; i < cipher_len; i++) payload.push_back((uint8_t)(i + cipher_len));
    uint8_t mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    // The MAC is rebuilt by hand because the group builder always pads to whole blocks:
    // HMAC-SHA256 over the ciphertext, keyed with the 32-byte secret and cut to its first two
    // bytes.
    crypto_auth_hmacsha256_init(&st, ch.secret, 32);
    crypto_auth_hmacsha256_update(&st, &payload[3], cipher_len);
    crypto_auth_hmacsha256_final(&st, mac);
    payload[1] = mac[0];
    payload[2] = mac[1];
    receive(make(PAYLOAD_GROUP_TEXT, ROUTE_FLOOD, 0, payload));
  }
  EXPECT_EQ(self.mesh.group_data.size(), 0u);

  // A well-formed packet on the same channel is delivered, which shows that the channel was set up
  // properly and the rejections above came from the ciphertext lengths.
  mesh::Packet* good = peer.mesh.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, (const uint8_t*)"hello", 5);
  peer.mesh.sendFlood(good);
  air(peer, peer.takeOutbound(), self);
  ASSERT_EQ(self.mesh.group_data.size(), 1u);
  EXPECT_EQ(0, memcmp(self.mesh.group_data[0].data(), "hello", 5));
}

TEST_F(RoutingTest, AnonymousRequestIsDecryptedWithTheKeyItCarries) {
  uint8_t secret[32];
  // self does not have this sender in its peer list. It can still derive the same secret because
  // the packet carries the sender's public key.
  other.mesh.self_id.calcSharedSecret(secret, self.mesh.self_id);
  mesh::Packet* p = other.mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, other.mesh.self_id, self.mesh.self_id,
                                                  secret, (const uint8_t*)"login", 5);
  other.mesh.sendFlood(p);
  air(other, other.takeOutbound(), self);
  ASSERT_EQ(self.mesh.anon_data.size(), 1u);
  EXPECT_EQ(0, memcmp(self.mesh.anon_data[0].data(), "login", 5));
}

TEST_F(RoutingTest, AdvertsAreVerifiedOwnOnesIgnoredBeforeTheSeenTable) {
  self.mesh.forward = true;
  const uint8_t app[2] = {0x81, 'x'};
  mesh::Packet* own = self.mesh.createAdvert(self.mesh.self_id, app, 2);
  // The route is set directly instead of calling sendFlood, which would record the packet in the
  // seen table and defeat the check below.
  own->header |= ROUTE_FLOOD;
  // The copy is needed because receive() releases the packet before the table is asked about it.
  mesh::Packet copy = *own;
  EXPECT_EQ(receive(own), mesh::DISPATCH_RELEASE);
  EXPECT_FALSE(self.tables.wasSeen(&copy));
  EXPECT_EQ(self.mesh.adverts.size(), 0u);

  mesh::Packet* theirs = peer.mesh.createAdvert(peer.mesh.self_id, app, 2);
  peer.mesh.sendFlood(theirs);
  mesh::Packet* on_air = peer.takeOutbound();
  // The frame is kept so that the same advert can be parsed again later with one byte changed.
  Bytes frame = encode(on_air);
  peer.mesh.releasePacket(on_air);
  mesh::Packet* p = self.mesh.obtainNewPacket();
  ASSERT_TRUE(self.mesh.tryParsePacket(p, frame.data(), (int)frame.size()));
  mesh::DispatcherAction a = self.mesh.onRecvPacket(p);
  EXPECT_TRUE(isRetransmit(a));
  EXPECT_EQ(priorityOf(a), 1);
  self.mesh.releasePacket(p);
  ASSERT_EQ(self.mesh.adverts.size(), 1u);
  EXPECT_TRUE(self.mesh.adverts[0].matches(peer.mesh.self_id));
  EXPECT_EQ(self.mesh.advert_data[0], (Bytes{0x81, 'x'}));

  // A damaged signature: neither delivered nor repeated, but remembered.
  frame[frame.size() - 3] ^= 0x01;
  // The frame ends with the two data bytes, so the flipped bit is in the last byte of the
  // signature. The change also makes the payload differ from the advert already seen.
  p = self.mesh.obtainNewPacket();
  ASSERT_TRUE(self.mesh.tryParsePacket(p, frame.data(), (int)frame.size()));
  mesh::Packet damaged = *p;
  EXPECT_EQ(receive(p), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.adverts.size(), 1u);
  EXPECT_TRUE(self.tables.wasSeen(&damaged));
}

TEST_F(RoutingTest, SendFloodRefusesTracesAndHashSizesOutsideOneToThree) {
  // A hash size of 0 or 4 cannot be expressed as a valid path length byte. A refused packet must
  // also go back to the pool, as the free count below confirms.
  for (uint8_t size : {0, 4}) {
    self.mesh.sendFlood(self.mesh.createRawData((const uint8_t*)"a", 1), 0, size);
  }
  self.mesh.sendFlood(self.mesh.createTrace(1, 2, 0));
  EXPECT_EQ(self.pool.getOutboundTotal(), 0);
  EXPECT_EQ(self.pool.getFreeCount(), 16);

  uint16_t codes[2] = {0x1234, 0};
  self.mesh.sendFlood(self.mesh.createRawData((const uint8_t*)"b", 1), codes, 0, 3);
  ASSERT_EQ(self.pool.getOutboundTotal(), 1);
  mesh::Packet* p = self.pool.getOutboundByIdx(0);
  EXPECT_EQ(p->getRouteType(), ROUTE_FLOOD_WITH_CODES);
  EXPECT_EQ(p->transport_codes[0], 0x1234);
  // No hops yet, but the size is already recorded: (3 - 1) << 6 is 0x80. Repeaters take the hash
  // size from this byte.
  EXPECT_EQ(p->path_len, 0x80);
  EXPECT_TRUE(self.tables.wasSeen(p));  // our own flood heard back is a duplicate
}

TEST_F(RoutingTest, SendOperationsGiveTheirPriorities) {
  struct {
    const char* name;
    std::function<void()> send;
    uint8_t route;
  } cases[] = {
      {"flood advert", [&] { self.mesh.sendFlood(self.mesh.createAdvert(self.mesh.self_id, nullptr, 0)); },
       ROUTE_FLOOD},
      {"direct text",
       [&] {
         const uint8_t path[1] = {9};
         self.mesh.sendDirect(self.mesh.createDatagram(PAYLOAD_TEXT, peer.mesh.self_id,
                                                       self.mesh.peers[0].secret, (const uint8_t*)"x", 1),
                              path, 1);
       },
       ROUTE_DIRECT},
      {"zero-hop raw", [&] { self.mesh.sendZeroHop(self.mesh.createRawData((const uint8_t*)"r", 1)); },
       ROUTE_DIRECT},
  };
  // The advert is queued first on purpose, so that its leaving last is due to its priority and not
  // to the order of queuing.
  for (auto& c : cases) c.send();
  ASSERT_EQ(self.pool.getOutboundTotal(), 3);
  // Lower values go first: the zero-hop and the direct packet (0) before the advert (3).
  clock.now += 1;
  self.radio.airtime_base_ms = 1;
  runAll({&self}, 20);
  ASSERT_EQ(self.radio.sent.size(), 3u);
  // Text and raw data have the same priority and leave in the order in which they were queued.
  EXPECT_EQ(self.radio.sent[0][0] >> 2, PAYLOAD_TEXT);
  EXPECT_EQ(self.radio.sent[1][0] >> 2, PAYLOAD_RAW);
  EXPECT_EQ(self.radio.sent[2][0] >> 2, PAYLOAD_ADVERT);
  // The low two header bits are the route. Sending order is cases 1, 2, 0, which (i + 1) % 3
  // reproduces.
  for (int i = 0; i < 3; i++) EXPECT_EQ(self.radio.sent[i][0] & 3, cases[(i + 1) % 3].route);
}

TEST_F(RoutingTest, ZeroHopRawIsReportedOnceAndFloodedRawIgnored) {
  EXPECT_EQ(receive(make(PAYLOAD_RAW, ROUTE_DIRECT, 0, {1, 2, 3})), mesh::DISPATCH_RELEASE);
  // An identical payload counts as a duplicate. The flooded one after it has new bytes, so it is
  // the route that gets it ignored.
  EXPECT_EQ(receive(make(PAYLOAD_RAW, ROUTE_DIRECT, 0, {1, 2, 3})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(receive(make(PAYLOAD_RAW, ROUTE_FLOOD, 0, {4, 5, 6})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.raw_count, 1);
}

TEST_F(RoutingTest, ControlDataReachesOnlyDirectNeighboursAndEmptyPayloadsNothing) {
  self.mesh.forward = true;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  EXPECT_EQ(receive(make(PAYLOAD_CONTROL, ROUTE_DIRECT, 0, {0x81, 1})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.control_count, 1);
  // This node is the next hop and forwarding is on, yet control data with any hop left is neither
  // delivered nor passed on.
  EXPECT_EQ(receive(make(PAYLOAD_CONTROL, ROUTE_DIRECT, 1, {0x82, 1}, {me})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(receive(make(PAYLOAD_CONTROL, ROUTE_DIRECT, 0, {})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(receive(make(PAYLOAD_CONTROL, ROUTE_FLOOD, 0, {0x83})), mesh::DISPATCH_RELEASE);
  // Direct and without hops, but the top bit of the first byte is clear, unlike in the accepted
  // 0x81, so it is not reported.
  EXPECT_EQ(receive(make(PAYLOAD_CONTROL, ROUTE_DIRECT, 0, {0x01})), mesh::DISPATCH_RELEASE);
  EXPECT_EQ(self.mesh.control_count, 1);
}

TEST_F(RoutingTest, TraceIsExtendedByItsNextHopAndReportedWhereItEnds) {
  self.mesh.forward = true;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  // One-byte hashes (flags 0): route me, 0x77. Arrives with no SNR bytes yet.
  mesh::Packet* p = make(PAYLOAD_TRACE, ROUTE_DIRECT, 0, {1, 0, 0, 0, 2, 0, 0, 0, 0, me, 0x77});
  // A trace uses the path field for signal values instead of hops: each node on the route appends
  // the value it received the packet with, here -29 as a signed byte.
  p->_snr = -29;
  mesh::DispatcherAction a = self.mesh.onRecvPacket(p);
  ASSERT_TRUE(isRetransmit(a));
  EXPECT_EQ(priorityOf(a), 5);
  // The path length counts the recorded values and so also points at the next hop in the payload.
  // At 0 that was this node's hash, at 1 it is 0x77.
  EXPECT_EQ(p->path_len, 1);
  EXPECT_EQ((int8_t)p->path[0], -29);
  self.mesh.releasePacket(p);

  // All hops recorded: the trace ends here.
  EXPECT_EQ(receive(make(PAYLOAD_TRACE, ROUTE_DIRECT, 2, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0x76, 0x77}, {10, 20})),
            mesh::DISPATCH_RELEASE);
  // Two values for two hops mean that no hop is left. The receiver reports the trace even though
  // its own hash is not on the route.
  ASSERT_EQ(self.mesh.traces.size(), 1u);
  EXPECT_EQ(self.mesh.traces[0].tag, 1u);
  EXPECT_EQ(self.mesh.traces[0].auth_code, 2u);
  EXPECT_EQ(self.mesh.traces[0].snrs, (Bytes{10, 20}));
  EXPECT_EQ(self.mesh.traces[0].hashes, (Bytes{0x76, 0x77}));
}

TEST_F(RoutingTest, MalformedTracesAreDroppedCleanly) {
  self.mesh.forward = true;
  const uint8_t me = self.mesh.self_id.pub_key[0];
  // 64 one-byte hops of which 63 have recorded their SNR: this node is the 64th.
  Bytes full = {1, 0, 0, 0, 2, 0, 0, 0, 0};
  full.insert(full.end(), 63, 0x11);
  full.push_back(me);
  // The header needs 9 bytes. Flags 3 means hashes of 1 << 3 = 8 bytes, of which only one is
  // present. A 64th value would carry the count over into the hash size bits. In the last case the
  // low six bits of 0x41 do point at this node, so only the size bits can be the reason for
  // dropping it.
  struct {
    const char* name;
    uint8_t path_len;
    Bytes payload;
  } cases[] = {
      {"shorter than its header", 0, {1, 0, 0, 0, 2, 0, 0, 0}},
      {"8-byte hash cut short", 0, {1, 0, 0, 0, 2, 0, 0, 0, 3, me}},
      {"63 SNR bytes already", 63, full},
      {"hash size bits in the path length", 0x41, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0x11, me}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full 64-byte path is supplied each time, so the claimed length never exceeds the bytes
    // that were set.
    EXPECT_EQ(receive(make(PAYLOAD_TRACE, ROUTE_DIRECT, c.path_len, c.payload, Bytes(64, 0))),
              mesh::DISPATCH_RELEASE);
  }
  EXPECT_EQ(self.mesh.traces.size(), 0u);
}

TEST_F(RoutingTest, TraceThatEndsHereWithAllItsSnrBytesIsReported) {
  // 63 one-byte hops, each of which recorded its SNR: the largest count the path length byte holds.
  Bytes payload = {7, 0, 0, 0, 8, 0, 0, 0, 0};
  Bytes snrs(63), hops(63);
  // Distinct values in both lists reveal any shift or swap between signal values and hashes.
  for (int i = 0; i < 63; i++) {
    snrs[i] = (uint8_t)(i + 1);
    hops[i] = (uint8_t)(0x80 + i);
  }
  payload.insert(payload.end(), hops.begin(), hops.end());
  // 63 values for 63 hops is complete and needs no further entry, in contrast to the dropped trace
  // with 64 hops.
  EXPECT_EQ(receive(make(PAYLOAD_TRACE, ROUTE_DIRECT, 63, payload, snrs)), mesh::DISPATCH_RELEASE);
  ASSERT_EQ(self.mesh.traces.size(), 1u);
  EXPECT_EQ(self.mesh.traces[0].tag, 7u);
  EXPECT_EQ(self.mesh.traces[0].snrs, snrs);
  EXPECT_EQ(self.mesh.traces[0].hashes, hops);
}

TEST_F(RoutingTest, SendDirectAppendsTraceHopsToThePayloadWithinItsLimit) {
  const uint8_t hops[4] = {1, 2, 3, 4};
  self.mesh.sendDirect(self.mesh.createTrace(5, 6, 0), hops, 4);
  ASSERT_EQ(self.pool.getOutboundTotal(), 1);
  mesh::Packet* p = self.pool.getOutboundByIdx(0);
  // The 9-byte header plus four hops. The path stays empty because it collects the signal values
  // on the way.
  EXPECT_EQ(p->payload_len, 13);
  EXPECT_EQ(p->path_len, 0);
  EXPECT_EQ(p->getRouteType(), ROUTE_DIRECT);

  uint8_t many[176] = {0};
  // 9 + 176 = 185 bytes is one over the payload limit of 184, so nothing is queued and the packet
  // is released. The one packet missing from the pool is the trace queued before.
  self.mesh.sendDirect(self.mesh.createTrace(5, 7, 0), many, 176);
  EXPECT_EQ(self.pool.getOutboundTotal(), 1);
  EXPECT_EQ(self.pool.getFreeCount(), 15);
}

}  // namespace

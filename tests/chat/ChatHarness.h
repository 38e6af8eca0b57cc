/*
 * Drives chat nodes through simulated time and radio so tests can check what they send and report.
 * Network::run adds a millisecond to the shared clock, then calls loop() on each node. What a node
 * sends goes through startSendRaw into its radio, and the poll of isSendComplete that finds the
 * airtime over copies the frame into the queues of the radios in reach, where recvRaw picks it up.
 * The chat layer then calls the overrides of TestChatNode, which append to public vectors and
 * answer from public policy fields. Tests set those policies first, run the network and read the
 * vectors.
 */
#pragma once
// A scripted medium for chat-layer tests: nodes built on BaseChatMesh share one fake millisecond clock
// and exchange frames through fake radios, in-process, without sleeping.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Radio.h"
#include "helpers/BaseChatMesh.h"
#include "helpers/LittleEndian.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/StaticPoolPacketManager.h"
#include "helpers/StdRNG.h"
#include "helpers/TxtDataHelpers.h"

namespace chat_test {

struct SharedMillis : public mesh::MillisecondClock {
  uint64_t now = 1000;
  uint64_t getMillis() override { return now; }
};

struct SettableRTC : public mesh::RTCClock {
  uint32_t time = 1700000000;
  uint32_t getCurrentTime() override { return time; }
  void setCurrentTime(uint32_t t) override { time = t; }
};

class FakeRadio;

/// Who hears whom; every completed transmission is logged.
struct Air {
  SharedMillis clock;
  std::vector<FakeRadio*> radios;
  std::set<std::pair<int, int>> links;  // empty: everybody hears everybody
  struct Tx {
    int from;
    std::vector<uint8_t> frame;
    uint64_t at;
  };
  std::vector<Tx> log;

  // Links are directed pairs of sender and receiver. The first link ends the
  // everybody-hears-everybody default: after link(1, 2) alone, node 3 neither hears nor reaches
  // anyone.
  bool hears(int rx, int tx) const { return links.empty() || links.count({tx, rx}) > 0; }
  void link(int a, int b) {
    links.insert({a, b});
    links.insert({b, a});
  }
};

/// Airtime: a fixed 20 ms plus 1 ms per byte; frames reach every neighbour when transmission ends.
class FakeRadio : public mesh::Radio {
 public:
  FakeRadio(Air& air, int id) : _air(air), _id(id) { air.radios.push_back(this); }

  static uint32_t airtimeFor(int len) { return 20 + uint32_t(len); }

  // Takes one whole frame off the queue per call. Bytes beyond sz are dropped with it, not kept
  // for the next call, and 0 is the answer when no frame is waiting.
  int recvRaw(uint8_t* bytes, int sz) override {
    if (_rx.empty()) return 0;
    std::vector<uint8_t> f = std::move(_rx.front());
    _rx.pop_front();
    int n = int(f.size()) < sz ? int(f.size()) : sz;
    memcpy(bytes, f.data(), size_t(n));
    return n;
  }
  uint32_t getEstAirtimeFor(int len_bytes) override { return airtimeFor(len_bytes); }
  float packetScore(float snr, int packet_len) override {
    (void)snr, (void)packet_len;
    return 1.0f;
  }
  // Copies the bytes, so the caller may reuse its buffer at once. There is room for one
  // transmission: a second start before isSendComplete has returned true replaces the first, which
  // is then neither logged nor delivered.
  bool startSendRaw(const uint8_t* bytes, int len) override {
    _tx.assign(bytes, bytes + len);
    _tx_end = _air.clock.now + airtimeFor(len);
    _sending = true;
    return true;
  }
  // The poll itself delivers the frame, so nothing arrives until the sender asks. A 30-byte frame
  // started at 1000 ends at 1050: polls up to 1049 return false, the first one from 1050 on logs
  // and delivers it, and later ones return false again until the next start.
  bool isSendComplete() override {
    if (!_sending || _air.clock.now < _tx_end) return false;
    _sending = false;
    _air.log.push_back({_id, _tx, _air.clock.now});
    for (FakeRadio* r : _air.radios) {
      if (r != this && _air.hears(r->_id, _id)) r->_rx.push_back(_tx);
    }
    return true;
  }
  void onSendFinished() override {}
  bool isInRecvMode() override { return !_sending; }

  int id() const { return _id; }

 private:
  Air& _air;
  int _id;
  std::deque<std::vector<uint8_t>> _rx;
  std::vector<uint8_t> _tx;
  uint64_t _tx_end = 0;
  bool _sending = false;
};

/// Deterministic bytes for identities and fillers.
struct SeededRNG : public mesh::RNG {
  uint32_t state;
  // The same id gives the same byte sequence in every run and every Network, and so the same node
  // identity. The arithmetic wraps modulo 2^32.
  explicit SeededRNG(uint32_t seed) : state(seed * 2654435761u + 1) {}
  void random(uint8_t* dest, size_t count) override {
    for (size_t i = 0; i < count; i++) {
      state = state * 1103515245u + 12345u;
      dest[i] = uint8_t(state >> 16);
    }
  }
};

/// A chat node that records what the chat layer tells it and answers with simple policies.
class TestChatNode : public BaseChatMesh {
 public:
  struct Parts {
    FakeRadio radio;
    SettableRTC rtc;
    SeededRNG rng;
    StaticPoolPacketManager pool{16};
    SimpleMeshTables tables;
    Parts(Air& air, int id) : radio(air, id), rng(uint32_t(id)) {}
  };

  TestChatNode(Air& air, int id) : TestChatNode(air, std::make_unique<Parts>(air, id)) {}

  // Events.
  struct Discovered {
    std::string name;
    // False when the advert was stored as a contact, true when it was only reported, for example
    // because a policy refused it or the table was full.
    bool is_new;
    uint8_t path_len;
  };
  struct Text {
    std::string from;
    uint32_t timestamp;
    std::string text;
    mesh::Packet* packet;
  };
  std::vector<Discovered> discovered;
  std::vector<Text> messages, commands, signed_messages, channel_messages;
  std::vector<std::string> signed_prefixes;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> channel_data;
  std::vector<std::vector<uint8_t>> requests;
  std::vector<std::vector<uint8_t>> anon_requests;  // decrypted plaintexts, with their padding
  std::vector<std::pair<std::string, std::vector<uint8_t>>> responses;
  std::vector<std::string> path_updates;
  std::vector<std::vector<uint8_t>> overwritten;
  int contacts_full = 0;
  int send_timeouts = 0;
  int acks_matched = 0;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> blobs;

  // Policies.
  std::set<uint8_t> refused_types;
  // 0 sets no limit. A value of 2 admits adverts with 0 or 1 hops and refuses those with 2 or
  // more.
  uint8_t max_hops = 0;
  bool overwrite_when_full = false;
  uint8_t extra_acks = 0;
  bool repeater = false;
  std::vector<uint8_t> request_reply;  // empty: no reply
  /// Ack codes this node waits for, each with the contact's key.
  std::map<uint32_t, mesh::Identity> expected_acks;

  Parts& parts() { return *_parts; }
  SettableRTC& rtc() { return _parts->rtc; }
  FakeRadio& radio() { return _parts->radio; }
  SimpleMeshTables& tables() { return _parts->tables; }
  StaticPoolPacketManager& pool() { return _parts->pool; }

  // Searches the transient slots too and returns the first match or null. The pointer names a
  // table slot, so removing an earlier regular contact can leave it on a different one.
  ContactInfo* contactNamed(const std::string& name) {
    for (int i = 0; i < num_contacts; i++) {
      if (name == contacts[i].name) return &contacts[i];
    }
    return nullptr;
  }
  ContactInfo& slot(int i) { return contacts[i]; }
  unsigned long sendTimeout() const { return txt_send_timeout; }

  // The protected parts the tests drive directly.
  using BaseChatMesh::allocateContactSlot;
  using BaseChatMesh::onAckRecv;
  using BaseChatMesh::onAdvertRecv;
  using BaseChatMesh::onGroupDataRecv;
  using BaseChatMesh::onPeerDataRecv;
  using BaseChatMesh::onPeerPathRecv;
  using BaseChatMesh::searchChannelsByHash;
  using BaseChatMesh::searchPeersByHash;
  using BaseChatMesh::temp_buf;

 protected:
  bool shouldAutoAddContactType(uint8_t type) const override { return refused_types.count(type) == 0; }
  bool shouldOverwriteWhenFull() const override { return overwrite_when_full; }
  uint8_t getAutoAddMaxHops() const override { return max_hops; }
  void onContactOverwrite(const uint8_t* pub_key) override {
    overwritten.emplace_back(pub_key, pub_key + PUBLIC_KEY_BYTES);
  }
  void onContactsFull() override { contacts_full++; }
  uint8_t getExtraAckTransmitCount() const override { return extra_acks; }
  bool allowPacketForward(const mesh::Packet* packet) const override {
    (void)packet;
    return repeater;
  }

  void onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len,
                           const uint8_t* path) override {
    (void)path;
    discovered.push_back({contact.name, is_new, path_len});
  }
  // Reads the code with the lowest byte first, so 78 56 34 12 becomes 0x12345678. A match is used
  // up: the same acknowledgement arriving again goes to checkConnectionsAck, as an unexpected code
  // does. The result is null if the contact has left the table, though acks_matched still counts.
  ContactInfo* processAck(const uint8_t* data) override {
    uint32_t code =
        uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
    auto it = expected_acks.find(code);
    if (it == expected_acks.end()) return checkConnectionsAck(data);
    // Must come before the erase, which ends the life of the key that it->second holds.
    ContactInfo* c = lookupContactByPubKey(it->second.pub_key, PUBLIC_KEY_BYTES);
    expected_acks.erase(it);
    acks_matched++;
    return c;
  }
  void onContactPathUpdated(const ContactInfo& contact) override { path_updates.push_back(contact.name); }
  void onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t ts, const char* text) override {
    messages.push_back({from.name, ts, text, packet});
  }
  void onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t ts,
                         const char* text) override {
    commands.push_back({from.name, ts, text, packet});
  }
  void onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t ts, const uint8_t* prefix,
                           const char* text) override {
    signed_messages.push_back({from.name, ts, text, packet});
    signed_prefixes.emplace_back(reinterpret_cast<const char*>(prefix), 4);
  }
  uint32_t calcFloodTimeoutMillisFor(uint32_t airtime) const override { return 500 + 16 * airtime; }
  uint32_t calcDirectTimeoutMillisFor(uint32_t airtime, uint8_t path_len) const override {
    // Only the low six bits of path_len count as hops, and one is added so that a path of zero
    // hops still gets time. With 50 ms airtime and two hops this gives 500 + (300 + 250) * 3 =
    // 2150 ms.
    return 500 + (6 * airtime + 250) * ((path_len & 63) + 1);
  }
  void onSendTimeout() override { send_timeouts++; }
  void onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t ts,
                            const char* text) override {
    (void)channel;
    channel_messages.push_back({"", ts, text, packet});
  }
  void onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                         const uint8_t* data, size_t data_len) override {
    (void)channel, (void)packet;
    channel_data.push_back({data_type, std::vector<uint8_t>(data, data + data_len)});
  }
  uint8_t onContactRequest(const ContactInfo& from, uint32_t ts, const uint8_t* data, uint8_t len,
                           uint8_t* reply) override {
    (void)from, (void)ts;
    requests.emplace_back(data, data + len);
    std::copy(request_reply.begin(), request_reply.end(), reply);
    return uint8_t(request_reply.size());
  }
  void onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                      uint8_t* data, size_t len) override {
    (void)packet, (void)secret, (void)sender;
    anon_requests.emplace_back(data, data + len);
  }
  void onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) override {
    responses.push_back({from.name, std::vector<uint8_t>(data, data + len)});
  }
  // A missing key and an empty blob both give 0. The destination size is not passed, so tests must
  // store only what the caller's buffer holds.
  int getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) override {
    auto it = blobs.find(std::vector<uint8_t>(key, key + key_len));
    if (it == blobs.end()) return 0;
    memcpy(dest_buf, it->second.data(), it->second.size());
    return int(it->second.size());
  }
  bool putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) override {
    blobs[std::vector<uint8_t>(key, key + key_len)] = std::vector<uint8_t>(src_buf, src_buf + len);
    return true;
  }

 private:
  // The base receives references into *parts before the pointer moves into _parts. The move leaves
  // the heap object where it is, so they stay valid, but parts itself is null afterwards and the
  // body has to use _parts.
  TestChatNode(Air& air, std::unique_ptr<Parts> parts)
      : BaseChatMesh(parts->radio, air.clock, parts->rng, parts->rtc, parts->pool, parts->tables),
        _parts(std::move(parts)) {
    self_id = mesh::LocalIdentity(&_parts->rng);
    begin();
  }

  std::unique_ptr<Parts> _parts;
};

/// Several nodes on one medium, run in 1 ms steps. Nodes are never destroyed: like the node's own
/// pool, a packet pool lives as long as the process.
struct Network {
  Air air;
  std::vector<TestChatNode*> nodes;

  // Ids start at 1 in each Network. The static vector keeps the nodes alive after the Network is
  // gone, yet they refer to its clock and medium, so loop() may be called only while it exists.
  TestChatNode& add() {
    static auto* all_nodes = new std::vector<TestChatNode*>();
    all_nodes->push_back(new TestChatNode(air, int(nodes.size()) + 1));
    nodes.push_back(all_nodes->back());
    return *nodes.back();
  }
  void run(uint64_t millis) {
    for (uint64_t i = 0; i < millis; i++) {
      // Time moves before the nodes run, and they run in the order they were added. A frame
      // completed by one node can thus be picked up by a later node in the same step, but by an
      // earlier one only in the next.
      air.clock.now++;
      for (TestChatNode* n : nodes) n->loop();
    }
  }
  /// Runs until `done` holds or `limit` ms have passed; true if it held.
  template <typename F>
  bool runUntil(F done, uint64_t limit = 60000) {
    // The condition is tested before each step, so one that already holds costs no time, and once
    // more after the last step.
    for (uint64_t i = 0; i < limit; i++) {
      if (done()) return true;
      run(1);
    }
    return done();
  }
};

/// Makes each node a contact of the others, named as given, the way an advert would.
inline void introduce(TestChatNode& a, const char* a_name, TestChatNode& b, const char* b_name) {
  ContactInfo ca, cb;
  ca.id = b.self_id;
  StrHelper::strncpy(ca.name, b_name, sizeof(ca.name));
  ca.type = ADV_TYPE_CHAT;
  ca.out_path_len = OUT_PATH_UNKNOWN;
  a.addContact(ca);
  cb.id = a.self_id;
  StrHelper::strncpy(cb.name, a_name, sizeof(cb.name));
  cb.type = ADV_TYPE_CHAT;
  cb.out_path_len = OUT_PATH_UNKNOWN;
  b.addContact(cb);
}

}  // namespace chat_test

#pragma once
// Companion nodes under test: MyMesh on the scripted air and clock of the chat tests, with a file tree
// of its own and an in-memory transport that plays the application.

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MyMesh.h"
#include "TamrinBoard.h"
#include "chat/ChatHarness.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/LittleEndian.h"
#include "support/TempDir.h"

namespace companion_test {

using chat_test::Air;
using chat_test::FakeRadio;
using chat_test::SeededRNG;
using chat_test::SettableRTC;
using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(uint8_t(v));
  return b;
}

inline void append(Bytes& b, const void* src, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(src);
  b.insert(b.end(), p, p + len);
}

inline void appendLE32(Bytes& b, uint32_t v) {
  uint8_t le[4];
  putLE32(le, v);
  append(b, le, 4);
}

/// A chat-node contact with a made-up key (bytes first_byte, first_byte + 1, ...) and no known path.
inline ContactInfo contactWithKey(uint8_t first_byte, const char* name) {
  ContactInfo c;
  for (int i = 0; i < PUBLIC_KEY_BYTES; i++) c.id.pub_key[i] = uint8_t(first_byte + i);
  StrHelper::strncpy(c.name, name, sizeof(c.name));
  c.type = ADV_TYPE_CHAT;
  c.out_path_len = OUT_PATH_UNKNOWN;
  return c;
}

/// The application's end of the companion transport.
class FakeApp : public BaseSerialInterface {
 public:
  std::deque<Bytes> to_node;
  std::vector<Bytes> from_node;
  bool connected = true;
  bool write_busy = false;
  /// Frames the node tried to write that no companion frame can carry.
  int oversized_writes = 0;

  void enable() override { _enabled = true; }
  void disable() override { _enabled = false; }
  bool isEnabled() const override { return _enabled; }
  bool isConnected() const override { return connected; }
  bool isWriteBusy() const override { return write_busy; }
  size_t writeFrame(const uint8_t src[], size_t len) override {
    if (len > COMPANION_FRAME_MAX) oversized_writes++;
    if (!_enabled || len == 0 || len > COMPANION_FRAME_MAX) return 0;
    from_node.emplace_back(src, src + len);
    return len;
  }
  size_t checkRecvFrame(uint8_t dest[]) override {
    if (!_enabled || to_node.empty()) return 0;
    Bytes f = std::move(to_node.front());
    to_node.pop_front();
    size_t n = std::min(f.size(), COMPANION_FRAME_MAX);
    if (n > 0) memcpy(dest, f.data(), n);
    return n;
  }

  /// Frames the node wrote with this code.
  std::vector<Bytes> withCode(uint8_t code) const {
    std::vector<Bytes> out;
    for (const Bytes& f : from_node)
      if (!f.empty() && f[0] == code) out.push_back(f);
    return out;
  }

 private:
  bool _enabled = false;
};

struct RadioParams {
  float freq = 0, bw = 0;
  uint8_t sf = 0, cr = 0;
};

/// The radio settings a node applied, recorded instead of reaching a driver, and counters the test sets.
class RecordingRadioControl : public RadioControl {
 public:
  struct Counters {
    uint32_t recv, sent, recv_errors;
  };

  RadioParams params;
  /// Every call, refused or not.
  std::vector<RadioParams> applied;
  int8_t tx_power = 0;
  bool boosted_gain = false;
  bool refuse = false;
  /// A driver that refuses some values (having applied the others).
  std::function<bool(const RadioParams&)> accepts = [](const RadioParams&) { return true; };
  Counters counters{};

  bool setParams(float freq, float bw, uint8_t sf, uint8_t cr) override {
    RadioParams p{freq, bw, sf, cr};
    applied.push_back(p);
    if (refuse || !accepts(p)) return false;
    params = p;
    return true;
  }
  void setTxPower(int8_t dbm) override { tx_power = dbm; }
  bool setRxBoostedGainMode(bool on) override {
    boosted_gain = on;
    return true;
  }
  uint32_t getPacketsRecv() const override { return counters.recv; }
  uint32_t getPacketsRecvErrors() const override { return counters.recv_errors; }
  uint32_t getPacketsSent() const override { return counters.sent; }
};

/// The simulator board, whose reboot is only counted.
class RecordingBoard : public TamrinBoard {
 public:
  int reboots = 0;
  void reboot() override { reboots++; }
};

/// The rescue console's stream: the one a test gives, else nothing to read and output dropped.
class ConsoleStream : public Stream {
 public:
  Stream* target = nullptr;
  int available() override { return target ? target->available() : 0; }
  int read() override { return target ? target->read() : -1; }
  int peek() override { return target ? target->peek() : -1; }
  size_t write(uint8_t c) override { return target ? target->write(c) : 1; }
};

/// What a test node owns; built before the node itself, which refers to it.
struct TestNodeParts {
  FakeRadio radio;
  SettableRTC rtc;
  SeededRNG rng;
  StaticPoolPacketManager pool{COMPANION_PACKET_POOL_SIZE};
  SimpleMeshTables tables;
  PortduinoMeshFS fs;
  DataStore store;
  FakeApp app;
  RecordingBoard board;
  SensorManager sensors;
  RecordingRadioControl radio_control;
  ConsoleStream console;
  GetrandomRNG keys;

  TestNodeParts(Air& air, int id, const std::string& root) : radio(air, id), rng(uint32_t(id)), store(fs, rtc) {
    fs.setRoot(root);
  }
  NodeServices services() { return NodeServices{board, sensors, radio_control, console, keys, fs}; }
};

/// A companion node on the scripted air. Radio settings and restarts are recorded, not applied.
class TestNode : private TestNodeParts, public MyMesh {
 public:
  using RadioParams = companion_test::RadioParams;

  TestNode(Air& air, int id, const std::string& root)
      : TestNodeParts(air, id, root),
        MyMesh(radio, air.clock, rng, rtc, pool, tables, store, services()),
        _air(air) {}
  ~TestNode() override {
    auto& radios = _air.radios;
    radios.erase(std::remove(radios.begin(), radios.end(), &radio), radios.end());
  }

  /// Starts the node as setup does: store, node, transport.
  void start() {
    store.begin();
    begin(false);
    startInterface(app);
  }

  // Settings the node applied; a test sets refuse_radio_params to play a driver that says no.
  RadioParams& radio_params = radio_control.params;
  int8_t& tx_power = radio_control.tx_power;
  bool& boosted_gain = radio_control.boosted_gain;
  bool& refuse_radio_params = radio_control.refuse;
  int& reboots = board.reboots;

  FakeApp& application() { return app; }
  SettableRTC& clock() { return rtc; }
  FakeRadio& fakeRadio() { return radio; }
  StaticPoolPacketManager& packetPool() { return pool; }
  DataStore& dataStore() { return store; }
  RecordingRadioControl& radioControl() { return radio_control; }
  PortduinoMeshFS& files() { return fs; }
  SensorManager& sensorStub() { return sensors; }
  /// Runs the rescue console on this stream from now on.
  void useConsole(Stream& s) { console.target = &s; }
  NodePrefs& prefs() { return _prefs; }

  /// Sends one command frame, runs one pass, and returns what the node wrote during it.
  std::vector<Bytes> exchange(const Bytes& frame) {
    size_t before = app.from_node.size();
    app.to_node.push_back(frame);
    loop();
    return std::vector<Bytes>(app.from_node.begin() + long(before), app.from_node.end());
  }
  /// The one reply to a command: the last frame written in its pass, since the mesh runs first in a
  /// pass and pushes it raises come before the reply; empty when nothing was written.
  Bytes command(const Bytes& frame) {
    std::vector<Bytes> out = exchange(frame);
    return out.empty() ? Bytes() : out.back();
  }

  ContactInfo* contactByKey(const uint8_t* key) { return lookupContactByPubKey(key, PUBLIC_KEY_BYTES); }
  ContactInfo* contactNamed(const char* name) {
    for (int i = 0; i < num_contacts; i++)
      if (strcmp(contacts[i].name, name) == 0) return &contacts[i];
    return nullptr;
  }

  void sendFloodScopedForTest(const ContactInfo& to, mesh::Packet* pkt) { sendFloodScoped(to, pkt, 0); }

  // The protected parts the tests drive directly.
  using MyMesh::CmdSpec;
  using MyMesh::findCommand;
  using MyMesh::addToOfflineQueue;
  using MyMesh::app_target_ver;
  using MyMesh::calcDirectTimeoutMillisFor;
  using MyMesh::calcFloodTimeoutMillisFor;
  using MyMesh::calcRxDelay;
  using MyMesh::dirty_contacts_expiry;
  using MyMesh::expectAck;
  using MyMesh::getDirectRetransmitDelay;
  using MyMesh::getExtraAckTransmitCount;
  using MyMesh::getFromOfflineQueue;
  using MyMesh::getRetransmitDelay;
  using MyMesh::markContactsDirty;
  using MyMesh::next_ack_idx;
  using MyMesh::pending_discovery;
  using MyMesh::pending_login;
  using MyMesh::pending_req;
  using MyMesh::pending_status;
  using MyMesh::pending_telemetry;
  using MyMesh::processAck;
  using MyMesh::send_scope;
  using MyMesh::send_unscoped;
  using MyMesh::shouldAutoAddContactType;
  using MyMesh::shouldOverwriteWhenFull;

 private:
  Air& _air;
};

/// Companion nodes sharing one scripted air and clock, each with its own file tree that outlives a
/// restart of the node.
class CompanionMesh {
 public:
  ~CompanionMesh() { nodes.clear(); }

  /// A new node with a fresh file tree; started unless start is false.
  TestNode& add(bool start = true) {
    roots.push_back(std::make_unique<testsupport::TempDir>());
    return place(int(nodes.size()), start);
  }
  /// Replaces node i by a new process on the same file tree (memory is lost, files stay).
  TestNode& restart(int i, bool start = true) {
    nodes[size_t(i)].reset();
    return place(i, start);
  }
  TestNode& node(int i) { return *nodes[size_t(i)]; }
  const std::string& root(int i) const { return roots[size_t(i)]->path(); }

  /// Runs every node's loop for ms of scripted time, step ms at a time.
  void run(uint64_t ms, uint64_t step = 5) {
    for (uint64_t t = 0; t < ms; t += step) {
      air.clock.now += step;
      for (auto& n : nodes)
        if (n) n->loop();
    }
  }

  Air air;
  std::vector<std::unique_ptr<TestNode>> nodes;
  std::vector<std::unique_ptr<testsupport::TempDir>> roots;

 private:
  TestNode& place(int i, bool start) {
    if (size_t(i) >= nodes.size()) nodes.resize(size_t(i) + 1);
    nodes[size_t(i)] = std::make_unique<TestNode>(air, i + 1, roots[size_t(i)]->path());
    if (start) nodes[size_t(i)]->start();
    return *nodes[size_t(i)];
  }
};

}  // namespace companion_test

#pragma once
// A companion node for fuzzing: started afresh for every input on the same scratch file tree, which
// is emptied first and given the same key pair, so that every input meets the same node.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include <NodeContext.h>

#include "companion/CompanionHarness.h"

namespace fuzzsupport {

using companion_test::Bytes;

inline void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
  }
}

/// The platform's time on the scripted air's clock: a node's pauses (a wipe waits a second before
/// it reboots) pass at once instead of in real time.
class AirTime : public platform::TimeSource {
 public:
  explicit AirTime(chat_test::SharedMillis& clock) : _clock(clock) {}
  uint64_t monotonicNanos() override { return _clock.now * 1000000u + _sub_ms_ns; }
  void sleepMicros(uint64_t us) override {
    uint64_t ns = _sub_ms_ns + us * 1000u;
    _clock.now += ns / 1000000u;
    _sub_ms_ns = ns % 1000000u;
  }

 private:
  chat_test::SharedMillis& _clock;
  uint64_t _sub_ms_ns = 0;
};

/// Node: companion_test::TestNode or a class derived from it with the same constructor.
template <typename Node>
class FuzzNodeOf {
 public:
  FuzzNodeOf() {
    // Diagnostics of a thousand starts a second would only slow the search down.
    if (freopen("/dev/null", "w", stdout) == nullptr) perror("stdout");
    companion_test::CompanionMesh first;
    first.add();
    std::ifstream in(first.root(0) + KEY_FILE, std::ios::binary);
    _key_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  /// A node started on an emptied tree that holds only the fixed key pair.
  Node& fresh() {
    _node.reset();
    _air.log.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(_root.path(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::create_directories(_root.path() + "/identity", ignored);
    std::ofstream(_root.path() + KEY_FILE, std::ios::binary) << _key_file;
    _node = std::make_unique<Node>(_air, 1, _root.path());
    _node->start();
    return *_node;
  }

  /// Drains the node and ends it, so that an input leaves nothing allocated behind.
  void finish() {
    drain();
    _node.reset();
  }

  /// Runs the node until its queues are empty and checks that every packet went back to the pool.
  void drain() {
    require(_node->application().oversized_writes == 0, "the node wrote a frame longer than a companion frame");
    for (int pass = 0; pass < 200; pass++) {
      uint64_t wait = _node->millisUntilDue(60000);
      _air.clock.now += wait > 0 ? wait : 1;
      _node->loop();
      if (_node->packetPool().getFreeCount() == COMPANION_PACKET_POOL_SIZE && !_node->isTransmitting()) return;
    }
    require(_node->packetPool().getFreeCount() == COMPANION_PACKET_POOL_SIZE, "packets were not returned to the pool");
  }

  chat_test::Air& air() { return _air; }
  const std::string& root() const { return _root.path(); }

 private:
  static constexpr const char* KEY_FILE = "/identity/_main.id";
  chat_test::Air _air;
  AirTime _time{_air.clock};
  platform::NodeContext _context{_time};
  platform::CurrentNode _current{_context};
  testsupport::TempDir _root{access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
  std::string _key_file;
  std::unique_ptr<Node> _node;
};

using CompanionFuzzNode = FuzzNodeOf<companion_test::TestNode>;

}  // namespace fuzzsupport

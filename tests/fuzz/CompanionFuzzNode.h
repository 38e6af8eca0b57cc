#pragma once
// A companion node for fuzzing: started afresh for every input on the same file tree, which holds
// only the same key pair each time, so that every input meets the same node.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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
  /// Back to the clock's first reading.
  void restart() {
    _clock.now = chat_test::SharedMillis().now;
    _sub_ms_ns = 0;
  }
  void sleepMicros(uint64_t us) override {
    uint64_t ns = _sub_ms_ns + us * 1000u;
    _clock.now += ns / 1000000u;
    _sub_ms_ns = ns % 1000000u;
  }

 private:
  chat_test::SharedMillis& _clock;
  uint64_t _sub_ms_ns = 0;
};

/// Where a fuzzed node keeps its files: in memory, which costs no system call, or on the host's disk,
/// where a check can see that nothing outside the node's tree was touched.
enum class FuzzTree { InMemory, OnDisk };

/// Node: companion_test::TestNode or a class derived from it with the same constructor.
template <typename Node>
class FuzzNodeOf {
 public:
  explicit FuzzNodeOf(FuzzTree tree = FuzzTree::InMemory) : _on_disk(tree == FuzzTree::OnDisk) {
    // Diagnostics of a thousand starts a second would only slow the search down.
    if (freopen("/dev/null", "w", stdout) == nullptr) perror("stdout");
    // The same key pair in every process, so that an input replays alike anywhere, and a seed sealed
    // to this node still opens in the next run.
    companion_test::CompanionMesh first;
    companion_test::TestNode& keeper = first.add(false);
    keeper.dataStore().begin();
    chat_test::SeededRNG rng(KEY_SEED);
    require(keeper.dataStore().saveMainIdentity(mesh::LocalIdentity(&rng)), "cannot save the node's key pair");
    std::ifstream in(first.root(0) + KEY_FILE, std::ios::binary);
    _key_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    _start_tree.mkdir("/identity");
    *_start_tree.create(KEY_FILE) = _key_file;
  }

  /// A node started on a tree that holds only the fixed key pair. The node lives in the same place
  /// for every input, so that no input pays for a large allocation.
  Node& fresh() {
    _node.reset();
    _air.log.clear();
    // The same instant for every input: a clock carried over would make an input's outcome depend
    // on the inputs before it (timers, and millis wrapping within hours of scripted time).
    _time.restart();
    if (_on_disk)
      emptyDiskTree();
    else
      _tree = _start_tree;
    _node.emplace(_air, 1, _root.path());
    if (!_on_disk) _node->files().useMemory(&_tree);
    _node->start();
    return *_node;
  }

  /// The node's files when they are kept in memory.
  fs::MemoryTree& tree() { return _tree; }

  /// Drains the node and ends it, so that an input leaves nothing allocated behind: libFuzzer runs
  /// an input again under the leak checker whenever it allocated more than it freed.
  void finish() {
    drain();
    _node.reset();
    _tree.clear();
    std::vector<chat_test::Air::Tx>().swap(_air.log);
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
  static constexpr uint32_t KEY_SEED = 1;

  void emptyDiskTree() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(_root.path(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::create_directories(_root.path() + "/identity", ignored);
    std::ofstream(_root.path() + KEY_FILE, std::ios::binary) << _key_file;
  }

  chat_test::Air _air;
  AirTime _time{_air.clock};
  platform::NodeContext _context{_time};
  platform::CurrentNode _current{_context};
  testsupport::TempDir _root{access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
  bool _on_disk;
  std::string _key_file;
  fs::MemoryTree _start_tree, _tree;
  std::optional<Node> _node;
};

using CompanionFuzzNode = FuzzNodeOf<companion_test::TestNode>;

}  // namespace fuzzsupport

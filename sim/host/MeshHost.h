#pragma once
// A whole mesh in one process on virtual time: hosted companion nodes on one medium, run one at a
// time by a scheduler that owns the clock, with the clock rules of the virtual-time ether, its
// control commands and its log. See sim/README.md ("The mesh host").
#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CompanionWatch.h"
#include "EtherControl.h"
#include "HostedNode.h"
#include "MediumRelay.h"

namespace meshhost {

struct HostSettings {
  /// The nodes' wall clock at time 0 (default 2026-01-01T00:00:00Z, as the virtual-time ether's).
  int64_t wallAtZeroUs = 1767225600ll * 1000000;
  /// Of the link-loss draws and of each node's chip (and so its random numbers).
  uint64_t seed = 0;
  /// Where each node's console lines go, one file per node named as the launcher names a node
  /// process's ("node<ID>.log"); empty: the host's standard output.
  std::string nodeOutputDir;
};

struct HostCounters {
  uint64_t transmissions, deliveries, lost, inaudible;
  /// How often time moved, and how many node runs it took.
  uint64_t steps, runs;
};

class MeshHost : public simradio::MediumRelay, private NodeHost {
 public:
  MeshHost(const simradio::Topology& topology, FILE* log, const HostSettings& settings);
  ~MeshHost() override;

  /// A node with its file tree at root and its companion port on "host:port"; it starts (joins)
  /// when time first moves or at once when asked for by a control command.
  bool addNode(int32_t id, const std::string& root, const std::string& companion, std::string& error);
  bool listenControl(const std::string& host_port, std::string& error) { return _control.listen(host_port, error); }
  std::string controlAddress() const { return _control.address(); }
  /// The node's companion address.
  std::string companionAddress(int32_t id);

  /// Serves control commands and companion connections, and runs time when told, until stop_fd is
  /// readable.
  void run(int stop_fd);
  /// For a program that drives the host itself (tests): takes what arrived on the companion ports
  /// and runs what it causes at the present instant; or runs time on to instant.
  void takeInput();
  void runUntil(uint64_t instant);
  /// A node stopped as by a stop signal (what it holds for its files written, then its memory
  /// dropped), or started afresh from its files, at the present instant; false when there is no
  /// such node.
  bool stopNode(int32_t id);
  /// A node killed: its memory dropped with what it had not written, at the present instant; it
  /// stays a station until the medium next has something for it.
  bool killNode(int32_t id);
  bool startNode(int32_t id);
  uint64_t now() const { return _now; }
  HostCounters counters() const;

 private:
  struct Held {
    bool cut;
    simradio::AirFrame frame;  // a cut: sender and seq only
    uint64_t onAirNs;
  };
  struct QueueEntry {
    uint64_t at;
    uint32_t index;
  };
  /// Companion input given ahead for an instant, through the control connection: what the node's
  /// client would send then, taken by the node at that instant as if it had just arrived.
  struct GivenInput {
    uint64_t at;
    uint64_t order;  // as given, for equal instants
    uint32_t index;
    std::vector<uint8_t> bytes;
  };
  static bool laterInput(const GivenInput& a, const GivenInput& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
  }
  /// The heap's order: earliest first, then lowest id (nodes are kept in id order).
  static bool later(const QueueEntry& a, const QueueEntry& b) { return a.at != b.at ? a.at > b.at : a.index > b.index; }

  // The medium's side.
  uint64_t nowNs() const override { return _now; }
  uint64_t originNs() const override { return 0; }
  void deliver(int32_t id, const simradio::AirFrame& frame, float rssi, float snr) override;
  void passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) override;
  // The nodes' side: what they send at an instant is held until every node due then has run.
  void transmit(const simradio::AirFrame& frame) override;
  void transmitCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) override;

  /// Starts every node, the first time time is asked to move.
  void start();
  HostedNode* find(int32_t id);
  /// Where the node is in id order (or would be).
  uint32_t indexOf(int32_t id) const;
  /// Builds the node from its files at the present instant: it joins the medium.
  void boot(HostedNode& node);
  /// The node ends by itself (a reboot): it gives its id back at once.
  void leave(HostedNode& node);
  /// The node is stopped as by a signal: it ends at once, and leaves the medium.
  void end(HostedNode& node);
  /// A killed node leaves the medium now.
  void findGone(HostedNode& node);
  /// Queues the node at its wake-up time (once per time).
  void schedule(uint32_t index);
  /// Runs every node due at the present instant and relays what they sent, round after round,
  /// until nothing is left to do at it.
  void settle();
  void relayHeld();
  /// Hands the earliest given input due at the present instant to its node; false when none is due.
  bool takeGivenInput();
  /// "input AT ID HEX": queues the bytes for node ID at instant AT; the answer.
  std::string giveInput(const std::string& args);
  /// Moves time to the earliest wake-up within the run under way; false when the run has ended.
  bool stepTime();
  void logMembership(const char* event, int32_t id);
  void flushMembership();

  /// Waits for control lines and companion input (blocking when time stands still); false once
  /// stopped.
  bool serveOutside(int stop_fd, bool block);
  void runControl(const simradio::EtherControl::Command& command);
  std::string stationList() const;
  uint64_t chipSeed(int32_t id) const;

  HostSettings _settings;
  uint64_t _now = 0;
  /// In id order.
  std::vector<std::unique_ptr<HostedNode>> _nodes;
  std::vector<uint64_t> _queuedAt;
  std::vector<QueueEntry> _queue;  // a heap: earliest first, then lowest id
  std::vector<Held> _held;
  std::vector<GivenInput> _given;  // a heap: earliest first, then in the order given
  uint64_t _givenCount = 0;
  std::vector<std::pair<int32_t, std::string>> _membership;
  bool _started = false;
  simradio::EtherControl _control;
  std::vector<simradio::EtherControl::Command> _commands;
  std::vector<pollfd> _fds;
  CompanionWatch _companions;
  bool _running = false;
  uint64_t _runUntil = 0;
  uint64_t _runClient = 0;
  uint64_t _steps = 0;
  uint64_t _runs = 0;
};

}  // namespace meshhost

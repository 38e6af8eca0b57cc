#pragma once
// One companion node inside the mesh host: the same node code as the node program, with its own
// node context, clock, file tree, identity, settings, chip model and companion port. Its memory
// (the instance) can be dropped and built afresh from its files, as a process is killed and
// started again; its port stays.
#include <ChipHal.h>
#include <NodeContext.h>
#include <Sx1262Chip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CompanionSocket.h"
#include "DataStore.h"
#include "MyMesh.h"
#include "NodeClock.h"
#include "NodeRNG.h"
#include "TamrinBoard.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/MultiSerialInterface.h"
#include "helpers/SensorManager.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/portduino/PortduinoMeshFS.h"
#include "helpers/radiolib/CustomSX1262Wrapper.h"

namespace meshhost {

/// What a hosted node asks of its host.
class NodeHost {
 public:
  virtual ~NodeHost() = default;
  /// The node's chip starts a transmission at the node's time.
  virtual void transmit(const simradio::AirFrame& frame) = 0;
  /// The node's chip stopped its frame seq on_air_ns after it began.
  virtual void transmitCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) = 0;
};

/// What a node is started with.
struct NodeSetup {
  int32_t id;
  std::string root;  // its file tree; its storage switch is the file beside it, root + ".storage"
  uint64_t chipSeed;
  int64_t wallAtZeroUs;
  std::string output;  // the file its console lines go to, over all its starts (empty: the host's standard output)
};

class HostedNode : private simradio::ChipHost {
 public:
  HostedNode(NodeHost& host, const NodeSetup& setup);
  HostedNode(const HostedNode&) = delete;
  HostedNode& operator=(const HostedNode&) = delete;
  ~HostedNode() override;

  int32_t id() const { return _setup.id; }
  const std::string& root() const { return _setup.root; }
  CompanionSocket& companion() { return _companion; }
  /// Opens the node's output file afresh; false with the reason in error.
  bool openOutput(std::string& error);
  bool running() const { return _instance != nullptr; }

  /// Builds the node from its files and runs its start-up at instant now; false when it could not
  /// start (its radio did not answer), and it stays stopped.
  bool start(uint64_t now);
  /// Ends the node as a stop signal ends a node process: it writes what it still holds for its
  /// files, then its memory goes; its files and port stay.
  void stop() { end(true); }
  /// Ends the node as a kill ends a node process: its memory goes with what it had not written. Its
  /// last wake-up stays, when the host finds it gone (as the ether finds a killed station when it
  /// next has something for it).
  void kill() {
    uint64_t last = _wake_at;
    end(false);
    _wake_at = last;
    _killed = true;
  }
  /// Killed and not yet found gone.
  bool killed() const { return _killed; }
  /// Something for the killed node arrived at instant now: it is found gone then.
  void dueAt(uint64_t now) { _wake_at = std::min(_wake_at, now); }
  /// The host found it gone.
  void forget() { _killed = false, _wake_at = UINT64_MAX; }

  /// The instant (the host's time) at which the node next has something to do.
  uint64_t wakeAt() const { return _wake_at; }
  /// Runs the node at the host's instant now: its chip's due work, and its loop when that or its
  /// idle deadline or input woke it, until it waits again.
  void run(uint64_t now);
  /// Input arrived on its companion port: it runs at the present instant.
  void claim(uint64_t now) { _woken = true, _wake_at = now; }
  /// Another station's frame reaches its antenna at the host's instant now.
  void arrive(uint64_t now, const simradio::AirFrame& frame, float rssi, float snr);
  void cutShort(uint64_t now, int32_t sender, uint32_t seq, uint64_t on_air_ns);
  void setCaptureDb(double db) { _capture_db = db; }
  /// Whether the node asked to be restarted (a reboot); cleared by the call.
  bool takeRebootRequest();

 private:
  struct Runtime;
  struct Instance;

  void onPinChange(int, int) override {}  // the node reads its pins through its hardware layer
  void onTransmit(const simradio::AirFrame& frame) override;
  void onTransmitCut(uint32_t seq, uint64_t on_air_ns) override;
  /// The loop until it would wait, then the time it waits for.
  void runLoop();
  void scheduleWait(uint32_t max_ms);
  void end(bool write_pending);

  NodeHost& _host;
  NodeSetup _setup;
  CompanionSocket _companion;
  std::unique_ptr<FILE, int (*)(FILE*)> _output{nullptr, fclose};
  std::unique_ptr<Runtime> _runtime;
  std::unique_ptr<Instance> _instance;
  double _capture_db = 6.0;
  uint64_t _idle_until = UINT64_MAX;
  uint64_t _wake_at = UINT64_MAX;
  bool _woken = false;
  bool _killed = false;
};

}  // namespace meshhost

#include "HostedNode.h"

#include <Log.h>
#include <simradio_portduino.h>

#include <cerrno>
#include <cstring>

namespace meshhost {

namespace {

/// The simulator board, whose reboot restarts the node inside the host instead of ending it.
class HostedBoard : public TamrinBoard {
 public:
  explicit HostedBoard(int32_t id) : _id(id) {}
  bool reboot_requested = false;
  void reboot() override { reboot_requested = true; }

 protected:
  /// A hosted node has no link variables: its id is the host's, and its air is the host's medium.
  void printNodeLine() override { fprintf(nodeOutput(), "node: %d, on the mesh host's medium\n", int(_id)); }

 private:
  int32_t _id;
};

/// The longest a loop pass lets the node idle, as the node program's loop.
constexpr uint32_t MAX_IDLE_MS = 5000;

/// The node's storage switch: the file beside its tree, as the launcher places a node process's.
std::string storageSwitch(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + ".storage";
}

}  // namespace

/// The node's time and context, made first: the rest is built while the context is current, so that
/// what binds to the current node binds to this one.
struct HostedNode::Runtime {
  explicit Runtime(uint64_t now) : clock(now) {}
  NodeClock clock;
  platform::NodeContext context{clock};
};

/// The node's memory: everything a process of it would hold, wired as the node program wires its
/// globals.
struct HostedNode::Instance {
  Instance(HostedNode& node, Runtime& runtime, const NodeSetup& setup)
      : clock(runtime.clock),
        context(runtime.context),
        chip(node, setup.chipSeed),
        board(setup.id),
        rtc(clock, setup.wallAtZeroUs),
        store(fs, rtc),
        mesh(radio_driver, fast_rng, rtc, tables, store,
             NodeServices{board, sensors, radio_driver, node._companion, identity_rng, fs}) {}

  NodeClock& clock;
  platform::NodeContext& context;
  simradio::Sx1262Chip chip;
  ChipHal hal{chip, context, MODULE_PIN_RESET, MODULE_PIN_BUSY, MODULE_PIN_DIO1};
  Module module{&hal, MODULE_PIN_NSS, MODULE_PIN_DIO1, MODULE_PIN_RESET, MODULE_PIN_BUSY};
  CustomSX1262 radio{&module};
  HostedBoard board;
  CustomSX1262Wrapper radio_driver{radio, board};
  SensorManager sensors;
  PortduinoMeshFS fs;
  NodeRtcClock rtc;
  DataStore store;
  NodeRNG fast_rng;
  GetrandomRNG identity_rng;
  SimpleMeshTables tables;
  MultiSerialInterface interfaces;
  ArduinoSerialInterface serial_interface;
  MyMesh mesh;
};

HostedNode::HostedNode(NodeHost& host, const NodeSetup& setup) : _host(host), _setup(setup) {}

HostedNode::~HostedNode() { stop(); }

bool HostedNode::openOutput(std::string& error) {
  if (_setup.output.empty()) return true;
  _output.reset(fopen(_setup.output.c_str(), "we"));
  if (!_output) error = "cannot write " + _setup.output + ": " + strerror(errno);
  return bool(_output);
}

bool HostedNode::start(uint64_t now) {
  stop();
  _runtime = std::make_unique<Runtime>(now);
  platform::CurrentNode here(_runtime->context);
  _runtime->context.setOutput(_output.get());
  _runtime->context.files().setRoot(_setup.root);
  _runtime->context.files().setStorageSwitch(storageSwitch(_setup.root));
  // Its stop or kill ends no process: what it handed to the system stays, so its saves need not wait
  // for the disk. The host puts them on the disk as it ends.
  _runtime->context.files().setDurability(fs::Durability::System);
  _instance = std::make_unique<Instance>(*this, *_runtime, _setup);
  Instance& n = *_instance;
  n.chip.setCaptureDb(_capture_db);
  // The node program's setup, in its order.
  n.board.begin();
  if (!n.radio.std_init(nullptr)) {
    stop();
    return false;
  }
  n.fast_rng.begin(long(n.radio_driver.getRngSeed()));
  n.fs.begin();
  n.store.begin();
  n.mesh.begin(false);
  n.serial_interface.begin(_companion);
  n.interfaces.addInterface(InterfaceType::USB, &n.serial_interface);
  n.mesh.startInterface(n.interfaces);
  n.sensors.begin();
  n.board.onBootComplete();
  _woken = true;  // the first loop pass follows at once
  runLoop();
  return true;
}

void HostedNode::end(bool write_pending) {
  if (!_instance) return;
  {
    platform::CurrentNode here(_runtime->context);
    if (write_pending) _instance->mesh.finishPendingWrites();
    _instance.reset();
  }
  _runtime.reset();
  _companion.disconnect();
  _wake_at = UINT64_MAX;
  _idle_until = UINT64_MAX;
  _woken = false;
}

void HostedNode::run(uint64_t now) {
  if (!_instance) return;
  Instance& n = *_instance;
  n.clock.catchUp(now);
  platform::CurrentNode here(n.context);
  runLoop();
}

void HostedNode::runLoop() {
  Instance& n = *_instance;
  volatile uint8_t* irq = n.context.interruptState();
  for (;;) {
    // The wait in progress: the chip's due work; a rise of DIO1 wakes the loop.
    bool flagged = irq && (*irq & RADIO_IRQ_FLAG);
    n.hal.pollPinsAt(n.clock.now());
    if (irq && !flagged && (*irq & RADIO_IRQ_FLAG)) _woken = true;
    if (!_woken && n.clock.now() < _idle_until) break;
    _woken = false;
    n.mesh.loop();
    n.interfaces.loop();
    n.sensors.loop();
    n.rtc.tick();
    if (n.board.reboot_requested) break;
    scheduleWait(_companion.idleBound(n.mesh.idleBound(MAX_IDLE_MS)));
  }
  _wake_at = n.clock.toHost(std::min(_idle_until, n.chip.nextWake(true)));
}

void HostedNode::scheduleWait(uint32_t max_ms) {
  Instance& n = *_instance;
  if (max_ms == 0) {
    _woken = true;
    return;
  }
  // As the node program's idle wait, readings in its order: the start of the wait, then the part of
  // the current millisecond already gone (whole milliseconds were counted from millis).
  uint64_t start = n.context.nowNanos();
  uint64_t wait_us = uint64_t(max_ms) * 1000u - n.context.micros() % 1000u;
  _idle_until = start + wait_us * 1000u;
}

void HostedNode::arrive(uint64_t now, const simradio::AirFrame& frame, float rssi, float snr) {
  if (!_instance) return;
  Instance& n = *_instance;
  n.clock.catchUp(now);
  n.chip.arrive(n.clock.now(), frame, rssi, snr);
  _wake_at = std::min(_wake_at, n.clock.toHost(n.chip.nextWake(true)));
}

void HostedNode::cutShort(uint64_t now, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  if (!_instance) return;
  Instance& n = *_instance;
  n.clock.catchUp(now);
  n.chip.cutShort(n.clock.now(), sender, seq, on_air_ns);
  _wake_at = std::min(_wake_at, n.clock.toHost(n.chip.nextWake(true)));
}

bool HostedNode::takeRebootRequest() {
  if (!_instance || !_instance->board.reboot_requested) return false;
  _instance->board.reboot_requested = false;
  return true;
}

void HostedNode::onTransmit(const simradio::AirFrame& frame) {
  simradio::AirFrame stamped = frame;
  stamped.sender = _setup.id;
  _host.transmit(stamped);
}

void HostedNode::onTransmitCut(uint32_t seq, uint64_t on_air_ns) { _host.transmitCut(_setup.id, seq, on_air_ns); }

}  // namespace meshhost

#include "MeshHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "StationSeed.h"
#include "Utils.h"

namespace meshhost {

namespace {

/// While time runs, outside input is looked at once per this many steps: a step then costs no
/// system call, and input still claims an instant soon (a scenario talks to nodes while time stands
/// still, when it is looked at at once).
constexpr uint64_t STEPS_BETWEEN_LOOKS = 256;
constexpr uint64_t NOT_QUEUED = UINT64_MAX;

/// Puts on the disk what was written below each of the roots, once per file system they are on.
void syncFileSystemsOf(const std::vector<std::string>& roots) {
  std::set<dev_t> synced;
  for (const std::string& root : roots) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && synced.insert(st.st_dev).second) syncfs(fd);
    if (fd >= 0) close(fd);
  }
}

}  // namespace

MeshHost::MeshHost(const simradio::Topology& topology, FILE* log, const HostSettings& settings)
    : MediumRelay(topology, log, settings.seed), _settings(settings) {
  _capture.useVirtualTime(settings.wallAtZeroUs);
}

MeshHost::~MeshHost() {
  // Each node writes what it still holds as it ends. Its saves reached the system only (HostedNode),
  // which a node's end inside the host does not lose; a clean end of the host leaves them on the disk.
  std::vector<std::string> roots;
  for (const auto& node : _nodes) roots.push_back(node->root());
  _nodes.clear();
  syncFileSystemsOf(roots);
}

bool MeshHost::addNode(int32_t id, const std::string& root, const std::string& companion, std::string& error) {
  if (find(id)) {
    error = "node " + std::to_string(id) + " is given twice";
    return false;
  }
  std::string output;
  if (!_settings.nodeOutputDir.empty()) output = _settings.nodeOutputDir + "/node" + std::to_string(id) + ".log";
  auto node = std::make_unique<HostedNode>(static_cast<NodeHost&>(*this),
                                           NodeSetup{id, root, chipSeed(id), _settings.wallAtZeroUs, output});
  if (!node->openOutput(error) || !node->companion().listen(companion, error)) return false;
  node->setCaptureDb(_medium.captureDb());
  _nodes.insert(_nodes.begin() + indexOf(id), std::move(node));
  _queuedAt.assign(_nodes.size(), NOT_QUEUED);
  return true;
}

std::string MeshHost::companionAddress(int32_t id) {
  HostedNode* n = find(id);
  return n ? n->companion().address() : "";
}

uint32_t MeshHost::indexOf(int32_t id) const {
  auto at = std::lower_bound(_nodes.begin(), _nodes.end(), id,
                             [](const std::unique_ptr<HostedNode>& n, int32_t v) { return n->id() < v; });
  return uint32_t(at - _nodes.begin());
}

HostedNode* MeshHost::find(int32_t id) {
  uint32_t i = indexOf(id);
  return i < _nodes.size() && _nodes[i]->id() == id ? _nodes[i].get() : nullptr;
}

uint64_t MeshHost::chipSeed(int32_t id) const { return simradio::stationSeed(_settings.seed, id); }

HostCounters MeshHost::counters() const {
  const simradio::MediumCounters& m = _medium.counters();
  return {m.transmissions, m.deliveries, m.lost, m.inaudible, _steps, _runs};
}

void MeshHost::boot(HostedNode& node) {
  _medium.addStation(node.id());
  logMembership("join", node.id());
  if (!node.start(_now)) {
    _medium.removeStation(node.id());
    logMembership("gone", node.id());
  }
  schedule(indexOf(node.id()));
}

bool MeshHost::stopNode(int32_t id) {
  HostedNode* node = find(id);
  if (node) end(*node);
  return node != nullptr;
}

bool MeshHost::killNode(int32_t id) {
  HostedNode* node = find(id);
  if (node && node->running()) {
    // A killed node process never answers again: the ether finds it gone when it next has
    // something for it (the last wake-up the station reported, or a frame), not at the kill.
    node->kill();
    schedule(indexOf(id));
  }
  return node != nullptr;
}

void MeshHost::findGone(HostedNode& node) {
  node.forget();
  _medium.removeStation(node.id());
  logMembership("gone", node.id());
}

bool MeshHost::startNode(int32_t id) {
  HostedNode* node = find(id);
  // A new process of a killed node takes its id, and the ether finds the old one gone first.
  if (node && node->killed()) findGone(*node);
  if (node && !node->running()) boot(*node);
  return node != nullptr;
}

void MeshHost::leave(HostedNode& node) {
  if (!node.running()) return;
  node.stop();
  _medium.removeStation(node.id());
  logMembership("leave", node.id());
}

void MeshHost::end(HostedNode& node) {
  if (!node.running()) return;
  // As a node process stopped by a signal on virtual time: it ends at this instant, and the ether
  // finds it gone.
  node.stop();
  _medium.removeStation(node.id());
  logMembership("gone", node.id());
}

void MeshHost::schedule(uint32_t index) {
  uint64_t at = _nodes[index]->wakeAt();
  if (at == UINT64_MAX || at == _queuedAt[index]) return;
  _queuedAt[index] = at;
  _queue.push_back({at, index});
  std::push_heap(_queue.begin(), _queue.end(), MeshHost::later);
}

void MeshHost::settle() {
  for (;;) {
    while (!_queue.empty() && _queue.front().at <= _now) {
      QueueEntry e = _queue.front();
      std::pop_heap(_queue.begin(), _queue.end(), MeshHost::later);
      _queue.pop_back();
      if (_queuedAt[e.index] != e.at) continue;  // moved since
      _queuedAt[e.index] = NOT_QUEUED;
      HostedNode& node = *_nodes[e.index];
      if (node.wakeAt() > _now) {
        schedule(e.index);
        continue;
      }
      if (node.killed()) {
        findGone(node);
        continue;
      }
      node.run(_now);
      _runs++;
      if (node.takeRebootRequest()) {
        // A reboot ends a node program, and its host starts it again.
        leave(node);
        boot(node);
      }
      schedule(e.index);
    }
    // Given input goes one at a time, each once all else at the instant is done: as a client's
    // commands sent one after another while time stands still.
    if (!_held.empty())
      relayHeld();
    else if (!takeGivenInput())
      return;
  }
}

bool MeshHost::takeGivenInput() {
  if (_given.empty() || _given.front().at > _now) return false;
  std::pop_heap(_given.begin(), _given.end(), MeshHost::laterInput);
  GivenInput input = std::move(_given.back());
  _given.pop_back();
  HostedNode& node = *_nodes[input.index];
  if (node.running() && node.companion().give(input.bytes.data(), input.bytes.size())) {
    node.claim(_now);
    schedule(input.index);
  }
  return true;
}

std::string MeshHost::giveInput(const std::string& args) {
  size_t a = args.find(' '), b = a == std::string::npos ? a : args.find(' ', a + 1);
  if (b == std::string::npos) return "error give input as input AT ID HEX";
  std::string at_text = args.substr(0, a), id_text = args.substr(a + 1, b - a - 1), hex = args.substr(b + 1);
  uint64_t at;
  size_t id;
  if (!simradio::parseDuration(at_text, at)) return "error not an instant: " + at_text;
  if (at < _now) return "error " + at_text + " is past (now " + std::to_string(_now) + ")";
  if (!simradio::parseCount(id_text, id) || !find(int32_t(id))) return "error no such node: " + id_text;
  std::vector<uint8_t> bytes(hex.size() / 2);
  if (hex.empty() || hex.size() % 2 || bytes.size() > CompanionSocket::RX_CAPACITY ||
      !mesh::Utils::fromHex(bytes.data(), int(bytes.size()), hex.c_str()))
    return "error not the hex of up to " + std::to_string(CompanionSocket::RX_CAPACITY) + " bytes: " + hex;
  _given.push_back({at, _givenCount++, indexOf(int32_t(id)), std::move(bytes)});
  std::push_heap(_given.begin(), _given.end(), MeshHost::laterInput);
  return "ok";
}

void MeshHost::relayHeld() {
  // In the order of sender and frame number, whatever order the nodes ran in.
  std::stable_sort(_held.begin(), _held.end(), [](const Held& a, const Held& b) {
    return a.frame.sender != b.frame.sender ? a.frame.sender < b.frame.sender : a.frame.seq < b.frame.seq;
  });
  std::vector<Held> round;
  round.swap(_held);
  for (const Held& h : round) {
    if (h.cut)
      relayCut(h.frame.sender, h.frame.seq, h.onAirNs);
    else
      relay(h.frame);
  }
  round.clear();
  if (_held.empty()) _held.swap(round);  // keeps the room for the next round
}

void MeshHost::deliver(int32_t id, const simradio::AirFrame& frame, float rssi, float snr) {
  HostedNode* node = find(id);
  if (!node) return;
  if (node->killed()) node->dueAt(_now);
  node->arrive(_now, frame, rssi, snr);
  schedule(indexOf(id));
}

void MeshHost::passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  HostedNode* node = find(id);
  if (!node) return;
  if (node->killed()) node->dueAt(_now);
  node->cutShort(_now, sender, seq, on_air_ns);
  schedule(indexOf(id));
}

void MeshHost::transmit(const simradio::AirFrame& frame) { _held.push_back({false, frame, 0}); }

void MeshHost::transmitCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  Held h{true, simradio::AirFrame(), on_air_ns};
  h.frame.sender = sender;
  h.frame.seq = seq;
  _held.push_back(h);
}

bool MeshHost::stepTime() {
  flushMembership();
  uint64_t next = UINT64_MAX;
  while (!_queue.empty()) {
    const QueueEntry& e = _queue.front();
    if (_queuedAt[e.index] == e.at) {
      next = e.at;
      break;
    }
    std::pop_heap(_queue.begin(), _queue.end(), MeshHost::later);
    _queue.pop_back();
  }
  // An instant of given input alone is where a client would have had time stand still: no step.
  uint64_t to = std::min(next, _given.empty() ? UINT64_MAX : _given.front().at);
  if (to > _runUntil) {
    _now = std::max(_now, _runUntil);
    _capture.writeDue(_now);
    _running = false;
    _log.flush();
    return false;
  }
  _now = std::max(_now, to);
  if (next == to) _steps++;
  _capture.writeDue(_now);
  return true;
}

void MeshHost::logMembership(const char* event, int32_t id) {
  char line[128];
  snprintf(line, sizeof(line), "\"event\":\"%s\",\"id\":%d", event, id);
  _membership.emplace_back(id, line);
}

void MeshHost::flushMembership() {
  // As on the virtual-time ether: logged when time next moves, in id order.
  std::stable_sort(_membership.begin(), _membership.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& m : _membership) _log.line("{\"t_ms\":%.3f,%s}\n", elapsedMs(), m.second.c_str());
  _membership.clear();
}

void MeshHost::start() {
  if (_started) return;
  _started = true;
  for (auto& node : _nodes) boot(*node);
}

void MeshHost::run(int stop_fd) {
  start();
  uint64_t looked_at = 0;
  for (;;) {
    settle();
    if (_running) {
      if (!stepTime()) {
        _control.answer(_runClient, "now " + std::to_string(_now));
        continue;
      }
      if (_steps - looked_at >= STEPS_BETWEEN_LOOKS) {
        looked_at = _steps;
        if (!serveOutside(stop_fd, false)) break;
      }
      continue;
    }
    _log.flush();
    if (!serveOutside(stop_fd, true)) break;
  }
  flushMembership();
  _log.flush();
}

void MeshHost::runUntil(uint64_t instant) {
  start();
  takeInput();
  _running = true;
  _runUntil = std::max(instant, _now);
  do settle();
  while (stepTime());
}

void MeshHost::takeInput() {
  start();
  serveOutside(-1, false);
  settle();
}

bool MeshHost::serveOutside(int stop_fd, bool block) {
  _companions.update(_nodes);
  _fds.clear();
  _fds.push_back({stop_fd, POLLIN, 0});
  _fds.push_back({_companions.fd(), POLLIN, 0});
  _control.addTo(_fds);
  if (poll(_fds.data(), nfds_t(_fds.size()), block ? -1 : 0) < 0) return true;
  if (stop_fd >= 0 && _fds[0].revents) return false;
  bool companion_input = _fds[1].revents != 0;
  _commands.clear();
  _control.collect(_fds, _commands);
  for (const auto& c : _commands) runControl(c);
  if (!companion_input) return true;
  // Input on a node's port claims the present instant for it.
  for (uint32_t index : _companions.collect(_nodes)) {
    HostedNode& node = *_nodes[index];
    if (node.running()) {
      node.claim(_now);
      schedule(index);
    }
  }
  return true;
}

void MeshHost::runControl(const simradio::EtherControl::Command& command) {
  const std::string& line = command.line;
  if (line == "now") {
    _control.answer(command.client, "now " + std::to_string(_now));
  } else if (line == "stations") {
    _control.answer(command.client, stationList());
  } else if (line.rfind("wait stations ", 0) == 0) {
    size_t count;
    if (!simradio::parseCount(line.substr(14), count))
      _control.answer(command.client, "error not a number of stations: " + line.substr(14));
    else
      _control.answer(command.client, stationList());  // every node joins as soon as it starts
  } else if (line.rfind("go ", 0) == 0) {
    std::string refusal;
    if (simradio::parseGo(line, _now, _running, _runUntil, refusal)) {
      _running = true;
      _runClient = command.client;
    } else {
      _control.answer(command.client, refusal);
    }
  } else if (line.rfind("input ", 0) == 0) {
    _control.answer(command.client, giveInput(line.substr(6)));
  } else if (simradio::Medium::isChange(line)) {
    // Faults a scenario puts on the medium, from this instant on.
    std::string error;
    _control.answer(command.client, _medium.change(line, error) ? "ok" : "error " + error);
  } else if (line.rfind("stop ", 0) == 0 || line.rfind("kill ", 0) == 0 || line.rfind("start ", 0) == 0) {
    std::string verb = line.substr(0, line.find(' '));
    std::string which = line.substr(verb.size() + 1);
    size_t id;
    bool known = simradio::parseCount(which, id) && (verb == "start" ? startNode(int32_t(id))
                                                     : verb == "stop" ? stopNode(int32_t(id))
                                                                      : killNode(int32_t(id)));
    _control.answer(command.client, known ? stationList() : "error no such node: " + which);
  } else {
    _control.answer(command.client, "error unknown command: " + line);
  }
}

std::string MeshHost::stationList() const {
  std::string text = "stations " + std::to_string(_medium.stations().size());
  for (int32_t id : _medium.stations()) text += " " + std::to_string(id);
  return text;
}

}  // namespace meshhost

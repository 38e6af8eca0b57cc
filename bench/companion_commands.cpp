// Companion commands: what handleCmdFrame costs for each command of the table (each at its smallest
// length with a zero body, on a node holding 100 contacts), reported as the median over the table;
// and the round trip of CMD_CLOCK_GET over TCP loopback through the real node process.
#include <Clock.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CompanionNodeProcess.h"
#include "MyMesh.h"
#include "QuietNode.h"
#include "helpers/StaticPoolPacketManager.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoRTCClock.h"

using namespace companion_bench;

namespace {

constexpr int CONTACTS_HELD = 100;
constexpr int RUNS_PER_COMMAND = 201;

/// The node's millisecond clock, moved on by the benchmark between commands, so that whatever a
/// command queued is sent and its airtime budget restored before the next one.
struct SteppedMillis : public mesh::MillisecondClock {
  uint64_t now = 1000;
  uint64_t getMillis() override { return now; }
};

class BenchNode : public MyMesh {
 public:
  using MyMesh::findCommand;
  using MyMesh::MyMesh;

  void queueForBench(const uint8_t* frame, int len) { addToOfflineQueue(frame, len); }

  /// The cost of one command frame in nanoseconds.
  uint64_t timeCommand(const uint8_t* frame, size_t len) {
    memcpy(cmd_frame, frame, len);
    uint64_t t0 = platform::monotonicNanos();
    handleCmdFrame(len);
    return platform::monotonicNanos() - t0;
  }
  /// Ends whatever a command left running (a contact stream, queued packets) before the next one.
  void settle(SteppedMillis& ms) {
    _iter_started = false;
    for (int i = 0; i < 100 && (i < 4 || _mgr->getFreeCount() < COMPANION_PACKET_POOL_SIZE); i++) {
      ms.now += 10000;
      loop();
    }
  }

};

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// A node on a quiet radio and a stepped clock with a scratch file tree and CONTACTS_HELD contacts.
struct BenchRig {
  std::string dir = scratchDir();
  QuietRadio radio;
  SteppedMillis ms;
  StdRNG rng;
  PortduinoRTCClock rtc;
  StaticPoolPacketManager pool{COMPANION_PACKET_POOL_SIZE};
  SimpleMeshTables tables;
  PortduinoMeshFS fs;
  DataStore store{fs, rtc};
  SinkApp app;
  QuietServices services;
  BenchNode node{radio, ms, rng, rtc, pool, tables, store, services.of(fs)};

  BenchRig() {
    fs.setRoot(dir);
    store.begin();
    node.begin(false);
    node.startInterface(app);
    for (int i = 0; i < CONTACTS_HELD; i++) node.addContact(contact(i));
  }
  ~BenchRig() { removeDir(dir); }

  static ContactInfo contact(int i) {
    ContactInfo c;
    for (int k = 0; k < PUBLIC_KEY_BYTES; k++) c.id.pub_key[k] = uint8_t(i * 7 + k + 1);
    c.type = ADV_TYPE_CHAT;
    c.out_path_len = OUT_PATH_UNKNOWN;
    snprintf(c.name, sizeof(c.name), "contact %d", i);
    return c;
  }

  /// The median cost of a frame over RUNS_PER_COMMAND runs; `before` runs untimed ahead of each.
  template <typename Before>
  uint64_t medianCost(const uint8_t* frame, size_t len, Before before) {
    std::vector<uint64_t> runs;
    for (int r = 0; r < RUNS_PER_COMMAND; r++) {
      before();
      runs.push_back(node.timeCommand(frame, len));
      node.settle(ms);
    }
    return median(runs);
  }
  uint64_t medianCost(const uint8_t* frame, size_t len) {
    return medianCost(frame, len, [] {});
  }
};

/// handleCmdFrame for every command of the table; the median of each command's median.
void BM_HandleCmdFrameMedianOverTable(benchmark::State& state) {
  BenchRig rig;
  struct Cost {
    int code;
    uint64_t ns;
    int reply, err;  // of the last run
  };
  std::vector<Cost> costs;
  for (auto _ : state) {
    costs.clear();
    for (int code = 0; code < 256; code++) {
      const auto* spec = BenchNode::findCommand(uint8_t(code));
      if (spec == nullptr) continue;
      uint8_t frame[COMPANION_FRAME_MAX] = {uint8_t(code)};
      uint64_t ns = rig.medianCost(frame, spec->min_len);
      costs.push_back({code, ns, rig.app.last_code, rig.app.last_err});
    }
  }
  std::vector<uint64_t> all;
  for (const Cost& c : costs) all.push_back(c.ns);
  auto dearest =
      std::max_element(costs.begin(), costs.end(), [](const Cost& x, const Cost& y) { return x.ns < y.ns; });
  state.counters["commands"] = double(costs.size());
  state.counters["median_ns"] = double(median(all));
  state.counters["max_ns"] = double(dearest->ns);
  state.counters["max_code"] = double(dearest->code);
  for (const Cost& c : costs)
    fprintf(stderr, "command %3d: %9llu ns  (reply %d, error %d)\n", c.code, (unsigned long long)c.ns,
            c.reply, c.err);
}
BENCHMARK(BM_HandleCmdFrameMedianOverTable)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Contact and message commands with the arguments an application sends, each one succeeding.
void BM_ContactAndMessageCommandsThatSucceed(benchmark::State& state) {
  BenchRig rig;
  ContactInfo last = BenchRig::contact(CONTACTS_HELD - 1), middle = BenchRig::contact(CONTACTS_HELD / 2);
  auto keyed = [](uint8_t code, const ContactInfo& c) {
    std::vector<uint8_t> f{code};
    f.insert(f.end(), c.id.pub_key, c.id.pub_key + PUBLIC_KEY_BYTES);
    return f;
  };
  std::vector<uint8_t> put(CONTACT_RECORD_BYTES, 0);
  put[0] = CMD_CONTACT_PUT;
  memcpy(&put[1], middle.id.pub_key, PUBLIC_KEY_BYTES);
  put[33] = ADV_TYPE_CHAT;
  put[35] = OUT_PATH_UNKNOWN;
  memcpy(&put[100], "renamed", 7);
  std::string text(32, 'm');
  std::vector<uint8_t> dm = {CMD_DM_SEND, TXT_TYPE_PLAIN, 0, 1, 2, 3, 4};
  dm.insert(dm.end(), last.id.pub_key, last.id.pub_key + 6);
  dm.insert(dm.end(), text.begin(), text.end());
  std::vector<uint8_t> channel = {CMD_CHANNEL_TEXT_SEND, 0, 0, 1, 2, 3, 4};
  channel.insert(channel.end(), text.begin(), text.end());
  uint8_t queued[40] = {RSP_DM};

  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool refill_inbox;
  } cases[] = {
      {"contact_get", keyed(CMD_CONTACT_GET, last), false},
      {"contact_put", put, false},
      {"path_forget", keyed(CMD_PATH_FORGET, middle), false},
      {"dm_send", dm, false},
      {"channel_text_send", channel, false},
      {"inbox_next", {CMD_INBOX_NEXT}, true},
      {"channel_get", {CMD_CHANNEL_GET, 0}, false},
      {"clock_get", {CMD_CLOCK_GET}, false},
      {"contact_list_begin", {CMD_CONTACT_LIST}, false},
  };
  for (auto _ : state) {
    for (const Case& c : cases) {
      uint64_t ns = rig.medianCost(c.frame.data(), c.frame.size(), [&] {
        if (c.refill_inbox) rig.node.queueForBench(queued, sizeof(queued));
      });
      state.counters[std::string(c.name) + "_ns"] = double(ns);
      if (rig.app.last_code == RSP_ERROR) state.SkipWithError(c.name);
    }
  }
}
BENCHMARK(BM_ContactAndMessageCommandsThatSucceed)->Iterations(1)->Unit(benchmark::kMillisecond);

/// CMD_CLOCK_GET from a TCP client to the real node and its RSP_CLOCK back.
void BM_ClockGetRoundTripOverTcp(benchmark::State& state) {
  std::string dir = scratchDir();
  int port = freePort();
  pid_t pid = startNode(dir, port);
  int s = connectToNode(port, 30000);
  const uint8_t clock_get[] = {CMD_CLOCK_GET};
  uint8_t buf[512];
  // The first answer shows that the node is up and past its start.
  if (s < 0 || roundTrip(s, clock_get, 1, buf, sizeof(buf), 30000) != 5)
    state.SkipWithError("the node never answered");
  std::vector<double> micros;
  for (auto _ : state) {
    uint64_t t0 = platform::monotonicNanos();
    size_t n = roundTrip(s, clock_get, 1, buf, sizeof(buf), 5000);
    double us = double(platform::monotonicNanos() - t0) / 1000.0;
    if (n != 5 || buf[3] != RSP_CLOCK) {
      state.SkipWithError("no RSP_CLOCK");
      break;
    }
    micros.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (!micros.empty()) {
    state.counters["median_us"] = median(micros);
    std::sort(micros.begin(), micros.end());
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
  if (s >= 0) close(s);
  stopNode(pid);
  removeDir(dir);
}
BENCHMARK(BM_ClockGetRoundTripOverTcp)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

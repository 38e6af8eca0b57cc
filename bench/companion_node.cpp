// The assembled companion node: what an idle node costs, how fast it is ready, and what one loop
// pass costs when nothing is due.
#include <Clock.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CompanionNodeProcess.h"
#include "ProcessCpu.h"
#include "QuietNode.h"
#include "helpers/ArduinoMillis.h"
#include "helpers/StaticPoolPacketManager.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoRTCClock.h"

namespace {

using namespace companion_bench;

/// Sends CMD_CLOCK_GET until a frame comes back; false after timeout_ms.
bool firstAnsweredFrame(int port, int timeout_ms) {
  int s = connectToNode(port, timeout_ms);
  if (s < 0) return false;
  const uint8_t frame[] = {CMD_CLOCK_GET};
  uint8_t buf[256];
  bool answered = roundTrip(s, frame, sizeof(frame), buf, sizeof(buf), timeout_ms) > 0;
  close(s);
  return answered;
}

/// A field of /proc/PID/smaps_rollup in kilobytes.
long rollupKb(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stol(line.substr(n + 1));
  return -1;
}

/// Process start to the first companion frame answered over TCP.
void BM_StartToFirstAnsweredFrame(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir = scratchDir();
    int port = freePort();
    uint64_t t0 = platform::monotonicNanos();
    pid_t pid = startNode(dir, port);
    bool ok = firstAnsweredFrame(port, 30000);
    double ms = double(platform::monotonicNanos() - t0) / 1e6;
    stopNode(pid);
    removeDir(dir);
    if (!ok) state.SkipWithError("the node never answered");
    state.SetIterationTime(ms / 1000.0);
    state.counters["ms"] = ms;
  }
}
BENCHMARK(BM_StartToFirstAnsweredFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

/// Idle nodes (OMBRIX_BENCH_NODES, default 10, so that shared pages are shared as in a real mesh),
/// calibrating their noise floor as they always do, watched for OMBRIX_IDLE_SECONDS (default 60).
void BM_IdleNodeCpuAndMemory(benchmark::State& state) {
  const char* env = getenv("OMBRIX_IDLE_SECONDS");
  int seconds = env && *env ? atoi(env) : 60;
  const char* nodes_env = getenv("OMBRIX_BENCH_NODES");
  int count = nodes_env && *nodes_env ? atoi(nodes_env) : 10;
  for (auto _ : state) {
    std::vector<std::string> dirs;
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
      dirs.push_back(scratchDir());
      int port = freePort();
      pids.push_back(startNode(dirs.back(), port));
      if (!firstAnsweredFrame(port, 30000)) state.SkipWithError("a node never answered");
    }
    platform::sleepMicros(2000000);
    uint64_t run0 = 0, run1 = 0;
    for (pid_t pid : pids) run0 += cpuNanos(pid);
    platform::sleepMicros(uint64_t(seconds) * 1000000u);
    for (pid_t pid : pids) run1 += cpuNanos(pid);
    double rss = 0, pss = 0;
    for (pid_t pid : pids) {
      rss += double(rollupKb(pid, "Rss"));
      pss += double(rollupKb(pid, "Pss"));
    }
    state.counters["cpu_percent_per_node"] = 100.0 * double(run1 - run0) / (double(seconds) * 1e9) / count;
    state.counters["rss_kb_per_node"] = rss / count;
    state.counters["pss_kb_per_node"] = pss / count;
    for (size_t i = 0; i < pids.size(); i++) {
      stopNode(pids[i]);
      removeDir(dirs[i]);
    }
  }
}
BENCHMARK(BM_IdleNodeCpuAndMemory)->Iterations(1)->Unit(benchmark::kSecond);

/// One pass of the node's loop with nothing received, queued or due.
void BM_LoopPassWithNothingDue(benchmark::State& state) {
  std::string dir = scratchDir();
  QuietRadio radio;
  ArduinoMillis ms;
  StdRNG rng;
  PortduinoRTCClock rtc;
  StaticPoolPacketManager pool(COMPANION_PACKET_POOL_SIZE);
  SimpleMeshTables tables;
  PortduinoMeshFS fs;
  fs.setRoot(dir);
  DataStore store(fs, rtc);
  store.begin();
  SinkApp app;
  QuietServices services;
  MyMesh node(radio, ms, rng, rtc, pool, tables, store, services.of(fs));
  node.begin(false);
  node.startInterface(app);
  for (auto _ : state) node.loop();
  removeDir(dir);
}
BENCHMARK(BM_LoopPassWithNothingDue)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();

// Idle-wait costs: wake latency across threads, and the CPU an idle node uses.
#include "idle.h"

#include <Clock.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCpu.h"

namespace {

/// tobu_wake on another thread until tobu_idle returns on this one.
void BM_WakeLatency(benchmark::State& state) {
  std::atomic<uint64_t> woke_at{0};
  std::atomic<bool> go{false}, quit{false};
  std::thread waker([&] {
    while (!quit) {
      if (!go.exchange(false)) {
        platform::sleepMicros(50);
        continue;
      }
      platform::sleepMicros(200);  // let the main thread settle into its wait
      woke_at = platform::monotonicNanos();
      tobu_wake();
    }
  });
  std::vector<double> samples;
  for (auto _ : state) {
    go = true;
    tobu_idle(5000);
    uint64_t back = platform::monotonicNanos();
    double us = double(back - woke_at.load()) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  quit = true;
  waker.join();
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_WakeLatency)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

/// Voluntary context switches of every thread of a process: a count of its wake-ups.
long wakeUps(pid_t pid) {
  long total = 0;
  std::string cmd = "cat /proc/" + std::to_string(pid) + "/task/*/status 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof(line), p)) {
    if (!strncmp(line, "voluntary_ctxt_switches:", 24)) total += atol(line + 24);
  }
  if (p) pclose(p);
  return total;
}

/// Starts a node, lets it settle, then watches it idle (OMBRIX_IDLE_SECONDS, default 60).
void BM_IdleNodeCpu(benchmark::State& state) {
  const char* env = getenv("OMBRIX_IDLE_SECONDS");
  int seconds = env && *env ? atoi(env) : 60;
  char tmpl[] = "/tmp/ombrix-idle-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "r", stdin);
      std::string node = std::string(OMBRIX_BIN_DIR) + "/ombrix-companion";
      execl(node.c_str(), node.c_str(), "--fsdir", dir.c_str(), nullptr);
      _exit(127);
    }
    platform::sleepMicros(2000000);
    uint64_t cpu0 = cpuNanos(pid);
    long wakes0 = wakeUps(pid);
    platform::sleepMicros(uint64_t(seconds) * 1000000u);
    uint64_t cpu1 = cpuNanos(pid);
    long wakes1 = wakeUps(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    state.counters["cpu_percent"] = 100.0 * double(cpu1 - cpu0) / (double(seconds) * 1e9);
    state.counters["cpu_us_per_s"] = double(cpu1 - cpu0) / 1e3 / seconds;
    state.counters["wakeups_per_5s"] = double(wakes1 - wakes0) * 5.0 / seconds;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}
BENCHMARK(BM_IdleNodeCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

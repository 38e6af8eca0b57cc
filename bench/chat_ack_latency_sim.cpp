// Time from sending a direct text to its acknowledgement on the simulated medium: real chat test
// node processes joined by the real ether, over one hop and over two (a repeater in the middle).
// Reported next to what the protocol requires: the airtime of every frame of the exchange (from the
// ether's log) plus the 200 ms acknowledgement delay. Nothing else is required here: the texts and
// acknowledgements go direct (no score-dependent receive delay), a repeater forwards direct packets
// at once, and listen-before-talk tests neither RSSI nor CAD by default. The delay runs on the
// dispatcher's millisecond clock, so it comes out between 199 and 200 ms. The remainder is the
// node's own cost per hop: the chip's turnarounds (SetTx switch and PA ramp, SetRx), the driver's
// commands, the medium's UDP hops, thread wake-ups, crypto, and the pipes to this program.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/Subprocess.h"

using testsupport::Subprocess;

namespace {

constexpr int WAIT_MS = 60000;
constexpr double ACK_DELAY_MS = 200;

size_t countOf(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) n++;
  return n;
}

bool waitCount(Subprocess& p, const std::string& needle, size_t times) {
  uint64_t end = platform::monotonicMillis() + WAIT_MS;
  while (countOf(p.output(), needle) < times) {
    if (platform::monotonicMillis() >= end) return false;
    p.waitFor("\x01never\x01", 1);
  }
  return true;
}

/// Sum of the airtimes of the transmissions logged from `from_line` on; advances `from_line`.
double airtimeMsSince(const std::filesystem::path& log, size_t& from_line) {
  std::ifstream in(log);
  std::string line;
  double sum = 0;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (n++ < from_line) continue;
    size_t at = line.find("\"airtime_us\":");
    if (line.find("\"event\":\"tx\"") != std::string::npos && at != std::string::npos) {
      sum += std::stod(line.substr(at + 13)) / 1000.0;
    }
  }
  from_line = n;
  return sum;
}

void ackLatencyOnSimulatedMedium(benchmark::State& state) {
  const int hops = int(state.range(0));
  char tmpl[] = "/tmp/chat-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  std::filesystem::path log = dir / "ether.log";
  std::string topology = R"({"default": null, "links": [)";
  for (int i = 1; i <= hops; i++) {
    topology += std::string(i > 1 ? "," : "") + R"({"from": )" + std::to_string(i) + R"(, "to": )" +
                std::to_string(i + 1) + R"(, "snr": 8.0, "rssi": -80.0, "both": true})";
  }
  std::ofstream(dir / "topology.json") << topology << "]}";

  {
    Subprocess ether({OMBRIX_BIN_DIR "/simradio-ether", "--listen", "127.0.0.1:0", "--log", log.string(),
                      "--topology", (dir / "topology.json").string()});
    if (!ether.waitFor("\"}", WAIT_MS)) {
      state.SkipWithError("the ether did not start");
      return;
    }
    size_t at = ether.output().find("\"addr\":\"") + 8;
    std::string addr = ether.output().substr(at, ether.output().find('"', at) - at);

    std::vector<std::unique_ptr<Subprocess>> nodes;
    for (int i = 1; i <= hops + 1; i++) {
      std::filesystem::path fs = dir / ("node" + std::to_string(i));
      std::filesystem::create_directories(fs);
      std::string name = i == 1 ? "alice" : i == hops + 1 ? "bob" : "relay";
      nodes.push_back(std::make_unique<Subprocess>(
          std::vector<std::string>{OMBRIX_BIN_DIR "/chat-test-node", "--fsdir", fs.string()},
          std::map<std::string, std::string>{{"TAMRIN_NODE_ID", std::to_string(i)},
                                             {"TAMRIN_ETHER", addr},
                                             {"CHAT_NODE_NAME", name},
                                             {"CHAT_NODE_REPEAT", name == "relay" ? "1" : "0"},
                                             {"HOME", dir.string()}},
          true));
      if (!waitCount(*nodes.back(), "ready ", 1)) {
        state.SkipWithError("chat-test-node did not start (built with the tests)");
        return;
      }
    }
    Subprocess& a = *nodes.front();
    Subprocess& b = *nodes.back();
    // Learn each other, then the direct path, before measuring.
    a.writeStdin("advert\n");
    bool ready = waitCount(b, "contact alice", 1);
    b.writeStdin("advert\n");
    ready = ready && waitCount(a, "contact bob", 1);
    a.writeStdin("msg bob warm up\n");
    ready = ready && waitCount(a, "delivered bob", 1) && waitCount(b, "path alice ", 1);
    if (!ready) {
      state.SkipWithError("the nodes did not learn their paths");
      return;
    }
    usleep(1500 * 1000);

    size_t log_line = 0;
    airtimeMsSince(log, log_line);
    double measured_total = 0, required_total = 0;
    size_t delivered = 1;
    for (auto _ : state) {
      uint64_t start = platform::monotonicNanos();
      a.writeStdin("msg bob how long until you answer?\n");
      if (!waitCount(a, "delivered bob", ++delivered)) {
        state.SkipWithError("no acknowledgement");
        break;
      }
      double measured = double(platform::monotonicNanos() - start) / 1e6;
      state.SetIterationTime(measured / 1000.0);
      usleep(300 * 1000);  // let the ether's log catch up and the channel go quiet
      measured_total += measured;
      required_total += airtimeMsSince(log, log_line) + ACK_DELAY_MS;
    }
    double n = double(state.iterations());
    state.counters["measured_ms"] = measured_total / n;
    state.counters["required_ms"] = required_total / n;
    state.counters["overhead_ms_per_hop"] = (measured_total - required_total) / n / hops;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(ackLatencyOnSimulatedMedium)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

BENCHMARK_MAIN();

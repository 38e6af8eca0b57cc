// The simulated medium: what the medium alone costs per transmission, the ether's own CPU per
// delivery on loopback, the latency a reception gets beyond the frame's time on air, and the CPU
// that 100 idle stations cost together.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Subprocess.h"
#include "AirMessage.h"
#include "Clock.h"
#include "LoraTiming.h"
#include "Medium.h"
#include "ProcessCpu.h"
#include "simradio.h"

namespace {

using testsupport::Subprocess;

// Directory of the built binaries, supplied as a macro by the build; the ether and the station
// program are both started from here.
const std::string BIN = OMBRIX_BIN_DIR;

// Owns one ether process. The address and port are valid only after start() has returned true, so
// callers test its result before joining any station.
struct Ether {
  std::unique_ptr<Subprocess> process;
  std::string address;
  uint16_t port = 0;

  bool start(bool logged = true) {
    // Port 0 lets the kernel pick a free port, so the real one has to be read back from the listen
    // line below.
    std::vector<std::string> argv = {BIN + "/simradio-ether", "--listen", "127.0.0.1:0"};
    if (logged) {
      argv.insert(argv.end(), {"--log", "/dev/null"});
    } else {
      argv.push_back("--quiet");
    }
    process = std::make_unique<Subprocess>(argv);
    if (!process->waitFor("\"listen\"", 10000)) return false;
    size_t at = process->output().find("\"addr\":\"") + 8;
    address = process->output().substr(at, process->output().find('"', at) - at);
    port = uint16_t(atoi(address.substr(address.rfind(':') + 1).c_str()));
    return true;
  }

  /// Stops the ether and reads its delivery count from the stop line on its output (0 when that
  /// line went to a log file).
  uint64_t stopAndCountDeliveries() {
    kill(process->pid(), SIGTERM);
    if (!process->waitFor("\"stop\"", 2000)) return 0;
    size_t at = process->output().find("\"deliveries\":");
    // 13 is the length of the marker "deliveries": so parsing starts at the first digit; a stop
    // line without the marker counts as 0.
    return at == std::string::npos ? 0 : strtoull(process->output().c_str() + at + 13, nullptr, 10);
  }
};

/// A station played with a bare socket: joins, sends datagrams, counts what it receives.
struct RawStation {
  int fd = -1;
  sockaddr_in ether{};

  // Returns true once any datagram comes back within 5 seconds, which is taken as the ether's
  // answer to the join. The answer is consumed here and so never enters a later count of received
  // frames.
  bool join(uint16_t port, int32_t id) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Asks for an 8 MiB receive buffer so bursts can queue while the reader is busy; the kernel
    // may grant less, according to its own limit.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ether.sin_family = AF_INET;
    ether.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &ether.sin_addr);
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    send(buf, simradio::encodeJoin(buf, id));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return recv(fd, buf, sizeof(buf), 0) > 0;
  }
  void send(const uint8_t* buf, size_t n) {
    sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&ether), sizeof(ether));
  }
  int drain() {
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    int n = 0;
    while (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) n++;
    return n;
  }
  ~RawStation() {
    if (fd >= 0) close(fd);
  }
};

simradio::AirFrame sampleFrame(int32_t sender) {
  simradio::AirFrame f;
  f.sender = sender;
  f.freqHz = 869618000;
  f.lora.sf = 7;
  f.lora.bwCode = 0x06;  // 500 kHz
  f.lora.preamble = 8;
  f.syncMsb = 0x14;
  f.syncLsb = 0x24;
  f.powerDbm = 22;
  f.len = 10;
  return f;
}

/// Receiving stations read by one thread with epoll and recvmmsg, so that the ether, not its
/// clients, sets the pace.
struct Listeners {
  // Held by pointer because RawStation closes its descriptor when destroyed: if the vector copied
  // elements as it grew, the sockets still in use would be closed.
  std::vector<std::unique_ptr<RawStation>> stations;
  int epoll = -1;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  // All sockets join and are registered before the thread starts, so the vector does not change
  // while run() is active. On failure no thread exists, which the destructor allows for.
  bool join(uint16_t port, int count, int32_t first_id) {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; i++) {
      stations.push_back(std::make_unique<RawStation>());
      if (!stations.back()->join(port, first_id + i)) return false;
      epoll_event ev{EPOLLIN, {}};
      ev.data.fd = stations.back()->fd;
      epoll_ctl(epoll, EPOLL_CTL_ADD, ev.data.fd, &ev);
    }
    thread = std::thread([this] { run(); });
    return true;
  }
  // Counts datagrams and discards their contents. The wait is limited to 50 ms so that the stop
  // flag is noticed even when nothing arrives.
  void run() {
    constexpr unsigned BATCH = 64;
    static uint8_t bufs[BATCH][simradio::AIR_DATAGRAM_MAX];
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    epoll_event events[64];
    while (!stop) {
      int n = epoll_wait(epoll, events, 64, 50);
      for (int e = 0; e < n; e++) {
        // Keeps reading one socket in batches of up to 64 until it has nothing left, then moves to
        // the next ready one. The headers are rebuilt each round because recvmmsg writes its
        // results into them.
        for (;;) {
          for (unsigned i = 0; i < BATCH; i++) {
            iov[i] = {bufs[i], sizeof(bufs[i])};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int got = recvmmsg(events[e].data.fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          received += unsigned(got);
        }
      }
    }
  }
  // The thread has to end before the epoll descriptor is closed. The sockets outlive both, since
  // members are destroyed only after this body.
  ~Listeners() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (epoll >= 0) close(epoll);
  }
};

/// The ether's own CPU per delivery: one sender keeps a window of frames in flight to many
/// receivers; args: receivers, and 1 to log every event (to /dev/null) or 0 for --quiet.
void BM_EtherCpuPerDelivery(benchmark::State& state) {
  const int receivers = int(state.range(0));
  const bool logged = state.range(1) != 0;
  Ether ether;
  RawStation sender;
  Listeners listeners;
  // The order matters: the port is known only after start(). The sender is station 1 and the
  // receivers take ids from 2 upwards, so no id is used twice.
  if (!ether.start(logged) || !sender.join(ether.port, 1) || !listeners.join(ether.port, receivers, 2)) {
    state.SkipWithError("ether did not start");
    return;
  }
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  size_t n = simradio::encodeTransmit(buf, sampleFrame(1));
  constexpr double SECONDS = 3.0;
  constexpr uint64_t WINDOW = 32;  // frames in flight
  uint64_t sent = 0, cpu = 0;
  double elapsed = 0;
  for (auto _ : state) {
    uint64_t cpu0 = cpuNanos(ether.process->pid()), start = platform::monotonicNanos();
    uint64_t end = start + uint64_t(SECONDS * 1e9), stalled_since = start;
    while (platform::monotonicNanos() < end) {
      // Frames completed on average over the receivers: with 50 receivers, 1000 datagrams make 20
      // frames, and sending goes on while fewer than 52 have been sent. Lost datagrams never count
      // as done and would close the window for good, so a frame also goes out after 20 ms without
      // a send.
      uint64_t done = listeners.received / uint64_t(receivers);
      if (sent - done < WINDOW || platform::monotonicNanos() - stalled_since > 20000000ull) {
        sender.send(buf, n);
        sent++;
        stalled_since = platform::monotonicNanos();
      }
    }
    // This pause falls inside both the CPU and the elapsed figures, so deliveries_per_s is taken
    // over about 3.2 seconds, not 3.
    platform::sleepMicros(200000);  // let the last deliveries drain
    cpu = cpuNanos(ether.process->pid()) - cpu0;
    elapsed = double(platform::monotonicNanos() - start) / 1e9;
  }
  // A logged ether writes its stop line to the log; its frames all reach every receiver then.
  uint64_t counted = ether.stopAndCountDeliveries();
  uint64_t deliveries = logged ? sent * uint64_t(receivers) : counted;
  if (deliveries == 0) {
    state.SkipWithError("nothing delivered");
    return;
  }
  state.counters["deliveries"] = double(deliveries);
  state.counters["received_percent"] = 100.0 * double(listeners.received) / double(deliveries);
  // For example, 2 s of CPU over 1,000,000 deliveries gives 2000 ns per delivery and 500,000
  // deliveries per CPU second.
  state.counters["ether_ns_per_delivery"] = double(cpu) / double(deliveries);
  state.counters["deliveries_per_cpu_s"] = double(deliveries) / (double(cpu) / 1e9);
  state.counters["deliveries_per_s"] = double(deliveries) / elapsed;
}
// One iteration is required: the loop sets its own duration, and sent adds up across iterations
// while cpu and elapsed are overwritten.
BENCHMARK(BM_EtherCpuPerDelivery)
    ->ArgsProduct({{1, 50}, {0, 1}})
    ->ArgNames({"receivers", "log"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/// The medium alone, no sockets; args: stations, and the topology: 0, a square grid under the
/// path-loss model, 500 m apart (each hears its neighbours out to a few steps); 1, everyone hears
/// everyone at the default link, which loses 10 % (a loss draw for every reception). Each station
/// sends in turn; the time per iteration is the time per transmission.
void BM_MediumPerTransmission(benchmark::State& state) {
  const int count = int(state.range(0));
  // Columns of the grid, rounded up so that every station has a place: 32 stations give 6 columns,
  // and i = 7 (station 8) lands at x = 500, y = 500.
  const int side = int(std::ceil(std::sqrt(double(count))));
  std::string json = R"({"default": {"loss": 0.1}})";
  if (state.range(1) == 0) {
    json = R"({"path_loss": {"exponent": 3.5}, "nodes": {)";
    for (int i = 0; i < count; i++) {
      json += (i ? ", \"" : "\"") + std::to_string(i + 1) + "\": {\"x\": " + std::to_string(500 * (i % side)) +
              ", \"y\": " + std::to_string(500 * (i / side)) + "}";
    }
    json += "}}";
  }
  simradio::Topology topology;
  std::string error;
  if (!simradio::Topology::parse(json, "bench", topology, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  simradio::Medium medium(topology, 1);
  // The ids 1 to count match the node names written into the grid's JSON above.
  for (int id = 1; id <= count; id++) medium.addStation(id);
  simradio::AirFrame frame = sampleFrame(1);
  uint64_t receptions = 0;
  for (auto _ : state) {
    // Cycles through the ids 1 to count: with 32 stations, 1 becomes 2 and 32 becomes 1, so the
    // first transmission comes from station 2.
    frame.sender = frame.sender % count + 1;
    frame.seq++;
    receptions += medium.transmit(frame).size();
  }
  state.counters["receptions_per_transmission"] = double(receptions) / double(state.iterations());
}
BENCHMARK(BM_MediumPerTransmission)->ArgsProduct({{32, 1024}, {0, 1}})->ArgNames({"stations", "lossy"});

// Guards both pin levels, which onPin writes and waitPin reads. Busy starts at 1, so the first
// command waits until the chip has reported the pin low.
std::mutex g_mu;
std::condition_variable g_cv;
int g_busy = 1, g_dio1 = 0;

void onPin(void*, int pin, int level) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    (pin == SIMRADIO_PIN_BUSY ? g_busy : g_dio1) = level;
  }
  g_cv.notify_all();
}

// Tests the level, not an edge, so a change that came before the call is not missed. Returns false
// after 5 seconds without the level.
bool waitPin(int& pin, int level) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_cv.wait_for(lock, std::chrono::seconds(5), [&] { return pin == level; });
}

// Waits for the busy pin to drop before the transfer; the bytes the chip returns are discarded.
void command(simradio_t* chip, std::vector<uint8_t> frame) {
  waitPin(g_busy, 0);
  std::vector<uint8_t> in(frame.size());
  simradio_transfer(chip, frame.data(), frame.size(), in.data());
}

void BM_ReceptionLatencyBeyondTimeOnAir(benchmark::State& state) {
  Ether ether;
  RawStation sender;
  if (!ether.start() || simradio_station_open(2, "127.0.0.1", ether.address.c_str()) != 0 ||
      !sender.join(ether.port, 1)) {
    state.SkipWithError("ether did not start");
    return;
  }
  simradio_t* chip = simradio_open(0, onPin, nullptr);
  simradio_reset(chip);
  for (int i = 0; i < 3; i++) command(chip, {0x80, 0x00});
  command(chip, {0x8A, 0x01});
  // The 0x07 and 0x06 equal the sf and bwCode set in sampleFrame; keep the two in step.
  command(chip, {0x8B, 0x07, 0x06, 0x01, 0x00});
  command(chip, {0x8C, 0x00, 0x08, 0x00, 0xFF, 0x01, 0x00});
  command(chip, {0x86, 0x36, 0x59, 0xE3, 0x40});  // 869.618 MHz
  command(chip, {0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0});
  command(chip, {0x82, 0xFF, 0xFF, 0xFF});

  simradio::AirFrame f = sampleFrame(1);
  // Uses the frequency that the chip's register word really yields, 869617981 Hz after rounding,
  // instead of sampleFrame's 869618000, so both ends agree exactly.
  f.freqHz = uint32_t(double(0x3659E340u) * 32e6 / 33554432.0 + 0.5);
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  size_t n = simradio::encodeTransmit(buf, f);
  const double airtime_us = double(simradio::timeOnAirNs(f.lora, f.len)) / 1000.0;
  std::vector<double> extra_us;
  for (auto _ : state) {
    for (int i = 0; i < 300; i++) {
      // Timing starts before the send, so the result covers the way to the ether and back to the
      // pin. A wait of 10150 us with 10000 us on air would add a sample of 150.
      uint64_t start = platform::monotonicNanos();
      sender.send(buf, n);
      // A missing reception ends the series early; the samples gathered so far are still reported.
      if (!waitPin(g_dio1, 1)) break;
      extra_us.push_back(double(platform::monotonicNanos() - start) / 1000.0 - airtime_us);
      // The pin has to be low again before the next round, or its wait would return at once with
      // the old level.
      command(chip, {0x02, 0x43, 0xFF});
      platform::sleepMicros(2000);
    }
  }
  std::sort(extra_us.begin(), extra_us.end());
  if (extra_us.empty()) {
    state.SkipWithError("nothing received");
    return;
  }
  state.counters["airtime_us"] = airtime_us;
  // Picks by index from the sorted samples: of 300, element 150 is the median and element 297 the
  // 99th percentile.
  state.counters["median_extra_us"] = extra_us[extra_us.size() / 2];
  state.counters["p99_extra_us"] = extra_us[extra_us.size() * 99 / 100];
  state.counters["received"] = double(extra_us.size());
}
BENCHMARK(BM_ReceptionLatencyBeyondTimeOnAir)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HundredIdleStationsCpu(benchmark::State& state) {
  Ether ether;
  if (!ether.start()) {
    state.SkipWithError("ether did not start");
    return;
  }
  std::vector<std::unique_ptr<Subprocess>> stations;
  for (int id = 1; id <= 100; id++) {
    stations.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{BIN + "/simradio-station"},
        std::map<std::string, std::string>{{"TAMRIN_NODE_ID", std::to_string(id)},
                                           {"TAMRIN_ETHER", ether.address}}));
  }
  // Waiting in a second loop lets the stations start side by side, and keeps their start-up CPU
  // out of the measurement.
  for (auto& s : stations) {
    if (!s->waitFor("ready", 20000)) {
      state.SkipWithError("a station did not start");
      return;
    }
  }
  constexpr double WINDOW_S = 10.0;
  double percent = 0;
  for (auto _ : state) {
    // Sums the CPU time of the ether and all stations, so the reported figure includes the ether's
    // share.
    auto total = [&] {
      uint64_t t = cpuNanos(ether.process->pid());
      for (auto& s : stations) t += cpuNanos(s->pid());
      return t;
    };
    uint64_t before = total();
    platform::sleepMicros(uint64_t(WINDOW_S * 1e6));
    uint64_t after = total();
    // CPU time used over the window's length: 0.5 s spent by all processes in 10 s gives 5 percent
    // of one core.
    percent = 100.0 * double(after - before) / (WINDOW_S * 1e9);
  }
  state.counters["cpu_percent_of_a_core"] = percent;
}
BENCHMARK(BM_HundredIdleStationsCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

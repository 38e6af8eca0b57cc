// Companion link costs over loopback TCP: the round trip of a small frame from a client to the
// node's frame transport and back, and the frames per second the endpoint carries. Argument 0
// runs the console port without the host's hook (plain endpoint), 1 with its filter switched on.
#include <Clock.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SimConsole.h"
#include "helpers/ArduinoSerialInterface.h"
#include "idle.h"

namespace {

bool silentHook(const char*, char* reply) {
  reply[0] = 0;
  return true;
}

/// A node stand-in on its own thread: the console port on a loopback listener and a transport
/// answering every frame with the same frame, one per pass, idling as the node does.
class EchoNode {
 public:
  explicit EchoNode(bool framed) {
    setenv("OMBRIX_SERIAL_LISTEN", "127.0.0.1:0", 1);
    // Never destroyed: the endpoint's listener thread runs for the rest of the process.
    _port = new SimConsole(-1, -1, framed ? silentHook : nullptr);
    _port->begin(115200);
    unsetenv("OMBRIX_SERIAL_LISTEN");
    _transport.begin(*_port);
    _transport.enable();
    _thread = std::thread([this] { run(); });
  }
  ~EchoNode() {
    _quit = true;
    tobu_wake();
    _thread.join();
  }
  uint16_t port() const { return _port->listenPort(); }

 private:
  void run() {
    uint8_t frame[COMPANION_FRAME_MAX];
    while (!_quit) {
      size_t len = _transport.checkRecvFrame(frame);
      if (len) _transport.writeFrame(frame, len);
      tobu_idle(_port->idleBound(5000));
    }
  }

  SimConsole* _port;
  ArduinoSerialInterface _transport;
  std::atomic<bool> _quit{false};
  std::thread _thread;
};

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool readExactly(int fd, char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n <= 0) return false;
    buf += n;
    len -= size_t(n);
  }
  return true;
}

const std::string FRAME = std::string("<\x0a\x00", 3) + "0123456789";

void BM_FrameRoundTrip(benchmark::State& state) {
  EchoNode node(state.range(0) != 0);
  int fd = connectTo(node.port());
  char reply[13];
  std::vector<double> samples;
  for (auto _ : state) {
    uint64_t start = platform::monotonicNanos();
    send(fd, FRAME.data(), FRAME.size(), 0);
    if (!readExactly(fd, reply, sizeof(reply))) {
      state.SkipWithError("no reply");
      break;
    }
    double us = double(platform::monotonicNanos() - start) / 1000.0;
    samples.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  close(fd);
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_FrameRoundTrip)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20000);

void BM_FrameThroughput(benchmark::State& state) {
  EchoNode node(state.range(0) != 0);
  int fd = connectTo(node.port());
  constexpr int BATCH = 1000;
  std::string batch;
  for (int i = 0; i < BATCH; i++) batch += FRAME;
  std::vector<char> replies(BATCH * 13);
  for (auto _ : state) {
    std::thread sender([&] { send(fd, batch.data(), batch.size(), 0); });
    bool ok = readExactly(fd, replies.data(), replies.size());
    sender.join();
    if (!ok) {
      state.SkipWithError("replies missing");
      break;
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_FrameThroughput)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What one exchange between two processes costs on this machine: the floor under every time step
// of virtual time, where the ether wakes a station and waits for its answer. Over UDP on loopback
// (as the ether and its stations talk) and, for comparison, over a futex in shared memory.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

/// A pair of connected UDP sockets on loopback.
struct UdpPair {
  UdpPair() {
    sockaddr_in a{}, b{};
    a.sin_family = b.sin_family = AF_INET;
    a.sin_addr.s_addr = b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    near = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof(a);
    bind(near, reinterpret_cast<sockaddr*>(&a), len);
    bind(far, reinterpret_cast<sockaddr*>(&b), len);
    getsockname(near, reinterpret_cast<sockaddr*>(&a), &len);
    getsockname(far, reinterpret_cast<sockaddr*>(&b), &len);
    connect(near, reinterpret_cast<sockaddr*>(&b), len);
    connect(far, reinterpret_cast<sockaddr*>(&a), len);
  }
  ~UdpPair() {
    close(near);
    close(far);
  }
  int near, far;
};

void stopChild(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void BM_UdpRoundTrip(benchmark::State& state) {
  UdpPair pair;
  uint8_t buf[64] = {};
  pid_t child = fork();
  if (child == 0) {
    for (;;) {
      if (recv(pair.far, buf, sizeof(buf), 0) > 0) send(pair.far, buf, 40, 0);
    }
  }
  for (auto _ : state) {
    send(pair.near, buf, 40, 0);
    recv(pair.near, buf, sizeof(buf), 0);
  }
  stopChild(child);
}
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

/// Sleeps until *word is no longer seen.
void awaitChange(std::atomic<uint32_t>* word, uint32_t seen) {
  while (word->load() == seen) futex(word, FUTEX_WAIT, seen);
}

void BM_FutexRoundTrip(benchmark::State& state) {
  void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* ping = new (shared) std::atomic<uint32_t>(0);
  auto* pong = new (static_cast<char*>(shared) + 64) std::atomic<uint32_t>(0);
  pid_t child = fork();
  if (child == 0) {
    for (uint32_t n = 0;; ) {
      awaitChange(ping, n);
      n = ping->load();
      pong->store(n);
      futex(pong, FUTEX_WAKE, 1);
    }
  }
  uint32_t n = 0;
  for (auto _ : state) {
    ping->store(++n);
    futex(ping, FUTEX_WAKE, 1);
    awaitChange(pong, n - 1);
  }
  stopChild(child);
  munmap(shared, 4096);
}
BENCHMARK(BM_FutexRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// simradio-station: one simulated SX1262 station on the ether, driven from standard input.
//
// Station identity from TAMRIN_NODE_ID, TAMRIN_BIND_ADDR and TAMRIN_ETHER, as for the node. Radio
// settings from options. Commands, one a line:  tx HEX  |  txcut MS HEX (standby MS milliseconds
// after the transmission started, cutting it short)  |  cad  |  quit.  The station listens
// continuously otherwise and prints one line per event, stamped with the host's monotonic time
// in milliseconds ("at="), so that runs of several stations on one host can be compared.
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Clock.h"
#include "WholeNumber.h"
#include "simradio.h"

namespace {

constexpr uint16_t IRQ_TX_DONE = 0x0001, IRQ_RX_DONE = 0x0002, IRQ_HEADER_ERR = 0x0020, IRQ_CRC_ERR = 0x0040,
                   IRQ_CAD_DONE = 0x0080, IRQ_CAD_DETECTED = 0x0100, IRQ_TIMEOUT = 0x0200;
constexpr uint16_t RX_IRQS = 0x0276;  // RxDone, PreambleDetected, HeaderValid, HeaderErr, CrcErr, Timeout
constexpr int BUSY_WAIT_MS = 2000;
constexpr int STANDBY_ATTEMPTS = 100;

struct Settings {
  double freqMhz = 869.618;
  uint8_t sf = 8;
  uint8_t bwCode = 0x03;  // 62.5 kHz
  uint8_t cr = 1;
  uint8_t ldro = 0;
  uint16_t preamble = 16;
  uint8_t syncWord = 0x12;
  int power = 22;
};

std::mutex g_mu;
std::condition_variable g_changed;
int g_dio1 = 0;
simradio_t* g_chip = nullptr;
int g_dio1Event = -1;  // readable after DIO1 rose, so that an idle station sleeps in poll

double nowMs() { return double(platform::monotonicNanos()) / 1e6; }

void onPin(void*, int pin, int level) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (pin == SIMRADIO_PIN_DIO1) g_dio1 = level;
  }
  g_changed.notify_all();
  if (pin == SIMRADIO_PIN_DIO1 && level) {
    uint64_t one = 1;
    ssize_t ignored = write(g_dio1Event, &one, sizeof(one));
    (void)ignored;
  }
}

bool waitPin(int& pin, int level, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_mu);
  return g_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pin == level; });
}

/// Polls BUSY as a driver does (the library then need not wake its thread for the fall): spinning
/// through the usual microseconds, then in short naps through mode switches and start-ups.
bool waitBusyLow(int timeout_ms) {
  constexpr uint64_t SPIN_NS = 20000;
  constexpr uint64_t NAP_US = 50;
  uint64_t start = platform::monotonicNanos();
  uint64_t end = start + uint64_t(timeout_ms) * 1000000u;
  while (simradio_pin(g_chip, SIMRADIO_PIN_BUSY) == 1) {
    uint64_t now = platform::monotonicNanos();
    if (now > end) return false;
    if (now - start > SPIN_NS) platform::sleepMicros(NAP_US);
  }
  return true;
}

/// One command after BUSY has fallen; like a driver, it waits for BUSY to fall again afterwards.
std::vector<uint8_t> command(std::vector<uint8_t> frame) {
  if (!waitBusyLow(BUSY_WAIT_MS)) fprintf(stderr, "simradio-station: BUSY stuck high\n");
  std::vector<uint8_t> in(frame.size());
  simradio_transfer(g_chip, frame.data(), frame.size(), in.data());
  waitBusyLow(BUSY_WAIT_MS);
  return in;
}

uint16_t irqStatus() {
  std::vector<uint8_t> r = command({0x12, 0, 0, 0});
  return uint16_t(r[2] << 8 | r[3]);
}

void clearIrqs() { command({0x02, 0x43, 0xFF}); }

void setIrqs(uint16_t mask, uint16_t dio1) {
  command({0x08, uint8_t(mask >> 8), uint8_t(mask), uint8_t(dio1 >> 8), uint8_t(dio1), 0, 0, 0, 0});
}

void packetParams(const Settings& s, uint8_t len) {
  command({0x8C, uint8_t(s.preamble >> 8), uint8_t(s.preamble), 0x00, len, 0x01, 0x00});
}

bool configure(const Settings& s) {
  simradio_reset(g_chip);
  bool standby = false;
  for (int i = 0; i < STANDBY_ATTEMPTS && !standby; i++) {
    std::vector<uint8_t> r = command({0x80, 0x00});
    standby = r[1] != 0xFF && (r[1] & 0x0E) != 0x0A && (r[1] & 0x0E) != 0x08;
    if (!standby) platform::sleepMicros(10000);
  }
  if (!standby) return false;
  uint32_t frf = uint32_t(std::llround(s.freqMhz * 1e6 * 33554432.0 / 32e6));
  command({0x8A, 0x01});
  command({0x93, 0x20});
  command({0x8F, 0x00, 0x00});
  command({0x8B, s.sf, s.bwCode, s.cr, s.ldro});
  packetParams(s, 0xFF);
  command({0x86, uint8_t(frf >> 24), uint8_t(frf >> 16), uint8_t(frf >> 8), uint8_t(frf)});
  command(
      {0x0D, 0x07, 0x40, uint8_t((s.syncWord & 0xF0) | 0x04), uint8_t(((s.syncWord & 0x0F) << 4) | 0x04)});
  command({0x95, 0x04, 0x07, 0x00, 0x01});
  command({0x8E, uint8_t(int8_t(s.power)), 0x04});
  return true;
}

void listen() {
  setIrqs(RX_IRQS, IRQ_RX_DONE | IRQ_HEADER_ERR);
  clearIrqs();
  command({0x82, 0xFF, 0xFF, 0xFF});
}

std::string hex(const std::vector<uint8_t>& v, size_t from) {
  std::string s;
  char b[3];
  for (size_t i = from; i < v.size(); i++) {
    snprintf(b, sizeof(b), "%02x", v[i]);
    s += b;
  }
  return s;
}

void reportReception() {
  uint16_t irq = irqStatus();
  if (irq & IRQ_HEADER_ERR) {
    printf("hdrerr at=%.3f\n", nowMs());
  } else if (irq & IRQ_RX_DONE) {
    std::vector<uint8_t> st = command({0x13, 0, 0, 0});
    std::vector<uint8_t> frame = {0x1E, st[3], 0};
    frame.resize(3 + st[2], 0);
    std::vector<uint8_t> data = command(frame);
    std::vector<uint8_t> ps = command({0x14, 0, 0, 0, 0});
    printf("rx at=%.3f len=%u data=%s rssi=%.1f snr=%.2f crc=%s\n", nowMs(), st[2], hex(data, 3).c_str(),
           -ps[4] / 2.0, int8_t(ps[3]) / 4.0, (irq & IRQ_CRC_ERR) ? "bad" : "ok");
  }
  clearIrqs();
  fflush(stdout);
}

/// Sends payload; with cut_after_ms >= 0 the chip is put in standby that long after the start.
void transmit(const Settings& s, const std::vector<uint8_t>& payload, int cut_after_ms = -1) {
  packetParams(s, uint8_t(payload.size()));
  setIrqs(IRQ_TX_DONE | IRQ_TIMEOUT, IRQ_TX_DONE);
  command({0x8F, 0x00, 0x00});
  std::vector<uint8_t> frame = {0x0E, 0x00};
  frame.insert(frame.end(), payload.begin(), payload.end());
  command(frame);
  clearIrqs();
  command({0x83, 0x00, 0x00, 0x00});
  printf("txstart at=%.3f\n", nowMs());
  fflush(stdout);
  if (cut_after_ms >= 0 && !waitPin(g_dio1, 1, cut_after_ms)) {
    command({0x80, 0x00});
    printf("txcut at=%.3f\n", nowMs());
  } else {
    waitPin(g_dio1, 1, 60000);
    printf("txdone at=%.3f irq=0x%04x\n", nowMs(), irqStatus());
  }
  fflush(stdout);
  clearIrqs();
  packetParams(s, 0xFF);
  listen();
}

void scan(const Settings& s) {
  command({0x80, 0x00});
  setIrqs(IRQ_CAD_DONE | IRQ_CAD_DETECTED, IRQ_CAD_DONE | IRQ_CAD_DETECTED);
  clearIrqs();
  command({0x88, 0x02, uint8_t(s.sf + 13), 0x0A, 0x00, 0x00, 0x00, 0x00});
  command({0xC5});
  waitPin(g_dio1, 1, 60000);
  uint16_t irq = irqStatus();
  printf("cad at=%.3f %s\n", nowMs(), (irq & IRQ_CAD_DETECTED) ? "busy" : "free");
  fflush(stdout);
  listen();
}

std::vector<uint8_t> parseHex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size() && out.size() < 255; i += 2)
    out.push_back(uint8_t(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

const char* env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

uint8_t bandwidthCode(double khz) {
  static const struct {
    double khz;
    uint8_t code;
  } BW[] = {{7.8, 0x00},  {10.4, 0x08}, {15.6, 0x01}, {20.8, 0x09}, {31.25, 0x02},
            {41.7, 0x0A}, {62.5, 0x03}, {125, 0x04},  {250, 0x05},  {500, 0x06}};
  for (const auto& b : BW) {
    if (std::fabs(b.khz - khz) < 0.1) return b.code;
  }
  return 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  static const option longopts[] = {
      {"freq", required_argument, nullptr, 'f'},  {"bw", required_argument, nullptr, 'b'},
      {"sf", required_argument, nullptr, 's'},    {"cr", required_argument, nullptr, 'c'},
      {"sync", required_argument, nullptr, 'w'},  {"preamble", required_argument, nullptr, 'p'},
      {"power", required_argument, nullptr, 'P'}, {nullptr, 0, nullptr, 0}};
  Settings s;
  double bw_khz = 62.5;
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 'f': s.freqMhz = atof(optarg); break;
      case 'b': bw_khz = atof(optarg); break;
      case 's': s.sf = uint8_t(atoi(optarg)); break;
      case 'c': s.cr = uint8_t(atoi(optarg) - 4); break;
      case 'w': s.syncWord = uint8_t(strtoul(optarg, nullptr, 0)); break;
      case 'p': s.preamble = uint16_t(atoi(optarg)); break;
      case 'P': s.power = atoi(optarg); break;
      default:
        fprintf(stderr,
                "Usage: %s [--freq MHZ] [--bw KHZ] [--sf N] [--cr 5..8] [--sync 0xNN] [--preamble N] "
                "[--power DBM]\n",
                argv[0]);
        return 2;
    }
  }
  s.bwCode = bandwidthCode(bw_khz);
  // Low-data-rate optimisation whenever a symbol lasts 16 ms or more.
  s.ldro = (std::ldexp(1.0, s.sf) / bw_khz) >= 16.0 ? 1 : 0;

  g_dio1Event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const char* ether = env("TAMRIN_ETHER", "");
  long long id;
  if (!platform::parseWholeNumber(env("TAMRIN_NODE_ID", "0"), 0, INT32_MAX, id)) {
    fprintf(stderr, "simradio-station: TAMRIN_NODE_ID=%s is not a station id\n", env("TAMRIN_NODE_ID", ""));
    return 1;
  }
  if (simradio_station_open(int(id), env("TAMRIN_BIND_ADDR", "127.0.0.1"), ether) != 0) return 1;
  g_chip = simradio_open(0, onPin, nullptr);
  if (!g_chip || !configure(s)) {
    fprintf(stderr, "simradio-station: the chip did not start\n");
    return 1;
  }
  listen();
  printf("ready at=%.3f\n", nowMs());
  fflush(stdout);

  std::string line;
  bool input_open = true;  // without input the station just listens until it is stopped
  for (;;) {
    pollfd p[2] = {{input_open ? 0 : -1, POLLIN, 0}, {g_dio1Event, POLLIN, 0}};
    // On an ether that owns time, the wait is the ether's to end.
    if (platform::onVirtualNodeThread()) {
      platform::virtualWait(UINT64_MAX, input_open ? p : p + 1, input_open ? 2 : 1);
    } else {
      poll(p, 2, -1);
    }
    if (p[1].revents) {
      uint64_t count;
      ssize_t ignored = read(g_dio1Event, &count, sizeof(count));
      (void)ignored;
    }
    if (p[0].revents) {
      char buf[1024];
      ssize_t n = read(0, buf, sizeof(buf));
      input_open = n > 0;
      if (n > 0) line.append(buf, size_t(n));
      size_t eol;
      while ((eol = line.find('\n')) != std::string::npos) {
        std::string cmd = line.substr(0, eol);
        line.erase(0, eol + 1);
        if (cmd == "quit") {
          simradio_open(0, nullptr, nullptr);  // no callback may outlive main's objects
          return 0;
        }
        if (cmd == "cad") scan(s);
        if (cmd.rfind("tx ", 0) == 0) transmit(s, parseHex(cmd.substr(3)));
        if (cmd.rfind("txcut ", 0) == 0) {
          size_t space = cmd.find(' ', 6);
          if (space != std::string::npos) transmit(s, parseHex(cmd.substr(space + 1)), atoi(cmd.c_str() + 6));
        }
      }
    }
    bool dio1;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      dio1 = g_dio1;
    }
    if (dio1) reportReception();
  }
}

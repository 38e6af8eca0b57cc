// Sends arbitrary datagrams from three stations to a fresh ether on the loopback interface and lets
// it relay them, all on this thread: after the input's datagrams a probe station joins, and its
// join's answer is what ends the ether's run, so that every datagram before it has been
// handled. Beyond the sanitizers it checks that everything the ether sends back is one
// well-formed message of a kind an ether sends, that a delivery carries a frame as it was
// transmitted, and that the probe is answered.
//
// Input: datagrams as [station 0..2][16-bit little-endian length][bytes].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "RealTimeEther.h"
#include "Topology.h"

using namespace simradio;

namespace {

constexpr int STATIONS = 3;
constexpr int32_t PROBE_ID = 0x7F00CAFE;

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_ether_datagram: %s\n", what);
    abort();
  }
}

int openSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0, "station socket");
  return fd;
}

struct World {
  int stations[STATIONS];
  int probe;
  FILE* log = fopen("/dev/null", "w");
  Topology topology;
  World() {
    for (int& fd : stations) fd = openSocket();
    probe = openSocket();
    std::string error;
    // One lossy link, one that cannot be heard, the default for the rest.
    require(Topology::parse(R"({"links":[{"from":1,"to":2,"snr":-3.5,"rssi":-110,"loss":0.5,"both":true},
                                         {"from":2,"to":3,"snr":-30,"rssi":-140}],
                               "capture_db":4.5})",
                            "fuzz", topology, error),
            "topology");
  }
};

World& world() {
  static auto* w = new World();
  return *w;
}

sockaddr_in addressOf(const std::string& host_port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  size_t colon = host_port.rfind(':');
  inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr);
  addr.sin_port = htons(uint16_t(atoi(host_port.c_str() + colon + 1)));
  return addr;
}

void sendTo(int fd, const sockaddr_in& to, const uint8_t* bytes, size_t len) {
  sendto(fd, bytes, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

/// Reads what the ether sent one station and checks each datagram.
void checkReceived(int fd, const std::vector<AirFrame>& transmitted, bool probe) {
  uint8_t buf[AIR_DATAGRAM_MAX + 64];
  bool answered = false;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) break;
    AirMessage msg;
    require(decodeAirMessage(buf, size_t(n), msg), "the ether sent a datagram that does not decode");
    require(msg.type == AirType::JoinAck || msg.type == AirType::JoinRefused || msg.type == AirType::Deliver ||
                msg.type == AirType::Cut,
            "the ether sent a message only stations send");
    // A station of the input may hold the probe's id already: a refusal answers the probe as well.
    if ((msg.type == AirType::JoinAck || msg.type == AirType::JoinRefused) && msg.station == PROBE_ID)
      answered = true;
    if (msg.type != AirType::Deliver) continue;
    bool known = false;
    for (const AirFrame& f : transmitted) {
      known = known || (f.sender == msg.frame.sender && f.seq == msg.frame.seq && f.len == msg.frame.len &&
                        memcmp(f.payload, msg.frame.payload, f.len) == 0);
    }
    require(known, "a delivery carries a frame nobody transmitted");
  }
  if (probe) require(answered, "the probe's join was not answered");
}

void writeSeed(const std::string& dir, const char* name, const std::vector<std::pair<int, std::vector<uint8_t>>>& grams) {
  std::string input;
  for (const auto& [station, bytes] : grams) {
    input.push_back(char(station));
    input.push_back(char(bytes.size() & 0xFF));
    input.push_back(char(bytes.size() >> 8));
    input.append(bytes.begin(), bytes.end());
  }
  std::ofstream(dir + "/" + name, std::ios::binary) << input;
}

std::vector<uint8_t> datagram(size_t len, const uint8_t* buf) { return std::vector<uint8_t>(buf, buf + len); }

void writeSeeds(const std::string& dir) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  std::vector<std::pair<int, std::vector<uint8_t>>> grams;
  for (int i = 0; i < STATIONS; i++) grams.push_back({i, datagram(encodeJoin(buf, i + 1), buf)});
  AirFrame frame;
  frame.sender = 1;
  frame.seq = 7;
  frame.freqHz = 869618000;
  frame.lora.sf = 8;
  frame.powerDbm = 22;
  frame.len = 20;
  for (int i = 0; i < 20; i++) frame.payload[i] = uint8_t(i * 13);
  grams.push_back({0, datagram(encodeTransmit(buf, frame), buf)});
  grams.push_back({0, datagram(encodeCut(buf, 1, 7, 123456), buf)});
  frame.sender = 2;
  grams.push_back({1, datagram(encodeTransmit(buf, frame), buf)});
  writeSeed(dir, "join_transmit_cut", grams);
  writeSeed(dir, "foreign_kinds", {{2, datagram(encodeDeliver(buf, frame, -80, 5), buf)},
                                   {2, datagram(encodeJoinAck(buf, 3, 6), buf)},
                                   {1, datagram(encodeCut(buf, 1, 7, 1), buf)}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world();
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  RealTimeEther ether(w.topology, w.log, 42);
  std::string error;
  require(ether.listen("127.0.0.1:0", error), "the ether cannot listen");
  const sockaddr_in to = addressOf(ether.address());

  std::vector<AirFrame> transmitted;
  size_t pos = 0;
  while (size - pos >= 3) {
    int station = data[pos] % STATIONS;
    size_t len = size_t(data[pos + 1]) | size_t(data[pos + 2]) << 8;
    pos += 3;
    if (len > size - pos) len = size - pos;
    sendTo(w.stations[station], to, data + pos, len);
    AirMessage msg;
    if (decodeAirMessage(data + pos, len, msg) && msg.type == AirType::Transmit) transmitted.push_back(msg.frame);
    pos += len;
  }
  uint8_t join[AIR_DATAGRAM_MAX];
  sendTo(w.probe, to, join, encodeJoin(join, PROBE_ID));
  ether.run(w.probe);

  for (int fd : w.stations) checkReceived(fd, transmitted, false);
  checkReceived(w.probe, transmitted, true);
  const EtherCounters c = ether.counters();
  require(c.transmissions <= transmitted.size(), "more transmissions counted than sent");
  return 0;
}

#pragma once
// The shared medium: stations join with their id; each transmission is forwarded to every other
// station that can hear it, with that link's RSSI and SNR. Every event is logged as one JSON line.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "EtherLog.h"
#include "Topology.h"

namespace simradio {

struct EtherCounters {
  uint64_t transmissions = 0;
  uint64_t deliveries = 0;
  uint64_t lost = 0;
  uint64_t malformed = 0;
  /// Path-loss links too weak for any receiver to notice, not sent.
  uint64_t inaudible = 0;
};

class Ether {
 public:
  /// log null: no event lines (the counters are kept all the same).
  Ether(const Topology& topology, FILE* log, uint64_t seed);
  ~Ether();

  /// Binds the UDP socket on "host:port" (port 0: the system picks one).
  bool listen(const std::string& host_port, std::string& error);
  /// The bound address as "host:port".
  std::string address() const;
  /// Relays until stop_fd becomes readable.
  void run(int stop_fd);
  const EtherCounters& counters() const { return _counters; }

 private:
  struct Station {
    sockaddr_storage addr;
    socklen_t len;
  };

  void receiveAll();
  void handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len);
  void join(int32_t id, const sockaddr_storage& from, socklen_t from_len);
  void relay(const AirFrame& frame);
  /// Queues one datagram for the next sendmmsg (sent at once when the batch is full).
  void queue(const uint8_t* buf, size_t len, const Station& to);
  void sendQueued();
  double elapsedMs() const;

  Topology _topology;
  EtherLog _log;
  std::mt19937_64 _rng;
  std::uniform_real_distribution<double> _uniform{0.0, 1.0};
  int _fd = -1;
  uint64_t _startNs;
  std::map<int32_t, Station> _stations;
  EtherCounters _counters;
  // Datagrams waiting to be sent; a join waits until they are out, so their addresses stay put.
  std::vector<uint8_t> _sendBuffers;
  std::vector<mmsghdr> _sendMsgs;
  std::vector<iovec> _sendIov;
  size_t _queued = 0;
};

}  // namespace simradio

#pragma once
// The shared medium: stations join with their id; each transmission is forwarded to every other
// station that can hear it, with that link's RSSI and SNR. Every event is logged as one JSON line.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AirCapture.h"
#include "AirMessage.h"
#include "EtherLog.h"
#include "Topology.h"

namespace simradio {

/// How many stations the ether keeps, and for how long without a keep-alive.
struct EtherLimits {
  /// Stations one address (host and port) may hold; a station link needs one.
  size_t perAddress = 4;
  /// Stations one host may hold, over all its ports.
  size_t perHost = 1024;
  size_t total = 4096;
  /// A station that has sent no join for this long is forgotten.
  uint64_t expiryMs = STATION_EXPIRY_MS;
};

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
  Ether(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits = EtherLimits());
  ~Ether();

  /// Binds the UDP socket on "host:port" (port 0: the system picks one).
  bool listen(const std::string& host_port, std::string& error);
  /// The bound address as "host:port".
  std::string address() const;
  /// Relays until stop_fd becomes readable.
  void run(int stop_fd);
  const EtherCounters& counters() const { return _counters; }
  /// Capture files of the air (none unless opened).
  AirCapture& capture() { return _capture; }

 private:
  struct Station {
    sockaddr_storage addr;
    socklen_t len;
    double lastJoinMs;
  };

  void receiveAll();
  void handle(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len);
  void join(int32_t id, const sockaddr_storage& from, socklen_t from_len);
  /// Whether station id joined from this address.
  bool joinedFrom(int32_t id, const sockaddr_storage& from, socklen_t from_len) const;
  /// Why a new station with this id at this address cannot join, if it cannot.
  std::optional<JoinRefusal> refusal(int32_t id, const sockaddr_storage& from, socklen_t from_len) const;
  /// Sends the holder of id a datagram that a live station ignores, to learn whether it is gone.
  void probe(int32_t id, const Station& station);
  void leave(int32_t id, const sockaddr_storage& from, socklen_t from_len);
  /// Reads the socket's error queue and forgets every station whose port proved unreachable.
  void forgetUnreachableStations();
  void forgetStationAt(const sockaddr_storage& addr, socklen_t len);
  void expireSilentStations();
  void relay(const AirFrame& frame);
  void relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns);
  /// Queues one datagram for the next sendmmsg (sent at once when the batch is full).
  void queue(const uint8_t* buf, size_t len, const sockaddr_storage& to, socklen_t to_len,
             bool delivery = false);
  void sendQueued();
  double elapsedMs() const;

  Topology _topology;
  EtherLimits _limits;
  EtherLog _log;
  std::mt19937_64 _rng;
  std::uniform_real_distribution<double> _uniform{0.0, 1.0};
  int _fd = -1;
  uint64_t _startNs;
  std::map<int32_t, Station> _stations;
  EtherCounters _counters;
  double _nextExpiryMs = 0;
  AirCapture _capture;
  /// Datagrams waiting to be sent, each with a copy of its address.
  struct Outgoing {
    sockaddr_storage to;
    uint8_t data[AIR_DATAGRAM_MAX];
    bool delivery;  // counted in the deliveries
  };
  std::vector<Outgoing> _outgoing;
  std::vector<mmsghdr> _sendMsgs;
  std::vector<iovec> _sendIov;
  size_t _queued = 0;
};

}  // namespace simradio

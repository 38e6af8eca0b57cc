#pragma once
// The ether: the medium's stations joined over UDP. It takes the stations' datagrams (joins,
// keep-alives, leaves, transmissions, cuts), keeps who is a member, and relays each transmission
// through the medium to the stations that hear it (MediumRelay). How time runs is left to the two
// drivers derived from it: RealTimeEther relays at once on the host's clock; VirtualTimeEther
// owns time.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "AirMessage.h"
#include "EtherSocket.h"
#include "MediumRelay.h"
#include "Membership.h"
#include "Topology.h"

namespace simradio {

/// The medium's counters, and the ether's own.
struct EtherCounters : MediumCounters {
  uint64_t malformed = 0;
  /// Virtual time: how often time moved, and the messages that told stations of it or of a frame.
  uint64_t steps = 0;
  uint64_t stepMessages = 0;
  /// Of those, deliveries and cuts held back until the station's next message.
  uint64_t deferred = 0;
};

class Ether : public MediumRelay, private EtherSocket::Handler {
 public:
  /// Binds the UDP socket on "host:port" (port 0: the system picks one).
  bool listen(const std::string& host_port, std::string& error) { return _socket.listen(host_port, error); }
  /// The bound address as "host:port".
  std::string address() const { return _socket.address(); }
  /// Relays until stop_fd becomes readable.
  virtual void run(int stop_fd) = 0;
  virtual EtherCounters counters() const;

 protected:
  /// log null: no event lines (the counters are kept all the same).
  Ether(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits);

  // What the drivers decide, besides the time and how a delivery or cut reaches a station.
  /// A station's transmission or cut has arrived: relay it now or later (relay, relayCut).
  virtual void onAir(const AirMessage& msg) = 0;
  /// A message of the station protocol that only a driver knows (Wait, Busy); false: none it takes.
  virtual bool handleTimeMessage(const AirMessage&, const sockaddr_storage&, socklen_t) { return false; }
  /// The answer to a station's join (or keep-alive).
  virtual size_t encodeJoinAnswer(uint8_t* buf, int32_t id);
  /// A station joined, left, went or was refused: a log line now, or at a moment of the driver's.
  virtual void noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                              const char* reason) = 0;
  virtual void stationJoined(int32_t) {}
  virtual void stationRemoved(int32_t) {}

  // What both drivers use.
  /// Queues a datagram for a member (see EtherSocket::queue).
  void queueTo(int32_t id, const uint8_t* buf, size_t len, bool delivery = false);
  /// Forgets a member everywhere.
  void removeStation(int32_t id);
  /// Takes what arrived on the socket: datagrams, and reports of stations gone.
  void receiveDatagrams() { _socket.receiveAll(*this); }
  void readSocketErrors() { _socket.readErrors(*this); }

  /// Sends the holder of id a datagram that a live station ignores, to learn whether it is gone.
  void probe(const Membership::Member& holder, int32_t id);

  Membership _membership;
  EtherSocket _socket;

 private:
  void datagram(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) override;
  /// Forgets the station at that address.
  void unreachable(const sockaddr_storage& addr, socklen_t len) override;
  void join(int32_t id, const sockaddr_storage& from, socklen_t from_len);
  void leave(int32_t id, const sockaddr_storage& from, socklen_t from_len);

  uint64_t _malformed = 0;
};

}  // namespace simradio

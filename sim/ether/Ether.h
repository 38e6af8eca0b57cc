#pragma once
// The shared medium: stations join with their id; each transmission is forwarded to every other
// station that can hear it, with that link's RSSI and SNR. Every event is logged as one JSON line.
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AirCapture.h"
#include "AirMessage.h"
#include "EtherControl.h"
#include "EtherLog.h"
#include "HeaderWatch.h"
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
  /// Virtual time: how often time moved, and the messages that told stations of it or of a frame.
  uint64_t steps = 0;
  uint64_t stepMessages = 0;
  /// Of those, deliveries and cuts held back until the station's next message (see Station).
  uint64_t deferred = 0;
};

/// How an ether that owns time behaves.
struct VirtualTimeSettings {
  /// The stations' wall clock at time 0 (default 2026-01-01T00:00:00Z).
  int64_t wallAtZeroUs = 1767225600ll * 1000000;
  /// A station that owes an answer this long in real time is reported and dropped.
  int stallTimeoutMs = 30000;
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
  /// From now on this ether owns time (see sim/README.md): call before run.
  void useVirtualTime(const VirtualTimeSettings& settings);
  bool virtualTime() const { return _virtual; }
  /// The present instant of virtual time, in nanoseconds.
  uint64_t virtualNow() const { return _now; }
  /// The control connections of virtual time, on "host:port".
  bool listenControl(const std::string& host_port, std::string& error);
  std::string controlAddress() const { return _control.address(); }

 private:
  struct Deferred {
    uint64_t at;
    size_t len;
    uint8_t data[AIR_DATAGRAM_MAX];
  };
  struct Station {
    sockaddr_storage addr;
    socklen_t len;
    double lastJoinMs;
    // Virtual time.
    uint32_t step = 0;      // the number of the last message sent to it
    bool waiting = false;   // it has answered that message and waits
    uint64_t deadline = UINT64_MAX;
    uint64_t owedSinceNs = 0;  // real time since it owes an answer
    /// Messages for it at the present instant, sent one at a time.
    std::deque<std::vector<uint8_t>> outbox;
    /// Frames it cannot demodulate, and cuts, that cannot change when it next wakes: they ride
    /// along, each with its own instant, ahead of the next message it gets.
    std::vector<Deferred> deferred;
    /// Headers it may be receiving, which an interferer could fail (and so wake it early).
    HeaderWatch headers;
    /// Its clock (the medium's time) when it last said it waits; it may be ahead of the ether's.
    uint64_t clockNs = 0;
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
  /// Whether this station's delivery of frame may wait for its next message; a frame it can
  /// demodulate goes at once and is watched through its header.
  bool deferrable(Station& station, const AirFrame& frame, float rssi, float snr);
  void relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns);
  /// Queues one datagram for the next sendmmsg (sent at once when the batch is full).
  void queue(const uint8_t* buf, size_t len, const sockaddr_storage& to, socklen_t to_len,
             bool delivery = false);
  void sendQueued();
  double elapsedMs() const;
  /// The medium's time: real, or the virtual present.
  uint64_t nowNs() const;
  /// Hands a datagram to a station: at once, or in virtual time to its outbox (or, if it cannot
  /// change when the station next wakes, to what rides along with its next message).
  void sendToStation(Station& station, const uint8_t* buf, size_t len, bool delivery = false,
                     bool deferrable = false);
  /// A station joined, left or went: logged at once, or in virtual time at the next step of time,
  /// in the order of station ids (arrivals in real time may come in any order).
  void noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                      const char* reason = nullptr);
  void logMembership();

  // Virtual time (EtherVirtualTime.cpp).
  void runVirtual(int stop_fd);
  /// Waits for datagrams, control lines or the stop signal; false once stopped.
  bool waitForInput(int stop_fd);
  void handleWait(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len);
  void handleBusy(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len);
  /// Sends each waiting station the next message of its outbox.
  void sendOutboxes();
  void sendStep(int32_t id, Station& station, const uint8_t* buf, size_t len);
  /// Holds a message back for the station's next one; when too many wait, that is now.
  void defer(Station& station, const uint8_t* buf, size_t len);
  /// Sends what was deferred for the station, each marked as followed by more of the batch.
  void sendDeferred(Station& station);
  bool anyStationOwes() const;
  void dropStalledStations();
  /// Relays what was sent at the present instant, in the order of sender and frame number.
  void relayHeld();
  /// Moves time on to the earliest deadline or the end of the current run; false when paused.
  bool stepTime();
  void runControl(const EtherControl::Command& command);
  void answerWaiters();
  std::string stationList() const;
  uint64_t stationSeed(int32_t id) const;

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

  // Virtual time.
  bool _virtual = false;
  VirtualTimeSettings _vt;
  uint64_t _seed;
  uint64_t _now = 0;
  EtherControl _control;
  /// What stations sent at the present instant, relayed once every station waits.
  struct Held {
    bool cut;
    AirFrame frame;  // a cut: sender and seq only
    uint64_t onAirNs;
  };
  std::vector<Held> _held;
  struct Membership {
    int32_t id;
    std::string line;
  };
  std::vector<Membership> _membership;
  /// The run under way: until this instant, answered to this connection.
  bool _running = false;
  uint64_t _runUntil = 0;
  uint64_t _runClient = 0;
  struct StationWaiter {
    uint64_t client;
    size_t count;
  };
  std::vector<StationWaiter> _stationWaiters;
  int _stallTimer = -1;
  std::vector<pollfd> _pollFds;
  std::vector<EtherControl::Command> _commands;
};

}  // namespace simradio

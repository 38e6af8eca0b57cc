#pragma once
// The ether that owns time: time moves only once every station waits, to the earliest instant one
// of them waits for, and what happens at one instant is dealt out in an order that does not depend
// on how the stations' datagrams happened to race each other. See sim/README.md.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Ether.h"
#include "EtherControl.h"
#include "HeaderWatch.h"

namespace simradio {

/// How an ether that owns time behaves.
struct VirtualTimeSettings {
  /// The stations' wall clock at time 0 (default 2026-01-01T00:00:00Z).
  int64_t wallAtZeroUs = 1767225600ll * 1000000;
  /// A station that owes an answer this long in real time is reported and dropped.
  int stallTimeoutMs = 30000;
};

class VirtualTimeEther : public Ether {
 public:
  VirtualTimeEther(const Topology& topology, FILE* log, uint64_t seed, const VirtualTimeSettings& settings,
                   const EtherLimits& limits = EtherLimits());
  ~VirtualTimeEther() override;

  void run(int stop_fd) override;
  EtherCounters counters() const override;
  /// The present instant, in nanoseconds.
  uint64_t virtualNow() const { return _now; }
  /// The control connections, on "host:port".
  bool listenControl(const std::string& host_port, std::string& error);
  std::string controlAddress() const { return _control.address(); }

 private:
  struct Deferred {
    uint64_t at;
    size_t len;
    uint8_t data[AIR_DATAGRAM_MAX];
  };
  /// What the ether keeps of a member to run its time.
  struct Station {
    uint32_t step = 0;     // the number of the last message sent to it
    bool waiting = false;  // it has answered that message and waits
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
  /// What stations sent at the present instant, relayed once every station waits.
  struct Held {
    bool cut;
    AirFrame frame;  // a cut: sender and seq only
    uint64_t onAirNs;
  };
  struct MembershipLine {
    int32_t id;
    std::string line;
  };
  struct StationWaiter {
    uint64_t client;
    size_t count;
  };

  uint64_t nowNs() const override { return _now; }
  uint64_t originNs() const override { return 0; }
  /// Held until every station has done what it does at this instant, so that the order in which
  /// their datagrams happened to arrive does not matter.
  void onAir(const AirMessage& msg) override;
  bool handleTimeMessage(const AirMessage& msg, const sockaddr_storage& from, socklen_t from_len) override;
  /// A frame the station can demodulate goes at once and is watched through its header; one it
  /// cannot waits for its next message unless it could fail a header under way.
  void deliver(int32_t id, const AirFrame& frame, float rssi, float snr) override;
  /// A cut goes at once while a header is watched, else with the next message.
  void passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) override;
  size_t encodeJoinAnswer(uint8_t* buf, int32_t id) override;
  /// Logged at the next step of time, in the order of station ids (joins may arrive in any order);
  /// the addresses (ports) differ from run to run, so a reproducible log leaves them out.
  void noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                      const char* reason) override;
  void stationJoined(int32_t id) override;
  void stationRemoved(int32_t id) override { _stations.erase(id); }

  void logMembership();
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
  void sendDeferred(int32_t id, Station& station);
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

  VirtualTimeSettings _vt;
  uint64_t _seed;
  uint64_t _now = 0;
  std::map<int32_t, Station> _stations;
  EtherControl _control;
  std::vector<Held> _held;
  std::vector<MembershipLine> _membershipLines;
  /// The run under way: until this instant, answered to this connection.
  bool _running = false;
  uint64_t _runUntil = 0;
  uint64_t _runClient = 0;
  std::vector<StationWaiter> _stationWaiters;
  int _stallTimer = -1;
  std::vector<pollfd> _pollFds;
  std::vector<EtherControl::Command> _commands;
  uint64_t _steps = 0;
  uint64_t _stepMessages = 0;
  uint64_t _deferred = 0;
};

}  // namespace simradio

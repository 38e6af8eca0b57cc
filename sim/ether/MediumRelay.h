#pragma once
// The medium with its record of the air: each transmission goes through the medium, is logged and
// captured, and every station that gets it is handed its delivery through a hook; a cut is
// recorded and passed to every other station the same way. No sockets and no clock of its own:
// what derives from it says what time it is and how a delivery reaches a station.
#include <cstdint>
#include <cstdio>

#include "AirCapture.h"
#include "AirMessage.h"
#include "EtherLog.h"
#include "Medium.h"
#include "Topology.h"

namespace simradio {

class MediumRelay {
 public:
  MediumRelay(const MediumRelay&) = delete;
  MediumRelay& operator=(const MediumRelay&) = delete;
  virtual ~MediumRelay() = default;

  /// Capture files of the air (none unless opened).
  AirCapture& capture() { return _capture; }

 protected:
  /// log null: no event lines (the counters are kept all the same).
  MediumRelay(const Topology& topology, FILE* log, uint64_t seed);

  /// The medium's time in nanoseconds, and the instant the log counts its milliseconds from.
  virtual uint64_t nowNs() const = 0;
  virtual uint64_t originNs() const = 0;
  /// Hands a station its delivery of a frame, or the notice that a frame was cut short.
  virtual void deliver(int32_t id, const AirFrame& frame, float rssi, float snr) = 0;
  virtual void passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) = 0;

  double elapsedMs() const { return double(nowNs() - originNs()) / 1e6; }
  /// A transmission starts now.
  void relay(const AirFrame& frame);
  /// The sender stopped that frame after on_air_ns.
  void relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns);

  Medium _medium;
  EtherLog _log;
  AirCapture _capture;
};

}  // namespace simradio

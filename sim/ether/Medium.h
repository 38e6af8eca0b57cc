#pragma once
// The radio medium itself, with no sockets and no clock: the stations on it, who hears a
// transmission and how well (the topology), the draws that lose a frame on a lossy link, and the
// cut-off below which no receiver could notice a frame. Each transmission carries its sender's
// radio settings (carrier, modulation, power); what a receiver then makes of a delivery (capture,
// collisions, its own settings) is decided in its chip.
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "AirMessage.h"
#include "Topology.h"

namespace simradio {

struct MediumCounters {
  uint64_t transmissions = 0;
  uint64_t deliveries = 0;
  uint64_t lost = 0;
  /// Path-loss links too weak for any receiver to notice, not delivered.
  uint64_t inaudible = 0;
};

/// What one station gets of a transmission: the frame over this link, or nothing (lost).
struct Reception {
  int32_t to;
  bool lost;
  LinkQuality link;
};

class Medium {
 public:
  /// seed: of the link-loss draws, which follow the order of transmissions and of station ids.
  Medium(const Topology& topology, uint64_t seed);

  void addStation(int32_t id);
  void removeStation(int32_t id);
  bool has(int32_t id) const;
  /// Every station, in id order.
  const std::vector<int32_t>& stations() const { return _stations; }

  /// A transmission starts: what every other station gets of it, in id order (stations that cannot
  /// hear it at all, or could not notice it, are left out). Valid until the next call.
  const std::vector<Reception>& transmit(const AirFrame& frame);

  const Topology& topology() const { return _topology; }
  /// A fault of the topology from this instant on (see Topology::change).
  bool change(const std::string& command, std::string& error);
  /// Whether a control line asks for such a fault ("link ..." or "move ...").
  static bool isChange(const std::string& command) {
    return command.rfind("link ", 0) == 0 || command.rfind("move ", 0) == 0;
  }
  double captureDb() const { return _topology.captureDb(); }
  const MediumCounters& counters() const { return _counters; }

 private:
  Topology _topology;
  std::mt19937_64 _rng;
  std::uniform_real_distribution<double> _uniform{0.0, 1.0};
  std::vector<int32_t> _stations;  // sorted
  std::vector<Reception> _receptions;
  MediumCounters _counters;

  /// Whom a sender's transmissions reach, judged once for its radio settings and kept while the
  /// stations and the topology stay as they are: the links of every station that can notice it (none
  /// lost yet), and how many stations could not. Transmissions then cost their receivers, not every
  /// pair of stations on the medium.
  struct Reach {
    float powerDbm;
    uint8_t sf, bwCode;
    std::vector<Reception> heard;
    uint64_t inaudible = 0;
    /// Whether the frame has the settings this was judged for (what a link and audibility depend on).
    bool judgedFor(const AirFrame& frame) const {
      return powerDbm == frame.powerDbm && sf == frame.lora.sf && bwCode == frame.lora.bwCode;
    }
  };
  const Reach& reachOf(const AirFrame& frame);
  std::unordered_map<int32_t, Reach> _reach;
};

}  // namespace simradio

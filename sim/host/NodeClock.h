#pragma once
// A hosted node's time on the mesh host's virtual clock: the host's present instant plus what the
// node has spent itself. As on a station of a virtual-time ether, each reading costs 1 us and each
// sleep its length, so busy waits move on; a wait for an instant (BUSY falling) jumps to it.
#include <Clock.h>
#include <NodeContext.h>
#include <RTCClock.h>

#include <cstdint>

namespace meshhost {

class NodeClock : public platform::TimeSource {
 public:
  /// A node that starts at the host's instant medium_start reads the clock a node process reads
  /// there: it starts from one fixed reading, whatever the instant, so that a reading's phase against
  /// the host's instants (and so every rounding of it) is a process's.
  explicit NodeClock(uint64_t medium_start) : _offset(START_NS - medium_start) {}

  uint64_t monotonicNanos() override {
    _now += platform::VIRTUAL_READ_NS;
    return _now;
  }
  void sleepMicros(uint64_t us) override { _now += us * 1000u; }
  bool passUntil(uint64_t ns) override {
    if (ns > _now) _now = ns;
    return true;
  }

  /// The clock now, without moving it on.
  uint64_t now() const { return _now; }
  /// Brings the node up to the host's instant, unless it is already past it.
  void catchUp(uint64_t instant) {
    if (instant + _offset > _now) _now = instant + _offset;
  }
  /// A reading of this clock as the host's instant (NEVER stays).
  uint64_t toHost(uint64_t reading) const {
    if (reading == UINT64_MAX) return UINT64_MAX;
    return reading > _offset ? reading - _offset : 0;
  }

 private:
  static constexpr uint64_t START_NS = 1ull << 60;  // a node process's first virtual reading

  uint64_t _offset;
  uint64_t _now = START_NS;
};

/// The node's wall clock: the host's wall time at instant 0 plus the node's time, and the offset a
/// companion app set (kept in memory only, as on a node process).
class NodeRtcClock : public mesh::RTCClock {
 public:
  NodeRtcClock(const NodeClock& clock, int64_t wall_at_zero_us) : _clock(clock), _wall_at_zero_us(wall_at_zero_us) {}
  uint32_t getCurrentTime() override { return uint32_t(wallSeconds() + _offset); }
  void setCurrentTime(uint32_t time) override { _offset = int64_t(time) - wallSeconds(); }

 private:
  int64_t wallSeconds() const {
    return (_wall_at_zero_us + int64_t(_clock.toHost(_clock.now()) / 1000u)) / 1000000;
  }

  const NodeClock& _clock;
  int64_t _wall_at_zero_us;
  int64_t _offset = 0;
};

}  // namespace meshhost

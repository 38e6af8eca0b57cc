/*
 * Puts each transmission on the medium, passes what is heard to the stations and the capture, and
 * logs losses too; a cut goes to every station but its sender.
 */
#include "MediumRelay.h"

namespace simradio {

MediumRelay::MediumRelay(const Topology& topology, FILE* log, uint64_t seed) : _medium(topology, seed), _log(log) {}

void MediumRelay::relay(const AirFrame& frame) {
  _capture.transmission(frame, nowNs());
  double t = _log.enabled() ? elapsedMs() : 0.0;
  _log.transmission(t, frame);
  // The list is the medium's own and the next transmit overwrites it, so deliver must not start
  // another transmission.
  for (const Reception& r : _medium.transmit(frame)) {
    if (r.lost) {
      _log.lost(t, frame, r.to);
      continue;
    }
    deliver(r.to, frame, float(r.link.rssi), float(r.link.snr));
    _capture.heard(r.to, r.link.rssi, r.link.snr);
    _log.delivery(t, frame, r.to, r.link.rssi, r.link.snr);
  }
}

void MediumRelay::relayCut(int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  // The log drops any part of a microsecond: 1999 ns is logged as 1.
  _log.line("{\"t_ms\":%.3f,\"event\":\"cut\",\"from\":%d,\"seq\":%u,\"on_air_us\":%llu}\n", elapsedMs(),
            sender, seq, (unsigned long long)(on_air_ns / 1000));
  _capture.cut(sender, seq, on_air_ns);
  // Stations that never heard the frame ignore the notice.
  for (int32_t id : _medium.stations()) {
    if (id != sender) passCut(id, sender, seq, on_air_ns);
  }
}

}  // namespace simradio

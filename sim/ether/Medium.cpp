#include "Medium.h"

#include <algorithm>
#include <cmath>

#include "AirPhysics.h"

namespace simradio {

Medium::Medium(const Topology& topology, uint64_t seed) : _topology(topology), _rng(seed) {}

void Medium::addStation(int32_t id) {
  auto at = std::lower_bound(_stations.begin(), _stations.end(), id);
  if (at == _stations.end() || *at != id) _stations.insert(at, id);
}

void Medium::removeStation(int32_t id) {
  auto at = std::lower_bound(_stations.begin(), _stations.end(), id);
  if (at != _stations.end() && *at == id) _stations.erase(at);
}

bool Medium::has(int32_t id) const { return std::binary_search(_stations.begin(), _stations.end(), id); }

const std::vector<Reception>& Medium::transmit(const AirFrame& frame) {
  _counters.transmissions++;
  _receptions.clear();
  for (int32_t id : _stations) {
    if (id == frame.sender) continue;
    std::optional<LinkQuality> q = _topology.link(frame.sender, id, frame.powerDbm);
    if (!q || !std::isfinite(q->rssi) || !std::isfinite(q->snr)) continue;
    if (q->modelled && inaudible(q->rssi, q->snr, frame.lora, _topology.captureDb())) {
      _counters.inaudible++;
      continue;
    }
    bool lost = q->loss > 0.0 && _uniform(_rng) < q->loss;
    (lost ? _counters.lost : _counters.deliveries)++;
    _receptions.push_back({id, lost, *q});
  }
  return _receptions;
}

}  // namespace simradio

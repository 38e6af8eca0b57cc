/*
 * Works out who hears a transmission and draws which lossy links drop it. A sender's audible links
 * are judged once and cached; transmit copies them and marks losses on the copy. A change of
 * stations or topology clears the whole cache, since any sender's entry may depend on it.
 */
#include "Medium.h"

#include <algorithm>
#include <cmath>

#include "AirPhysics.h"

namespace simradio {

Medium::Medium(const Topology& topology, uint64_t seed) : _topology(topology), _rng(seed) {}

void Medium::addStation(int32_t id) {
  auto at = std::lower_bound(_stations.begin(), _stations.end(), id);
  if (at != _stations.end() && *at == id) return;
  _stations.insert(at, id);
  _reach.clear();
}

void Medium::removeStation(int32_t id) {
  auto at = std::lower_bound(_stations.begin(), _stations.end(), id);
  if (at == _stations.end() || *at != id) return;
  _stations.erase(at);
  _reach.clear();
}

bool Medium::has(int32_t id) const { return std::binary_search(_stations.begin(), _stations.end(), id); }

bool Medium::change(const std::string& command, std::string& error) {
  if (!_topology.change(command, error)) return false;
  _reach.clear();
  return true;
}

const Medium::Reach& Medium::reachOf(const AirFrame& frame) {
  auto known = _reach.find(frame.sender);
  if (known != _reach.end() && known->second.judgedFor(frame)) return known->second;
  Reach& reach = _reach[frame.sender];
  // One entry per sender: a new power, sf or bwCode overwrites the old judgement, so a sender
  // alternating between settings is judged anew each time.
  reach = Reach{frame.powerDbm, frame.lora.sf, frame.lora.bwCode, {}, 0};
  for (int32_t id : _stations) {
    if (id == frame.sender) continue;
    std::optional<LinkQuality> q = _topology.link(frame.sender, id, frame.powerDbm);
    if (!q || !std::isfinite(q->rssi) || !std::isfinite(q->snr)) continue;
    // Only modelled links face the cut-off; others stay in the list however weak.
    if (q->modelled && inaudible(q->rssi, q->snr, frame.lora, _topology.captureDb())) {
      reach.inaudible++;
      continue;
    }
    reach.heard.push_back({id, false, *q});
  }
  return reach;
}

const std::vector<Reception>& Medium::transmit(const AirFrame& frame) {
  _counters.transmissions++;
  const Reach& reach = reachOf(frame);
  _counters.inaudible += reach.inaudible;
  _receptions = reach.heard;
  // The draws in the order of station ids, one per lossy link, as the seed promises.
  for (Reception& r : _receptions) {
    // A lossless link takes no draw; with loss 0.25, a draw of 0.1 loses the frame and 0.25
    // delivers it.
    r.lost = r.link.loss > 0.0 && _uniform(_rng) < r.link.loss;
    (r.lost ? _counters.lost : _counters.deliveries)++;
  }
  return _receptions;
}

}  // namespace simradio

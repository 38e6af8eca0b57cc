#pragma once
// The ether on the host's clock: every transmission and cut is relayed the moment it arrives, and
// members that stop renewing their join are forgotten.
#include "Ether.h"

namespace simradio {

class RealTimeEther : public Ether {
 public:
  RealTimeEther(const Topology& topology, FILE* log, uint64_t seed, const EtherLimits& limits = EtherLimits());

  void run(int stop_fd) override;

 private:
  uint64_t nowNs() const override;
  uint64_t originNs() const override { return _startNs; }
  void onAir(const AirMessage& msg) override;
  void deliver(int32_t id, const AirFrame& frame, float rssi, float snr) override;
  void passCut(int32_t id, int32_t sender, uint32_t seq, uint64_t on_air_ns) override;
  void noteMembership(const char* event, int32_t id, const sockaddr_storage& addr, socklen_t len,
                      const char* reason) override;
  void expireSilentStations();

  uint64_t _startNs;
  double _nextExpiryMs = 0;
};

}  // namespace simradio

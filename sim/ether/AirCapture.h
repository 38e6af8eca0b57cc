#pragma once
// The ether's capture files: every transmission in one file, and per receiving station what reached
// its antenna, with that link's RSSI and SNR. A record is stamped with the start of its transmission
// but written once the frame's time on the air is over, so that a frame cut short shows as such
// (truncated, CRC bad); records stay in the order in which their transmissions began.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "PcapFile.h"

namespace simradio {

class AirCapture {
 public:
  AirCapture();
  AirCapture(const AirCapture&) = delete;
  AirCapture& operator=(const AirCapture&) = delete;
  /// Writes whatever is still pending.
  ~AirCapture();

  /// Every transmission, into the file at path.
  bool openTransmissions(const std::string& path, std::string& error);
  /// What each station heard, into dir/station-ID.pcap (made when the station first hears a frame);
  /// dir is created when missing.
  bool openPerStation(const std::string& dir, std::string& error);

  /// Time is an ether's own (virtual), from 0, with this wall-clock time at 0.
  void useVirtualTime(int64_t wall_at_zero_us) {
    _originNs = 0;
    _originUnixUs = wall_at_zero_us;
  }
  /// A transmission begins at now_ns (monotonic).
  void transmission(const AirFrame& frame, uint64_t now_ns);
  /// The transmission just begun reaches this station over a link of this RSSI and SNR.
  void heard(int32_t station, double rssi_dbm, double snr_db);
  /// The sender stopped that frame after on_air_ns.
  void cut(int32_t sender, uint32_t seq, uint64_t on_air_ns);
  /// Writes the records of every frame over by now_ns; returns the milliseconds until the next one
  /// is due, or -1 when none is pending.
  int writeDue(uint64_t now_ns);

 private:
  struct Reception {
    int32_t station;
    double rssiDbm, snrDb;
  };
  struct Pending {
    AirFrame frame;
    uint64_t startNs, onAirNs, fullNs;
    std::vector<Reception> heardBy;
  };

  bool capturing() const { return _transmissions || _perStation; }
  void writeRecords(const Pending& p);
  std::string stationPath(int32_t station) const;
  PcapFile* stationFile(int32_t station);
  void flushAll();
  void checkWritten(PcapFile& file);

  uint64_t _originNs;
  int64_t _originUnixUs;
  std::unique_ptr<PcapFile> _transmissions;
  bool _perStation = false;
  std::string _stationDir;
  std::map<int32_t, std::unique_ptr<PcapFile>> _stationFiles;  // null where the file could not be made
  std::deque<Pending> _pending;
  std::vector<std::string> _failed;  // files already reported as failing
};

}  // namespace simradio

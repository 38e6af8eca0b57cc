#pragma once
// Capture files of the air: classic pcap files with the LoRaTap link type, which Wireshark and
// tcpdump open, and the LoRaTap header that tells each record's radio settings and reception.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "AirMessage.h"

namespace simradio {

/// Link-layer type of LoRaTap records (tcpdump.org's list).
constexpr uint32_t LINKTYPE_LORATAP = 270;
/// LoRaTap version 1: the version 0 fields plus timestamp, channel, radio, coding rate and flags.
constexpr size_t LORATAP_HEADER_LEN = 23;
/// Largest record: a LoRaTap header and a full frame.
constexpr size_t LORATAP_RECORD_MAX = LORATAP_HEADER_LEN + AIR_PAYLOAD_MAX;

/// What the header says about one frame besides its radio settings.
struct LoraTapReception {
  /// The link's RSSI and SNR at one receiving station; absent in a capture of what was sent.
  bool hasLink = false;
  double rssiDbm = 0, snrDb = 0;
  /// Microseconds since the medium started (the concentrator counter of LoRaTap), wrapping at 2^32.
  uint32_t timestampUs = 0;
  /// The sender stopped before the end, so the frame cannot pass its CRC.
  bool cutShort = false;
};

/// Writes the LoRaTap header of a frame and returns its length (LORATAP_HEADER_LEN). LoRaTap counts
/// bandwidth in 125 kHz steps: a bandwidth that is not a multiple of 125 kHz (62.5 kHz, for one) is
/// written as 0.
size_t writeLoraTapHeader(uint8_t* out, const AirFrame& frame, const LoraTapReception& rx);

/// One capture file, written as records come.
class PcapFile {
 public:
  PcapFile() = default;
  PcapFile(const PcapFile&) = delete;
  PcapFile& operator=(const PcapFile&) = delete;
  ~PcapFile();

  /// Creates (or empties) the file and writes its header; false with a message on failure.
  bool open(const std::string& path, std::string& error);
  /// One record stamped unix_us, of which captured bytes are in the file out of original_len.
  void write(int64_t unix_us, const uint8_t* data, size_t captured, size_t original_len);
  /// False once anything could not be written.
  bool flush();
  const std::string& path() const { return _path; }

 private:
  FILE* _file = nullptr;
  std::string _path;
};

}  // namespace simradio

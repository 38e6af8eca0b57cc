/*
 * Writes LoRa frames into a pcap file that packet analysers can read. open must succeed first: it
 * creates the file and writes the header that declares each packet to be LoRaTap. write then
 * appends one record, whose data should therefore begin with the bytes from writeLoraTapHeader.
 * The pcap headers are little-endian while LoRaTap fields are big-endian, which is why both sets
 * of byte helpers exist.
 */
#include "PcapFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "LoraTiming.h"

namespace simradio {

namespace {

constexpr uint32_t PCAP_MAGIC_MICROSECONDS = 0xA1B2C3D4;
constexpr uint16_t PCAP_VERSION_MAJOR = 2, PCAP_VERSION_MINOR = 4;
constexpr uint32_t PCAP_SNAPLEN = 65535;
constexpr size_t PCAP_FILE_HEADER_LEN = 24, PCAP_RECORD_HEADER_LEN = 16;

constexpr uint8_t LORATAP_VERSION = 1;
constexpr double LORATAP_BANDWIDTH_STEP_HZ = 125000.0;
/// RSSI bytes count from -139 dBm; 255 means "not available".
constexpr double LORATAP_RSSI_ZERO_DBM = -139.0;
constexpr uint8_t LORATAP_NOT_AVAILABLE = 255;
namespace flag {
constexpr uint8_t IMPLICIT_HEADER = 0x02;
constexpr uint8_t CRC_OK = 0x04;
constexpr uint8_t CRC_BAD = 0x08;
constexpr uint8_t NO_CRC = 0x10;
}  // namespace flag

void le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void le32(uint8_t* p, uint32_t v) {
  le16(p, uint16_t(v));
  le16(p + 2, uint16_t(v >> 16));
}

void be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void be32(uint8_t* p, uint32_t v) {
  be16(p, uint16_t(v >> 16));
  be16(p + 2, uint16_t(v));
}

uint8_t bandwidthSteps(uint8_t bw_code) {
  double steps = bandwidthHz(bw_code) / LORATAP_BANDWIDTH_STEP_HZ;
  // 250 kHz gives 2; 62.5 kHz is half a step and gives 0, as does any width that is not a whole
  // multiple.
  return steps >= 1.0 && steps == std::floor(steps) ? uint8_t(steps) : 0;
}

/// LoRaTap's packet RSSI: 1 dB steps above -139 dBm, quarter-dB steps when the SNR is negative.
uint8_t packetRssiByte(double rssi_dbm, double snr_db) {
  double steps = (rssi_dbm - LORATAP_RSSI_ZERO_DBM) * (snr_db >= 0 ? 1.0 : 4.0);
  // Capped at 254 so that a strong signal never reads as "not available". -100 dBm gives 39 with a
  // positive SNR and 156 with a negative one.
  return uint8_t(std::clamp(std::lround(steps), 0l, long(LORATAP_NOT_AVAILABLE - 1)));
}

// Quarter-dB steps in two's complement: -7.5 dB becomes -30, stored as 226. Values outside -32 to
// 31.75 dB are clamped.
uint8_t snrByte(double snr_db) { return uint8_t(int8_t(std::clamp(std::lround(snr_db * 4.0), -128l, 127l))); }

/// The one-byte sync word behind the chip's two sync-word registers.
uint8_t syncWordByte(uint8_t msb, uint8_t lsb) { return uint8_t((msb & 0xF0) | (lsb >> 4)); }

/// 0 for no coding, else the n of 4/n.
uint8_t codingRateByte(uint8_t cr_code) {
  int n = codingDenominator(cr_code);
  return n == 4 ? 0 : uint8_t(n);
}

}  // namespace

// Fills only the header, so out needs room for LORATAP_HEADER_LEN bytes; the returned length tells
// where the payload can follow.
size_t writeLoraTapHeader(uint8_t* out, const AirFrame& frame, const LoraTapReception& rx) {
  out[0] = LORATAP_VERSION;
  out[1] = 0;
  be16(out + 2, uint16_t(LORATAP_HEADER_LEN));
  be32(out + 4, frame.freqHz);
  out[8] = bandwidthSteps(frame.lora.bwCode);
  out[9] = frame.lora.sf;
  out[10] = rx.hasLink ? packetRssiByte(rx.rssiDbm, rx.snrDb) : LORATAP_NOT_AVAILABLE;
  out[11] = LORATAP_NOT_AVAILABLE;  // max RSSI
  out[12] = LORATAP_NOT_AVAILABLE;  // current RSSI
  out[13] = rx.hasLink ? snrByte(rx.snrDb) : 0;
  // Keeps the high nibble of each register: 0x14 and 0x24 give 0x12.
  out[14] = syncWordByte(frame.syncMsb, frame.syncLsb);
  be32(out + 15, rx.timestampUs);
  out[19] = 0;  // channel
  out[20] = 0;  // radio
  out[21] = codingRateByte(frame.lora.cr);
  // Exactly one CRC flag is set. A frame sent without a CRC gets NO_CRC even when it was cut
  // short.
  uint8_t crc = !frame.lora.crcOn ? flag::NO_CRC : rx.cutShort ? flag::CRC_BAD : flag::CRC_OK;
  out[22] = uint8_t((frame.lora.implicitHeader ? flag::IMPLICIT_HEADER : 0) | crc);
  return LORATAP_HEADER_LEN;
}

PcapFile::~PcapFile() {
  if (_file) fclose(_file);
}

bool PcapFile::open(const std::string& path, std::string& error) {
  _path = path;
  _file = fopen(path.c_str(), "wb");
  if (!_file) {
    error = "cannot write " + path + ": " + strerror(errno);
    return false;
  }
  uint8_t header[PCAP_FILE_HEADER_LEN] = {};
  le32(header, PCAP_MAGIC_MICROSECONDS);
  le16(header + 4, PCAP_VERSION_MAJOR);
  le16(header + 6, PCAP_VERSION_MINOR);
  // Time zone offset and timestamp accuracy stay 0.
  le32(header + 16, PCAP_SNAPLEN);
  le32(header + 20, LINKTYPE_LORATAP);
  fwrite(header, 1, sizeof(header), _file);
  return true;
}

void PcapFile::write(int64_t unix_us, const uint8_t* data, size_t captured, size_t original_len) {
  uint8_t header[PCAP_RECORD_HEADER_LEN];
  // Splits the time into seconds and the microseconds left over: 1500000 becomes 1 and 500000. The
  // time must not be negative.
  le32(header, uint32_t(unix_us / 1000000));
  le32(header + 4, uint32_t(unix_us % 1000000));
  le32(header + 8, uint32_t(captured));
  le32(header + 12, uint32_t(original_len));
  fwrite(header, 1, sizeof(header), _file);
  fwrite(data, 1, captured, _file);
}

// The stream's error flag stays set, so this also reports a failure in an earlier write, which
// returns nothing itself.
bool PcapFile::flush() { return fflush(_file) == 0 && !ferror(_file); }

}  // namespace simradio

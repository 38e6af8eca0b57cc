// The ether's capture files byte by byte: the LoRaTap header of each kind of frame and reception,
// the pcap framing, and records held back until their frame is over.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "AirCapture.h"
#include "Clock.h"
#include "LoraTiming.h"
#include "PcapFile.h"
#include "support/TempDir.h"

namespace {

using namespace simradio;
using Bytes = std::vector<uint8_t>;

// Sender 3 and sequence number 1 identify the frame when it is cut later; a test with a second
// frame must change seq. The payload counts up from 0xA0.
AirFrame frame(uint8_t sf, uint8_t bw_code, uint8_t cr, uint8_t len = 4) {
  AirFrame f;
  f.sender = 3;
  f.seq = 1;
  f.freqHz = 869618000;  // 0x33D55150
  f.lora.sf = sf;
  f.lora.bwCode = bw_code;
  f.lora.cr = cr;
  f.lora.preamble = 16;
  f.len = len;
  for (uint8_t i = 0; i < len; i++) f.payload[i] = uint8_t(0xA0 + i);
  return f;
}

Bytes header(const AirFrame& f, const LoraTapReception& rx) {
  // One extra byte holds a marker that must survive, which catches a write beyond the header; it
  // is dropped before the comparison.
  Bytes out(LORATAP_HEADER_LEN + 1, 0xEE);
  EXPECT_EQ(writeLoraTapHeader(out.data(), f, rx), LORATAP_HEADER_LEN);
  EXPECT_EQ(out.back(), 0xEE) << "written past the header";
  out.pop_back();
  return out;
}

TEST(LoraTapHeader, CarriesTheRadioSettingsInVersionOneLayout) {
  LoraTapReception sent;
  sent.timestampUs = 0x01020304;
  // Multi-byte fields are big-endian, as the frequency and the timestamp 01 02 03 04 show. With no
  // reception given, the three RSSI bytes are 255 and the SNR is 0.
  const Bytes expected = {1,   0, 0,    23,   0x33, 0xD5, 0x51, 0x50, 1, 7, 255, 255,
                          255, 0, 0x12, 0x01, 0x02, 0x03, 0x04, 0,    0, 5, 0x04};
  EXPECT_EQ(header(frame(7, 0x04, 1), sent), expected);
}

struct FieldCase {
  const char* what;
  AirFrame frame;
  LoraTapReception rx;
  // Index into the 23-byte header; each case checks this one byte and ignores the rest.
  size_t offset;
  uint8_t value;
};

TEST(LoraTapHeader, EncodesEachFieldAsLoraTapDefinesIt) {
  AirFrame implicit_no_crc = frame(8, 0x03, 1);
  implicit_no_crc.lora.implicitHeader = true;
  implicit_no_crc.lora.crcOn = false;
  AirFrame public_sync = frame(8, 0x03, 1);
  // The header has one byte for the sync word, made from the high halves of both: 0x34 and 0x44
  // give 0x34.
  public_sync.syncMsb = 0x34;
  public_sync.syncLsb = 0x44;
  // RSSI is stored with an offset of 139: -70 gives 69. With a negative SNR the sum is multiplied
  // by four, so -120 gives 19 x 4 = 76. SNR is always in quarters: 10 gives 40, and -7.5 gives
  // -30, stored as 0xE2.
  LoraTapReception strong{true, -70.0, 10.0, 0, false}, weak{true, -120.0, -7.5, 0, false};
  LoraTapReception cut{false, 0, 0, 0, true};
  const FieldCase cases[] = {
      {"62.5 kHz has no LoRaTap code", frame(8, 0x03, 1), {}, 8, 0},
      {"250 kHz", frame(8, 0x05, 1), {}, 8, 2},
      {"500 kHz", frame(8, 0x06, 1), {}, 8, 4},
      {"SF12", frame(12, 0x04, 1), {}, 9, 12},
      {"RSSI with a positive SNR: 1 dB steps", frame(8, 0x03, 1), strong, 10, 69},
      {"SNR x 4", frame(8, 0x03, 1), strong, 13, 40},
      {"RSSI with a negative SNR: quarter-dB steps", frame(8, 0x03, 1), weak, 10, 76},
      {"negative SNR, two's complement", frame(8, 0x03, 1), weak, 13, 0xE2},
      {"public sync word", public_sync, {}, 14, 0x34},
      {"coding rate 4/8", frame(8, 0x03, 4), {}, 21, 8},
      {"no coding", frame(8, 0x03, 0), {}, 21, 0},
      {"long interleaver 4/8", frame(8, 0x03, 7), {}, 21, 8},
      {"implicit header without CRC", implicit_no_crc, {}, 22, 0x12},
      {"cut short: CRC bad", frame(8, 0x03, 1), cut, 22, 0x08},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(header(c.frame, c.rx)[c.offset], c.value);
  }
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le32(const Bytes& b, size_t at) {
  // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would not
  // fit when shifted by 24.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(AirCapture, RecordsWaitForTheirFrameToEndAndShowACutFrameTruncated) {
  testsupport::TempDir dir;
  {
    AirCapture capture;
    // Later times are computed from this start and passed in, so the test covers more than a
    // second of air time without sleeping.
    const uint64_t T0 = platform::monotonicNanos();
    std::string error;
    ASSERT_TRUE(capture.openTransmissions(dir / "all.pcap", error)) << error;
    ASSERT_TRUE(capture.openPerStation(dir / "stations", error)) << error;

    AirFrame whole = frame(8, 0x03, 1, 4), stopped = frame(8, 0x03, 1, 100);
    stopped.seq = 2;
    uint64_t whole_ns = timeOnAirNs(whole.lora, 4), stopped_ns = timeOnAirNs(stopped.lora, 100);
    capture.transmission(whole, T0);
    // A reception names only the station, not the frame, so it has to follow the transmission it
    // belongs to.
    capture.heard(7, -80.0, 5.0);
    capture.transmission(stopped, T0 + 1000);
    capture.heard(7, -80.0, 5.0);
    capture.heard(8, -100.0, -3.0);
    // Halfway through its payload symbols.
    uint64_t header_end = headerEndNs(stopped.lora);
    // Sender 3 and sequence number 2 select the second frame; the last argument is its time on the
    // air, not a clock reading.
    capture.cut(3, 2, header_end + (stopped_ns - header_end) / 2);

    // One nanosecond before the first frame ends nothing may be written. A positive result means
    // that records are still waiting, -1 that none are.
    EXPECT_GT(capture.writeDue(T0 + whole_ns - 1), 0);
    EXPECT_EQ(readFile(dir / "all.pcap").size(), 24u) << "nothing before the first frame is over";
    EXPECT_GT(capture.writeDue(T0 + whole_ns + 200000000), 0) << "the second is still on the air";
    EXPECT_EQ(capture.writeDue(T0 + stopped_ns + 1000000000), -1);
  }
  Bytes all = readFile(dir / "all.pcap");
  ASSERT_GE(all.size(), 24u);
  EXPECT_EQ(le32(all, 0), 0xA1B2C3D4u);
  EXPECT_EQ(le32(all, 20), LINKTYPE_LORATAP);
  // 24 bytes of file header, then a record of 16 bytes of record header, 23 of LoRaTap and 4 of
  // payload: the second record starts at 67.
  size_t first = 24, second = first + 16 + 23 + 4;
  ASSERT_GE(all.size(), second + 16);
  EXPECT_EQ(le32(all, first + 8), 23u + 4);
  EXPECT_EQ(le32(all, first + 12), 23u + 4);
  size_t sent = le32(all, second + 8) - 23;
  EXPECT_NEAR(double(sent), 50.0, 1.0) << "half of the payload got out";
  // The original length keeps the full 100-byte payload while the captured length is shorter,
  // which is how pcap marks a truncated packet.
  EXPECT_EQ(le32(all, second + 12), 23u + 100);
  EXPECT_EQ(all[second + 16 + 22], 0x08) << "CRC bad";
  EXPECT_EQ(all.size(), second + 16 + 23 + sent);
  // In the order the frames began, stamped one microsecond apart.
  int64_t t1 = int64_t(le32(all, first)) * 1000000 + le32(all, first + 4);
  int64_t t2 = int64_t(le32(all, second)) * 1000000 + le32(all, second + 4);
  // The frames began 1000 ns apart, which is one step of the microsecond stamps.
  EXPECT_EQ(t2 - t1, 1);

  Bytes seven = readFile(dir / "stations/station-7.pcap"), eight = readFile(dir / "stations/station-8.pcap");
  EXPECT_EQ(seven.size(), all.size()) << "station 7 heard both";
  // Station 8 heard only the cut frame, so its file holds the file header and that one record.
  ASSERT_EQ(eight.size(), 24u + 16 + 23 + sent);
  // -100 dBm at a negative SNR gives 39 x 4 = 156, and -3 dB is stored as -12. Station 7's values
  // for the same frame must not appear here.
  EXPECT_EQ(eight[24 + 16 + 10], (139 - 100) * 4) << "its own link's RSSI";
  EXPECT_EQ(int8_t(eight[24 + 16 + 13]), -12) << "and SNR";
}

TEST(AirCapture, AFileThatCannotBeMadeIsReported) {
  testsupport::TempDir dir;
  AirCapture capture;
  std::string error;
  // The parent directory does not exist and is not created; the error has to name the path so that
  // a user can find the mistake.
  EXPECT_FALSE(capture.openTransmissions(dir / "missing/all.pcap", error));
  EXPECT_NE(error.find("missing/all.pcap"), std::string::npos) << error;
  // An ordinary file stands where the directory for the stations should go.
  std::string file = dir.write("plain", "x");
  EXPECT_FALSE(capture.openPerStation(file, error));
  EXPECT_NE(error.find("not a directory"), std::string::npos) << error;
}

}  // namespace

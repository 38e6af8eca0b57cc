// The Wireshark dissector on frames of every payload type, written into a capture as the ether
// writes them and read back with tshark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "PcapFile.h"
#include "support/TempDir.h"
#include "support/Tshark.h"

namespace {

using namespace simradio;
using Bytes = std::vector<uint8_t>;
// Joins the pieces in order, so that brace lists and named arrays can be mixed and each field of a
// packet stays visible as its own piece.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row is one packet in the capture and one expectation about it. A packet with several
// interesting fields is written again for each of them, and the order of the rows is the order of
// the frames.
struct DissectCase {
  const char* what;
  Bytes packet;
  const char* field;
  const char* value;    // as tshark prints the field's first occurrence
  bool whole = true;    // false: the value only needs to be part of it
  size_t captured = 0;  // bytes of the packet in the file when the frame was cut short, else 0
};

TEST(Dissector, ShowsTheVisibleFieldsOfEveryKindOfPacket) {
  std::string tshark = testsupport::findTshark();
  if (tshark.empty()) GTEST_SKIP() << "tshark is not installed (scripts/bootstrap.sh installs it)";
  // Each filler has its own byte value, so a field taken from the wrong offset shows up in the
  // expected hex string.
  const Bytes key(32, 0x5C), signature(64, 0x66), ciphertext(16, 0xC7);
  // Type 1, 37.7749, -122.4194, "Node A".
  const Bytes app_data = {0x91, 0x34, 0x66, 0x40, 0x02, 0x38, 0x07, 0xB4, 0xF8, 'N', 'o', 'd', 'e', ' ', 'A'};
  // 2 + 32 + 4 + 64 + 15 = 117 bytes, the total that the cut-short case expects. Numbers are
  // little-endian: 80 1F 49 6A is 0x6A491F80 seconds, which lies 53888 seconds into its day, so
  // 14:58:08; 34 66 40 02 is 37774900 millionths of a degree.
  const Bytes advert = concat({{0x11, 0x00}, key, {0x80, 0x1F, 0x49, 0x6A}, signature, app_data});
  // Direct, two SNR bytes collected (+5 dB, -2 dB), tag, auth code, one-byte hop hashes.
  const Bytes trace = {0x26, 0x02, 0x14, 0xF8, 0x44, 0x33, 0x22, 0x11,
                       0x88, 0x77, 0x66, 0x55, 0x00, 0xAA, 0xBB};
  // Flood with transport codes 0x1234 and 0, a path of one two-byte hash.
  const Bytes ack = {0x0C, 0x34, 0x12, 0x00, 0x00, 0x41, 0xC0, 0xDE, 0xEF, 0xBE, 0xAD, 0xDE};
  // The high half of 0x23 holds the copies still to come, 2. The ack code after it is
  // little-endian.
  const Bytes multipart = {0x29, 0x00, 0x23, 0xEF, 0xBE, 0xAD, 0xDE};
  // Path byte 0x01 announces one one-byte hash, 0x77, so the destination hash is found only by
  // skipping the path.
  const Bytes text = concat({{0x09, 0x01, 0x77, 0x86, 0x8A, 0x01, 0x02}, ciphertext});
  const Bytes group = concat({{0x15, 0x00, 0x7A, 0x01, 0x02}, ciphertext});
  // The whole sender key stands where a text has its one-byte source hash, so the MAC begins at
  // offset 3 + 32 = 35.
  const Bytes anon = concat({{0x1E, 0x00, 0x42}, key, {0x01, 0x02}, ciphertext});
  const Bytes control = {0x2D, 0x00, 0x81, 0x01};
  // The malformed rows near the end break one rule each: the top two bits of 0x45 give version 1,
  // those of path byte 0xC0 give 3 and so hash size 4, and path byte 0x05 announces five one-byte
  // hashes where one byte follows.
  const DissectCase cases[] = {
      {"advert key", advert, "ombrix.advert.key",
       "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"},
      {"advert timestamp, in UTC however tshark formats it", advert, "ombrix.advert.timestamp", "14:58:08",
       false},
      {"advert node type", advert, "ombrix.advert.type", "1"},
      {"advert latitude", advert, "ombrix.advert.lat", "37.7749"},
      {"advert longitude", advert, "ombrix.advert.lon", "-122.4194"},
      {"advert name", advert, "ombrix.advert.name", "Node A"},
      {"trace route type", trace, "ombrix.route", "2"},
      {"trace SNR of the first hop", trace, "ombrix.path.snr", "5"},
      {"trace tag", trace, "ombrix.trace.tag", "0x11223344"},
      {"trace auth code", trace, "ombrix.trace.auth", "0x55667788"},
      {"trace hop hash", trace, "ombrix.trace.hop", "aa"},
      {"transport code", ack, "ombrix.transport_code", "0x1234"},
      {"path hash size", ack, "ombrix.path.hash_size", "2"},
      {"path hop", ack, "ombrix.path.hop", "c0de"},
      {"ack code", ack, "ombrix.ack.code", "0xdeadbeef"},
      {"multipart copies to come", multipart, "ombrix.multipart.remaining", "2"},
      {"multipart ack code", multipart, "ombrix.ack.code", "0xdeadbeef"},
      {"text destination", text, "ombrix.dest_hash", "0x86"},
      {"text source", text, "ombrix.src_hash", "0x8a"},
      {"text MAC", text, "ombrix.mac", "0102"},
      {"text stays encrypted", text, "ombrix.ciphertext", "c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7c7"},
      {"group channel", group, "ombrix.channel_hash", "0x7a"},
      {"anonymous sender key", anon, "ombrix.sender_key",
       "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c"},
      {"control for direct neighbours only", control, "ombrix.control.zero_hop", "1"},
      {"payload version other than 0",
       {0x45, 0x00, 0x01, 0x02, 0x03, 0x04},
       "_ws.expert.message",
       "only payload version 0 exists"},
      {"hash size 4", {0x05, 0xC0, 0x01}, "_ws.expert.message", "hash size 4 does not exist"},
      {"path past the frame", {0x05, 0x05, 0x01}, "_ws.expert.message", "the path runs past the frame"},
      {"short advert", {0x11, 0x00, 0x01, 0x02}, "_ws.expert.message", "too short for a Advert payload"},
      {"advert cut short: truncated, not malformed", advert, "_ws.expert.message", "40 of 117 bytes captured",
       true, 40},
  };

  testsupport::TempDir dir;
  std::string capture = dir / "cases.pcap";
  {
    PcapFile file;
    std::string error;
    ASSERT_TRUE(file.open(capture, error)) << error;
    // Goes up by one per record, so no two frames share a time and the capture is in case order.
    int64_t t = 1700000000000000;
    for (const DissectCase& c : cases) {
      AirFrame f;
      f.freqHz = 869618000;
      f.lora.sf = 8;
      f.lora.bwCode = 0x03;
      f.len = uint8_t(c.packet.size());
      std::copy(c.packet.begin(), c.packet.end(), f.payload);
      uint8_t record[LORATAP_RECORD_MAX];
      // The header's length n is where the packet begins in the record; both lengths passed to the
      // file below must include it.
      size_t n = writeLoraTapHeader(record, f, LoraTapReception{});
      std::copy(c.packet.begin(), c.packet.end(), record + n);
      // The first length is what the file holds, the second what was on the air. For the cut-short
      // advert these are n + 40 and n + 117; for the other rows they are equal.
      file.write(t++, record, n + (c.captured ? c.captured : c.packet.size()), n + c.packet.size());
    }
    // Checked before tshark is started, because it reads the capture from disk.
    ASSERT_TRUE(file.flush());
  }

  // Each field is asked for once, although several cases share one, such as the expert message;
  // its index here is its column in the rows.
  std::vector<std::string> fields;
  for (const DissectCase& c : cases) {
    if (std::find(fields.begin(), fields.end(), c.field) == fields.end()) fields.push_back(c.field);
  }
  std::vector<testsupport::TsharkRow> rows =
      testsupport::tsharkFields(tshark, OMBRIX_WIRESHARK_DISSECTOR, capture, fields, dir.path());
  // Rows are matched to cases by index alone, so a missing or extra row must stop the test here.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    size_t column = size_t(std::find(fields.begin(), fields.end(), cases[i].field) - fields.begin());
    if (cases[i].whole) {
      EXPECT_EQ(rows[i][column], cases[i].value);
    } else {
      EXPECT_NE(rows[i][column].find(cases[i].value), std::string::npos) << rows[i][column];
    }
  }
}

}  // namespace

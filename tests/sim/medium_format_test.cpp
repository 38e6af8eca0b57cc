// The station-ether datagrams, the topology file, the ether's log lines and its path-loss cut-off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "AirMessage.h"
#include "AirPhysics.h"
#include "EtherLog.h"
#include "Topology.h"

namespace {

using namespace simradio;

// Checks four independent pieces by feeding them small hand-made inputs and comparing the results
// exactly. Air messages go through an encoder and back through the decoder, then are damaged to
// see them refused. A topology is parsed from inline JSON, altered by text commands and queried
// per directed link. Log output is captured through a pipe and compared with what snprintf gives
// for the same values. The cut-off cases sit just either side of the computed limit. This frame is
// shared by the message and log tests, so changing a value here also changes their expected fields
// and byte offsets.
AirFrame sampleFrame() {
  AirFrame f;
  f.sender = 12;
  f.seq = 99;
  f.freqHz = 869618000;
  f.lora.sf = 8;
  f.lora.bwCode = 0x03;
  f.lora.preamble = 32;
  f.lora.invertIq = true;
  f.powerDbm = 22;
  f.len = 3;
  f.payload[0] = 0xDE;
  f.payload[2] = 0xAD;
  return f;
}

TEST(AirMessage, DeliveriesRoundTrip) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  // Both readings have exact binary float forms, which is why the decoded values can be compared
  // with plain equality.
  size_t n = encodeDeliver(buf, sampleFrame(), -95.5f, 6.25f);
  AirMessage msg;
  ASSERT_TRUE(decodeAirMessage(buf, n, msg));
  EXPECT_EQ(msg.type, AirType::Deliver);
  EXPECT_EQ(msg.rssi, -95.5f);
  EXPECT_EQ(msg.snr, 6.25f);
  EXPECT_EQ(msg.frame.sender, 12);
  EXPECT_EQ(msg.frame.seq, 99u);
  EXPECT_EQ(msg.frame.lora.preamble, 32);
  EXPECT_TRUE(msg.frame.lora.invertIq);
  // The sample frame never sets crcOn, so this expects the field's default to survive the trip.
  EXPECT_TRUE(msg.frame.lora.crcOn);
  EXPECT_EQ(msg.frame.len, 3);
  EXPECT_EQ(msg.frame.payload[2], 0xAD);
}

TEST(AirMessage, CutNoticesRoundTripAndMustBeWhole) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  // The time needs more than 32 bits and the sender is negative, so a narrowed or unsigned field
  // would show up in the comparisons below.
  size_t n = encodeCut(buf, -3, 77, 0x123456789Aull);
  AirMessage msg;
  ASSERT_TRUE(decodeAirMessage(buf, n, msg));
  EXPECT_EQ(msg.type, AirType::Cut);
  EXPECT_EQ(msg.frame.sender, -3);
  EXPECT_EQ(msg.frame.seq, 77u);
  EXPECT_EQ(msg.onAirNs, 0x123456789Aull);
  EXPECT_FALSE(decodeAirMessage(buf, n - 1, msg));
}

TEST(AirMessage, RefusalsAndLeavesRoundTripAndAnUnknownReasonIsRejected) {
  uint8_t buf[AIR_DATAGRAM_MAX];
  AirMessage msg;
  // The station is the largest 32-bit signed id, the upper edge of what the field must carry.
  size_t n = encodeJoinRefused(buf, 2147483647, JoinRefusal::MediumFull);
  ASSERT_TRUE(decodeAirMessage(buf, n, msg));
  EXPECT_EQ(msg.type, AirType::JoinRefused);
  EXPECT_EQ(msg.station, 2147483647);
  EXPECT_EQ(msg.refusal, JoinRefusal::MediumFull);
  // The reason is the message's last byte, so overwriting it leaves the length and everything
  // before it intact.
  buf[n - 1] = 9;  // no such reason
  EXPECT_FALSE(decodeAirMessage(buf, n, msg));
  EXPECT_FALSE(decodeAirMessage(buf, n - 1, msg));

  // The same buffer and message object are used again, so decoding must replace the type and
  // station left by the refusal.
  n = encodeLeave(buf, 7);
  ASSERT_TRUE(decodeAirMessage(buf, n, msg));
  EXPECT_EQ(msg.type, AirType::Leave);
  EXPECT_EQ(msg.station, 7);
}

TEST(AirMessage, AnythingButOneWellFormedMessageIsRejected) {
  uint8_t good[AIR_DATAGRAM_MAX];
  size_t n = encodeTransmit(good, sampleFrame());
  // For each row the byte at offset `at` becomes `value` and the decoder is told the datagram is
  // `len` bytes long. The length row uses n - 4 because the length byte sits just before the three
  // payload bytes; claiming 200 there runs past the end.
  struct Case {
    const char* what;
    size_t len;
    size_t at;
    uint8_t value;
  };
  // Offsets: magic 0-3, type 4, sender 5-8, seq 9-12, freq 13-16, sf 17, bw 18, cr 19, ldro 20.
  const Case cases[] = {
      {"empty", 0, 0, 0},
      {"truncated", n - 1, 0, 'S'},
      {"trailing byte", n + 1, 0, 'S'},
      {"bad magic", n, 0, 'X'},
      {"unknown type", n, 4, 9},
      {"SF 13", n, 17, 13},
      {"bandwidth code 7", n, 18, 7},
      {"length past the end", n, n - 4, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One byte larger than the longest datagram, so the trailing-byte row can pass n + 1 without
    // reading outside the array; zero-filling gives that extra byte a defined value.
    uint8_t buf[AIR_DATAGRAM_MAX + 1] = {};
    memcpy(buf, good, n);
    buf[c.at] = c.value;
    AirMessage msg;
    EXPECT_FALSE(decodeAirMessage(buf, c.len, msg));
  }
  uint8_t ack[AIR_DATAGRAM_MAX];
  // The layout is whole here; it is the not-a-number value that must make the decoder refuse the
  // message.
  size_t m = encodeJoinAck(ack, 1, NAN);
  AirMessage msg;
  EXPECT_FALSE(decodeAirMessage(ack, m, msg));
}

TEST(Topology, ListedLinksWinThenPositionsThenTheDefault) {
  Topology t;
  std::string error;
  ASSERT_TRUE(Topology::parse(R"({
    "default": {"snr": 3.0, "rssi": -100.0},
    "links": [{"from": 1, "to": 2, "snr": 6.5, "rssi": -95.0, "loss": 0.1, "both": true},
              {"from": 2, "to": 3, "snr": -12.0, "rssi": -118.0}],
    "nodes": {"4": {"x": 0.0, "y": 0.0}, "5": {"x": 100.0, "y": 0.0}},
    "path_loss": {"ref_db": 40.0, "exponent": 2.0, "noise_dbm": -120.0},
    "capture_db": 3.0})",
                              "t.json", t, error))
      << error;
  EXPECT_EQ(t.link(2, 1, 22)->snr, 6.5);  // "both"
  EXPECT_EQ(t.link(2, 1, 22)->loss, 0.1);
  EXPECT_EQ(t.link(2, 3, 22)->rssi, -118.0);
  EXPECT_EQ(t.link(3, 2, 22)->rssi, -100.0);  // directed: the way back is the default
  std::optional<LinkQuality> far = t.link(4, 5, 20.0);
  ASSERT_TRUE(far);
  // The loss is the reference plus 10 * exponent * log10(distance): 40 + 10 * 2 * 2 = 80 dB. From
  // 20 dBm that leaves -60 dBm, and against the -120 dBm noise an SNR of 60 dB.
  EXPECT_DOUBLE_EQ(far->rssi, 20.0 - (40.0 + 20.0 * 2.0));  // 100 m at exponent 2
  EXPECT_DOUBLE_EQ(far->snr, far->rssi + 120.0);
  EXPECT_EQ(t.captureDb(), 3.0);

  // A null default removes the fallback, so an unlisted direction has no link at all, while a
  // listed one exists even when it gives no values.
  Topology none;
  ASSERT_TRUE(
      Topology::parse(R"({"default": null, "links": [{"from": 1, "to": 2}]})", "t.json", none, error));
  EXPECT_FALSE(none.link(2, 1, 22));
  EXPECT_TRUE(none.link(1, 2, 22));
  EXPECT_TRUE(Topology().link(7, 8, 22));  // no file: everyone hears everyone
}

TEST(Topology, MistakesAreReportedWithTheFileAndTheKey) {
  // Messages are compared whole, so rewording one in the parser means changing it here. In the
  // unfinished JSON the text is ten characters long, hence the error at column 11.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"link": []})", "mesh.json: unknown key 'link'"},
      {R"({"links": [{"from": 1, "to": 2, "snrr": 1}]})", "mesh.json: unknown key 'links[0].snrr'"},
      {R"({"nodes": {"4": {"x": 1, "w": 2}}})", "mesh.json: unknown key 'nodes.4.w'"},
      {R"({"path_loss": {"exponent": 2, "noise": 1}})", "mesh.json: unknown key 'path_loss.noise'"},
      {R"({"default": {"snr": "high"}})", "mesh.json: 'default.snr' must be a number"},
      {R"({"links": [{"from": 1, "to": 2, "loss": 1.5}]})",
       "mesh.json: 'links[0].loss' must be between 0 and 1"},
      {R"({"links": [{"to": 2}]})", "mesh.json: 'links[0].from' and 'to' are required"},
      {R"({"nodes": {"four": {}}})", "mesh.json: 'nodes.four' is not a station id"},
      {R"({"links": )",
       "mesh.json: not valid JSON: parse error at line 1, column 11: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {R"({"default": null, "links": [{"from": 1, "to": 2, "from": 3}]})",
       "mesh.json: the key 'from' is given twice in one object"},
  };
  for (const auto& c : cases) {
    Topology t;
    std::string error;
    EXPECT_FALSE(Topology::parse(c.json, "mesh.json", t, error)) << c.json;
    EXPECT_EQ(error, c.message);
  }
}

TEST(Topology, ChangesFromAnInstantCutRestoreReplaceValuesAndMoveStations) {
  Topology t;
  std::string error;
  ASSERT_TRUE(Topology::parse(R"({"default": null,
    "links": [{"from": 1, "to": 2, "snr": 6.0, "rssi": -95.0, "both": true}],
    "nodes": {"4": {"x": 0.0}, "5": {"x": 10.0}},
    "path_loss": {"ref_db": 40.0, "exponent": 2.0, "noise_dbm": -120.0}})",
                              "t.json", t, error));
  ASSERT_TRUE(t.change("link 1 2 cut", error)) << error;
  EXPECT_FALSE(t.link(1, 2, 22));
  EXPECT_TRUE(t.link(2, 1, 22));  // one direction only
  ASSERT_TRUE(t.change("link 1 2 loss 0.25", error)) << error;  // values bring it back
  EXPECT_EQ(t.link(1, 2, 22)->loss, 0.25);
  EXPECT_EQ(t.link(1, 2, 22)->snr, 6.0);  // what was not given stays the link's own
  // Successive changes pile up: the loss set by the earlier command must still be there after this
  // one names only SNR and RSSI.
  ASSERT_TRUE(t.change("link 1 2 snr -3 rssi -110", error)) << error;
  EXPECT_EQ(t.link(1, 2, 22)->snr, -3.0);
  EXPECT_EQ(t.link(1, 2, 22)->loss, 0.25);
  // Restore drops all the changes made so far and goes back to the file's values; the file gave no
  // loss for this link, so it reads 0.
  ASSERT_TRUE(t.change("link 1 2 restore", error)) << error;
  EXPECT_EQ(t.link(1, 2, 22)->snr, 6.0);
  EXPECT_EQ(t.link(1, 2, 22)->loss, 0.0);
  ASSERT_TRUE(t.change("link 3 1 snr 5", error)) << error;  // a link the file does not have
  EXPECT_EQ(t.link(3, 1, 22)->snr, 5.0);
  EXPECT_FALSE(t.link(1, 3, 22));

  // Station 5 goes from 10 to 100 units away from station 4, so the modelled loss must be worked
  // out from the new position: 40 + 40 = 80 dB, giving -60 dBm.
  ASSERT_TRUE(t.change("move 5 100 0 0", error)) << error;
  EXPECT_DOUBLE_EQ(t.link(4, 5, 20.0)->rssi, 20.0 - (40.0 + 20.0 * 2.0));

  // Covers missing parts, a name without its value, a loss above 1, an unknown name, a negative
  // id, a missing or non-numeric coordinate and an unknown command.
  for (const char* wrong : {"link 1", "link 1 2", "link 1 2 snr", "link 1 2 loss 2", "link 1 2 gain 3",
                            "link -1 2 cut", "move 4 1 2", "move 4 x 0 0", "fly 1 2"}) {
    EXPECT_FALSE(t.change(wrong, error)) << wrong;
    EXPECT_FALSE(error.empty());
  }
  Topology listed;
  EXPECT_FALSE(listed.change("move 1 0 0 0", error));  // no path-loss model: a position means nothing
}

/// What an EtherLog writes, read back through a pipe.
template <typename Write>
std::string logged(Write write) {
  // Nothing is read until writing has finished, so the output must fit in the pipe's buffer; more
  // than that would block the writer for good.
  int fds[2];
  if (pipe(fds) != 0) return "";
  FILE* out = fdopen(fds[1], "w");
  {
    // The inner scope destroys the log before the stream it writes to is closed.
    EtherLog log(out);
    write(log);
  }
  // Flushes what stdio still holds and closes the write end. Without that close the read loop
  // would never see end of file and would hang.
  fclose(out);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
  close(fds[0]);
  return text;
}

TEST(EtherLog, LinesReadAsPrintfWouldWriteThem) {
  AirFrame f = sampleFrame();
  // Chosen around rounding edges: -0.04 prints as "-0.0" with its sign kept, 999999.9995 lies at a
  // carry into another digit, and -70.25 is an exact binary tie.
  const double values[][3] = {{0.0, -95.0, 6.5},
                              {12.3456, -120.04, -0.04},
                              {999999.9995, -0.05, 0.05},
                              {1.0005, -127.55, 19.95},
                              {3.25, -70.25, -20.25}};
  for (const auto& v : values) {
    std::string line = logged([&](EtherLog& log) { log.delivery(v[0], f, 7, v[1], v[2]); });
    char want[256];
    snprintf(want, sizeof(want),
             "{\"t_ms\":%.3f,\"event\":\"rx\",\"from\":12,\"to\":7,\"seq\":99,\"rssi\":%.1f,\"snr\":%.1f}\n",
             v[0], v[1], v[2]);
    EXPECT_EQ(line, want);
  }
  f.powerDbm = -9.5f;
  f.sender = -3;
  char want[512];
  // The airtime is cut to whole microseconds by integer division, and head is the first payload
  // byte in decimal, 0xDE giving 222.
  snprintf(want, sizeof(want),
           "{\"t_ms\":1.500,\"event\":\"tx\",\"from\":-3,\"seq\":99,\"len\":3,\"freq_hz\":869618000,\"sf\":8,"
           "\"bw_hz\":62500,\"power_dbm\":-9.5,\"airtime_us\":%llu,\"head\":%d}\n"
           "{\"t_ms\":2.000,\"event\":\"lost\",\"from\":-3,\"to\":4,\"seq\":99}\n"
           "{\"t_ms\":3.000,\"event\":\"join\",\"id\":4,\"addr\":\"127.0.0.1:7000\"}\n"
           "{\"t_ms\":4.000,\"event\":\"malformed\",\"addr\":\"[::1]:9\",\"len\":513}\n",
           (unsigned long long)(timeOnAirNs(f.lora, f.len) / 1000), f.payload[0]);
  EXPECT_EQ(
      logged([&](EtherLog& log) {
        log.transmission(1.5, f);
        log.lost(2.0, f, 4);
        log.line("{\"t_ms\":%.3f,\"event\":\"join\",\"id\":%d,\"addr\":\"%s\"}\n", 3.0, 4, "127.0.0.1:7000");
        log.line("{\"t_ms\":%.3f,\"event\":\"malformed\",\"addr\":\"%s\",\"len\":%d}\n", 4.0, "[::1]:9", 513);
      }),
      want);
  EtherLog off(nullptr);
  off.delivery(1, f, 2, -90, 3);  // no log: nothing happens
  EXPECT_FALSE(off.enabled());
}

TEST(PathLossCutOff, SignalsNoReceiverCanNoticeAreInaudible) {
  // The lower of the floor less the capture margin and what the most sensitive scan finds (the
  // floor less 10 dB), less 10 dB to spare, both in SNR and below the noise of its bandwidth.
  LoraParams sf7;
  sf7.sf = 7;
  sf7.bwCode = 0x04;  // 125 kHz: noise -117 dBm
  // Copied after the bandwidth is set, so both frames share the same noise level and differ just
  // in spreading factor.
  LoraParams sf12 = sf7;
  sf12.sf = 12;
  struct Case {
    const LoraParams* frame;
    double rssi, snr, capture;
    bool inaudible;
  };
  // For SF7 the floor is -7.5 dB. With a margin of 6 the lower of -13.5 and -17.5 counts, and 10
  // dB to spare puts the limit at -27.5 dB, between the first two rows. A margin of 19 gives -26.5
  // and so -36.5 dB. In power the first limit is -117 - 27.5 = -144.5 dBm, so -130 dBm stays
  // audible despite its poor SNR.
  const Case cases[] = {
      {&sf7, -150.0, -27.4, 6.0, false},  // a scan with the lowest thresholds reaches -17.5 dB
      {&sf7, -150.0, -27.6, 6.0, true},
      {&sf12, -160.0, -39.9, 6.0, false},  // SF12 demodulates down to -20 dB
      {&sf12, -160.0, -40.1, 6.0, true},
      {&sf7, -150.0, -34.0, 19.0, false},  // a larger capture margin widens the reach
      {&sf7, -160.0, -36.6, 19.0, true},
      {&sf7, -130.0, -40.0, 6.0, false},  // weak against the topology's noise, yet loud for the chip
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inaudible(c.rssi, c.snr, *c.frame, c.capture), c.inaudible)
        << "SF" << int(c.frame->sf) << " rssi " << c.rssi << " snr " << c.snr << " capture " << c.capture;
  }
}

TEST(PathLossCutOff, OnlyModelledLinksAreMarked) {
  Topology t;
  std::string error;
  // The empty path_loss object is enough to switch the model on with its default values. Station 4
  // has no position, so its link cannot be modelled and falls back to the default.
  ASSERT_TRUE(Topology::parse(R"({"links": [{"from": 1, "to": 2, "snr": -60.0, "rssi": -180.0}],
    "nodes": {"1": {"x": 0}, "3": {"x": 1000000}}, "path_loss": {}})",
                              "t.json", t, error))
      << error;
  EXPECT_FALSE(t.link(1, 2, 22)->modelled);  // listed links are delivered as listed
  EXPECT_TRUE(t.link(1, 3, 22)->modelled);
  EXPECT_FALSE(t.link(1, 4, 22)->modelled);  // the default
}

}  // namespace

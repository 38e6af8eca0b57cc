// The real ether with real station processes on loopback: who hears what, with which RSSI and
// SNR, when; collisions and capture at a third station; scans; the ether's own robustness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "Clock.h"
#include "LoraTiming.h"
#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using testsupport::EtherProcess;
using testsupport::Subprocess;
using testsupport::TempDir;

const std::string ETHER = std::string(OMBRIX_BIN_DIR) + "/simradio-ether";
const std::string STATION = std::string(OMBRIX_BIN_DIR) + "/simradio-station";
// The limit for things that must happen. Waits for something that must not happen use a time on
// air instead, as they run to their end whenever the test passes.
constexpr int EVENT_WAIT_MS = 20000;

/// The station tool's settings used throughout: SF8, 62.5 kHz, CR 4/5, preamble 16, CRC on.
uint64_t airtimeNs(unsigned len, int sf = 8) {
  // These must stay equal to what the station tool uses, because the tests take their lower bounds
  // and quiet periods from the result.
  simradio::LoraParams p;
  p.sf = uint8_t(sf);
  p.bwCode = 0x03;
  p.cr = 1;
  p.preamble = 16;
  return simradio::timeOnAirNs(p, len);
}

// Fields stay text, so tests can also check how a number is printed. The time is in milliseconds,
// and asking for it on a line without an "at" field throws instead of giving 0.
struct Event {
  std::map<std::string, std::string> fields;
  double at() const { return atof(fields.at("at").c_str()); }
};

/// The lines of a station's output that start with `kind`, split into key=value fields.
std::vector<Event> events(const Subprocess& p, const std::string& kind) {
  std::vector<Event> out;
  std::istringstream lines(p.output());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    // The whole first word must match, so "tx" does not pick up "txstart" or "txdone" lines.
    if (!(words >> word) || word != kind) continue;
    Event e;
    while (words >> word) {
      // A word without "=" becomes a key with an empty value. That is how the bare words "busy"
      // and "free" of a scan are found with count().
      size_t eq = word.find('=');
      e.fields[word.substr(0, eq)] = eq == std::string::npos ? "" : word.substr(eq + 1);
    }
    out.push_back(e);
  }
  return out;
}

std::string hexBytes(uint8_t value, size_t n) {
  // Two hex digits and the terminating zero.
  char b[3];
  snprintf(b, sizeof(b), "%02x", value);
  std::string s;
  for (size_t i = 0; i < n; i++) s += b;
  return s;
}

// Runs one ether and any number of stations per test. The ether has to be started first, since
// each station is given its address when it is launched.
class Medium : public ::testing::Test {
 protected:
  // Stops the stations before the ether they talk to. Running it twice does no harm, which the
  // collision test relies on when it calls this between its cases.
  void TearDown() override {
    stations.clear();
    ether.reset();
  }

  /// Starts the ether on a free port, with the given topology (none when empty).
  void startEther(const std::string& topology_json = "") {
    std::vector<std::string> options = {"--seed", "1"};
    if (!topology_json.empty()) {
      options.push_back("--topology");
      options.push_back(dir.write("topology.json", topology_json));
    }
    ether = std::make_unique<EtherProcess>(options, EVENT_WAIT_MS);
    address = ether->addr();
    // An ether that did not come up has no address; its output is then the only clue to the
    // reason.
    ASSERT_FALSE(address.empty()) << ether->output();
  }

  // The id is both the key in the map and the node id the process gets, so it must match the ids
  // in the topology. Using an id again replaces the earlier process and invalidates the reference
  // to it. Options are passed on to the station tool, for example a different spreading factor.
  Subprocess& station(int id, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {STATION};
    argv.insert(argv.end(), options.begin(), options.end());
    stations[id] = std::make_unique<Subprocess>(
        argv,
        std::map<std::string, std::string>{{"TAMRIN_NODE_ID", std::to_string(id)}, {"TAMRIN_ETHER", address}},
        true);
    // Waiting here means that a test can transmit right after its last station() call and have
    // every station listening. It is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(stations[id]->waitFor("ready", EVENT_WAIT_MS)) << stations[id]->output();
    return *stations[id];
  }

  // Members are destroyed in reverse order, so the directory with the topology file outlives the
  // processes.
  TempDir dir;
  std::unique_ptr<EtherProcess> ether;
  std::map<int, std::unique_ptr<Subprocess>> stations;
  std::string address;
};

// One transmission is checked against five situations at once: the sender, a good link, a link
// that loses everything, a receiver on another spreading factor, and station 5, which no link
// mentions and which the null default therefore leaves out of range.
TEST_F(Medium, AFrameArrivesInRangeWithTheLinksRssiAndSnrAfterItsTimeOnAir) {
  startEther(R"({"default": null, "links": [
      {"from": 1, "to": 2, "snr": 6.5, "rssi": -95.0},
      {"from": 1, "to": 3, "snr": 8.0, "rssi": -90.0, "loss": 1.0},
      {"from": 1, "to": 4, "snr": 10.0, "rssi": -80.0}]})");
  Subprocess& sender = station(1);
  Subprocess& near = station(2);
  Subprocess& lossy = station(3);
  Subprocess& other_sf = station(4, {"--sf", "9"});
  Subprocess& out_of_range = station(5);

  sender.writeStdin("tx 0102030405\n");
  ASSERT_TRUE(near.waitFor("rx ", EVENT_WAIT_MS)) << near.output();
  ASSERT_TRUE(sender.waitFor("txdone", EVENT_WAIT_MS)) << sender.output();
  ASSERT_TRUE(near.waitFor("\n", EVENT_WAIT_MS));
  std::vector<Event> rx = events(near, "rx");
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].fields["data"], "0102030405");
  EXPECT_EQ(rx[0].fields["rssi"], "-95.0");
  EXPECT_EQ(rx[0].fields["snr"], "6.50");
  EXPECT_EQ(rx[0].fields["crc"], "ok");
  double started = events(sender, "txstart").at(0).at();
  // Received only once the frame is over: "txstart" is printed a little after the real start, so
  // allow for a busy machine delaying that line.
  EXPECT_GE(rx[0].at() - started, double(airtimeNs(5)) / 1e6 - 50.0);

  // The lost frame has to be logged by the ether; silence at station 3 alone would not tell a loss
  // from a missing link.
  ASSERT_TRUE(ether->process().waitFor("\"event\":\"lost\",\"from\":1,\"to\":3", EVENT_WAIT_MS))
      << ether->output();
  // The transmission's line names the frame's first byte, a mesh packet's header.
  EXPECT_NE(ether->output().find("\"len\":5,"), std::string::npos) << ether->output();
  // The closing brace is part of the text, so a head of 10 or 17 would not match.
  EXPECT_NE(ether->output().find("\"head\":1}"), std::string::npos) << ether->output();
  // Each waits a whole time on air more for a reception that must not come.
  const int quiet_ms = int(airtimeNs(5) / 1000000);
  EXPECT_FALSE(lossy.waitFor("rx ", quiet_ms)) << lossy.output();
  EXPECT_FALSE(other_sf.waitFor("rx ", quiet_ms)) << other_sf.output();
  EXPECT_FALSE(out_of_range.waitFor("rx ", quiet_ms)) << out_of_range.output();
}

// Both levels are those at station 3; what stations 1 and 2 hear of each other stays the same in
// all cases.
struct CollisionCase {
  const char* what;
  double rssi1, rssi2;
  const char* survivor;  // payload byte of the frame station 3 receives intact, or null
};

// The margin is 6 dB unless set otherwise, as the JoinAck further down shows. A lead of 10 dB
// saves the stronger frame, while at equal power neither survives.
TEST_F(Medium, OverlappingFramesAreLostAtAThirdStationUnlessOneIsStrongerByTheCaptureMargin) {
  const CollisionCase cases[] = {{"equal power", -80.0, -80.0, nullptr},
                                 {"station 1 10 dB stronger", -70.0, -80.0, "aa"}};
  for (const CollisionCase& c : cases) {
    SCOPED_TRACE(c.what);
    char topology[512];
    snprintf(topology, sizeof(topology),
             R"({"default": null, "links": [
                 {"from": 1, "to": 2, "snr": 10, "rssi": -60, "both": true},
                 {"from": 1, "to": 3, "snr": 10, "rssi": %.1f},
                 {"from": 2, "to": 3, "snr": 10, "rssi": %.1f}]})",
             c.rssi1, c.rssi2);
    startEther(topology);
    Subprocess& one = station(1);
    Subprocess& two = station(2);
    Subprocess& three = station(3);
    // Frames of about 1.2 s, so that the two overlap however late either station starts.
    one.writeStdin("tx " + hexBytes(0xAA, 200) + "\n");
    two.writeStdin("tx " + hexBytes(0xBB, 200) + "\n");
    ASSERT_TRUE(one.waitFor("txdone", EVENT_WAIT_MS));
    ASSERT_TRUE(two.waitFor("txdone", EVENT_WAIT_MS));
    // The overlap runs from the later start to the earlier end. Without one both frames would
    // arrive intact and the case would prove nothing, so it is asserted. The times come from two
    // processes and can be compared only because both print them on the same clock.
    double overlap_start = std::max(events(one, "txstart").at(0).at(), events(two, "txstart").at(0).at());
    double overlap_end = std::min(events(one, "txdone").at(0).at(), events(two, "txdone").at(0).at());
    ASSERT_GT(overlap_end, overlap_start) << "the two transmissions did not overlap";
    const int quiet_ms = int(airtimeNs(200) / 1000000);
    EXPECT_FALSE(one.waitFor("rx ", quiet_ms)) << one.output();  // each was transmitting meanwhile
    EXPECT_FALSE(two.waitFor("rx ", quiet_ms)) << two.output();
    if (c.survivor) {
      ASSERT_TRUE(three.waitFor("crc=ok", EVENT_WAIT_MS)) << three.output();
      // Used purely as a pause of one time on air, about 1160 ms; the result is ignored on
      // purpose.
      three.waitFor("\x01", quiet_ms);  // any second reception would show by now
      std::vector<std::string> intact;
      for (Event& e : events(three, "rx")) {
        if (e.fields["crc"] == "ok") intact.push_back(e.fields["data"].substr(0, 2));
      }
      // Comparing the whole list also rejects a second intact frame. Damaged receptions are left
      // out above, since a collision may still produce one.
      EXPECT_EQ(intact, std::vector<std::string>{c.survivor}) << three.output();
    } else {
      // Only an intact frame is a failure here; a reception with a bad CRC is allowed.
      EXPECT_FALSE(three.waitFor("crc=ok", quiet_ms)) << three.output();
    }
    // The next case needs a new ether with its own topology and stations that have printed nothing
    // yet. When an assertion leaves the loop early, the fixture does this instead.
    TearDown();
  }
}

TEST_F(Medium, AScanReportsActivityOnlyWhileAFrameIsOnTheAir) {
  startEther();
  Subprocess& sender = station(1);
  Subprocess& scanner = station(2);
  sender.writeStdin("tx " + hexBytes(0x55, 200) + "\n");  // about 1.2 s on the air
  ASSERT_TRUE(sender.waitFor("txstart", EVENT_WAIT_MS));
  scanner.writeStdin("cad\n");
  ASSERT_TRUE(scanner.waitFor("cad ", EVENT_WAIT_MS));
  ASSERT_TRUE(scanner.waitFor("\n", EVENT_WAIT_MS));
  ASSERT_TRUE(sender.waitFor("txdone", EVENT_WAIT_MS));
  std::vector<Event> first = events(scanner, "cad");
  ASSERT_EQ(first.size(), 1u);
  double done = events(sender, "txdone").at(0).at();
  // On a slow host the scan may finish after the transmission, and then either answer can be
  // right. Only a scan that ended before the sender did has to report activity.
  if (first[0].at() < done) {
    EXPECT_TRUE(first[0].fields.count("busy")) << scanner.output();
  }
  // At the scanner the frame ends its time on air after its delivery reached it, which on a busy
  // host may be a while after the sender finished: scans after that find the air free.
  uint64_t give_up = platform::monotonicMillis() + EVENT_WAIT_MS;
  // The first scan's line is already in the output, so the loop waits for a second one, then a
  // third, and never takes an old line for a new answer.
  size_t scans = 1;
  bool free = false;
  while (!free && platform::monotonicMillis() < give_up) {
    scanner.writeStdin("cad\n");
    ASSERT_TRUE(scanner.waitForCount("cad at=", ++scans, EVENT_WAIT_MS)) << scanner.output();
    // The last result decides: scans that still report activity are simply repeated until the time
    // is up.
    free = events(scanner, "cad").back().fields.count("free") > 0;
  }
  EXPECT_TRUE(free) << scanner.output();
}

// Covers both sides of the header: a frame cut after it still occupies the receiver to its
// announced end, and one cut before it leaves no trace.
TEST_F(Medium, AFrameCutShortReachesTheOtherStationUnfinished) {
  startEther();
  Subprocess& sender = station(1);
  Subprocess& receiver = station(2);
  // About 1.2 s on the air, stopped 600 ms in: the receiver has the header, hears the rest as noise
  // up to the length the header announced, and reports a CRC error then.
  sender.writeStdin("txcut 600 " + hexBytes(0xAA, 200) + "\n");
  ASSERT_TRUE(sender.waitFor("txcut at=", EVENT_WAIT_MS)) << sender.output();
  ASSERT_TRUE(receiver.waitFor("crc=bad", EVENT_WAIT_MS)) << receiver.output();
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"cut\",\"from\":1,\"seq\":1,", EVENT_WAIT_MS))
      << ether->output();
  double started = events(sender, "txstart").at(0).at();
  // The sender stopped after 600 ms, yet the report may not come before about 1160 - 50 = 1110 ms.
  // A receiver that gave up at the cut would fail here.
  EXPECT_GE(events(receiver, "rx").at(0).at() - started, double(airtimeNs(200)) / 1e6 - 50.0);

  // Stopped at once, within the preamble: nothing of it is received, and the next frame is.
  sender.writeStdin("txcut 0 " + hexBytes(0xBB, 200) + "\n");
  ASSERT_TRUE(sender.waitForCount("txcut at=", 2, EVENT_WAIT_MS)) << sender.output();
  sender.writeStdin("tx 0102\n");
  ASSERT_TRUE(receiver.waitFor("data=0102 ", EVENT_WAIT_MS)) << receiver.output();
  std::vector<Event> rx = events(receiver, "rx");
  // Exactly the damaged first frame and the short last one; a third entry would be the frame that
  // was stopped in its preamble.
  ASSERT_EQ(rx.size(), 2u) << receiver.output();
  EXPECT_EQ(rx[1].fields["crc"], "ok");
}

TEST_F(Medium, AStationWithoutAnEtherTransmitsAndHearsNothing) {
  // The ether's address is unset explicitly, so that one in the environment of the test run cannot
  // reach the station. The fixture's ether is not started at all.
  Subprocess alone({STATION}, {{"TAMRIN_NODE_ID", "9"}, {"TAMRIN_ETHER", Subprocess::UNSET}}, true);
  ASSERT_TRUE(alone.waitFor("ready", EVENT_WAIT_MS)) << alone.output();
  alone.writeStdin("tx 01\n");
  EXPECT_TRUE(alone.waitFor("txdone", EVENT_WAIT_MS)) << alone.output();
}

// Speaks to the ether through a plain socket, since a real station would not send malformed
// datagrams.
TEST_F(Medium, TheEtherDropsMalformedDatagramsKeepsRelayingAndStopsCleanly) {
  startEther();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The ether chose its own port, so it is taken from the text after the last colon of its
  // address.
  to.sin_port = htons(uint16_t(atoi(address.substr(address.rfind(':') + 1).c_str())));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Four datagrams, matching the count expected at the end. The empty one counts too, as UDP
  // delivers a datagram of length 0.
  const char* junk[] = {"", "SRA1", "hello, ether", "SRA1\x03"};
  for (const char* j : junk) sendto(fd, j, strlen(j), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint8_t join[simradio::AIR_DATAGRAM_MAX];
  size_t n = simradio::encodeJoin(join, 77);
  // Sent last and from the same socket, so an answer shows that the ether got past the junk and
  // still serves new stations.
  sendto(fd, join, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  uint8_t reply[simradio::AIR_DATAGRAM_MAX];
  timeval tv{EVENT_WAIT_MS / 1000, 0};
  // Without a timeout a silent ether would block recv for good. With it recv returns -1 and the
  // assertion below fails.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ssize_t got = recv(fd, reply, sizeof(reply), 0);
  simradio::AirMessage ack;
  ASSERT_TRUE(got > 0 && simradio::decodeAirMessage(reply, size_t(got), ack));
  EXPECT_EQ(ack.type, simradio::AirType::JoinAck);
  EXPECT_EQ(ack.captureDb, 6.0f);
  close(fd);

  kill(ether->process().pid(), SIGTERM);
  EXPECT_EQ(ether->process().waitExit(EVENT_WAIT_MS), 0);
  // The totals are read only after the process has exited, when its output is complete.
  EXPECT_NE(ether->output().find("\"malformed\":4"), std::string::npos) << ether->output();
}

// Station 2 is 100 away from the sender and station 3 is 1000000 away, with the default path loss.
// The far one must turn up in the totals as inaudible, not as a delivery.
TEST_F(Medium, AQuietEtherSkipsStationsFarBeyondReachAndStillCountsEverything) {
  std::string topology = dir.write("far.json", R"({"default": null,
      "nodes": {"1": {"x": 0}, "2": {"x": 100}, "3": {"x": 1000000}}, "path_loss": {}})");
  // Started directly because startEther has no way to pass --quiet.
  ether = std::make_unique<EtherProcess>(std::vector<std::string>{"--quiet", "--topology", topology},
                                         EVENT_WAIT_MS);
  address = ether->addr();
  ASSERT_FALSE(address.empty()) << ether->output();
  Subprocess& sender = station(1);
  Subprocess& near = station(2);
  Subprocess& far = station(3);
  sender.writeStdin("tx 0102\n");
  ASSERT_TRUE(near.waitFor("rx ", EVENT_WAIT_MS)) << near.output();
  ASSERT_TRUE(sender.waitFor("txdone", EVENT_WAIT_MS)) << sender.output();
  kill(ether->process().pid(), SIGTERM);
  EXPECT_EQ(ether->process().waitExit(EVENT_WAIT_MS), 0);
  const std::string& out = ether->output();
  // One transmission with one delivery: the far station must not be counted here.
  EXPECT_NE(out.find("\"transmissions\":1,\"deliveries\":1,"), std::string::npos) << out;
  EXPECT_NE(out.find("\"inaudible\":1,"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"event\":\"join\""), std::string::npos) << out;  // quiet: no event lines
  EXPECT_EQ(out.find("\"event\":\"rx\""), std::string::npos) << out;
  EXPECT_EQ(far.output().find("rx "), std::string::npos) << far.output();
}

// The test joins as station 77 and then sends two cuts from the same socket, first in the name of
// station 78 and then in its own.
TEST_F(Medium, OnlyTheSenderOfAFrameCanCutItShort) {
  startEther();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(atoi(address.substr(address.rfind(':') + 1).c_str())));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  size_t n = simradio::encodeJoin(buf, 77);
  sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  // The ether has to know this socket as station 77 before the cuts arrive, as they are judged by
  // who sent them.
  ASSERT_TRUE(ether->process().waitFor("\"event\":\"join\",\"id\":77", EVENT_WAIT_MS)) << ether->output();
  n = simradio::encodeCut(buf, 78, 1, 1000000);  // another station's frame
  sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  n = simradio::encodeCut(buf, 77, 1, 1000000);
  sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  // The genuine cut went out second, so once it is logged the foreign one has been dealt with as
  // well.
  ASSERT_TRUE(ether->process().waitFor("\"event\":\"cut\",\"from\":77", EVENT_WAIT_MS)) << ether->output();
  close(fd);
  kill(ether->process().pid(), SIGTERM);
  EXPECT_EQ(ether->process().waitExit(EVENT_WAIT_MS), 0);
  // The foreign cut is counted as malformed, and the check below makes sure that it left no event
  // line either.
  EXPECT_NE(ether->output().find("\"malformed\":1"), std::string::npos) << ether->output();
  EXPECT_EQ(ether->output().find("\"from\":78"), std::string::npos) << ether->output();
}

TEST_F(Medium, AnUnknownTopologyKeyStopsTheEtherWithTheFileAndTheKey) {
  std::string path = dir.write("bad.json", R"({"links": [{"from": 1, "to": 2, "snrr": 1}]})");
  // Run as a plain process, because this ether is expected to exit with status 1 instead of
  // announcing an address. Port 0 lets the system choose a free one, so a port in use cannot be
  // the cause of the exit.
  Subprocess bad({ETHER, "--listen", "127.0.0.1:0", "--topology", path});
  EXPECT_EQ(bad.waitExit(EVENT_WAIT_MS), 1);
  // The message must give the full path of the key, including the index of the link, so that a
  // typo can be found in a long topology.
  EXPECT_NE(bad.output().find(path + ": unknown key 'links[0].snrr'"), std::string::npos) << bad.output();
}

}  // namespace

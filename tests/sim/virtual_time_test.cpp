// The ether in virtual time, against stations played by bare sockets: time moves only once every
// station waits, to the earliest instant any of them waits for; what stations send at one instant
// is dealt out in sender order, one message at a time; outside input is answered at the present
// instant; a station that stops answering is dropped; and the control commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "EtherControl.h"
#include "support/EtherProcess.h"
#include "support/TempDir.h"

namespace {

using simradio::AirMessage;
using simradio::AirType;
using testsupport::EtherProcess;

constexpr int WAIT_MS = 20000;
constexpr uint64_t SECOND = 1000000000ull;

sockaddr_in loopback(const std::string& host_port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(atoi(host_port.substr(host_port.rfind(':') + 1).c_str())));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return to;
}

/// A station played by a bare UDP socket.
class FakeStation {
 public:
  FakeStation(int id, const std::string& ether) : _id(id), _ether(loopback(ether)) {
    _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{WAIT_MS / 1000, 0};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~FakeStation() { close(_fd); }

  AirMessage join() {
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    send(buf, simradio::encodeJoin(buf, _id));
    return next();
  }
  void wait(uint64_t deadline_ns) {
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    send(buf, simradio::encodeWait(buf, _id, _step, deadline_ns));
  }
  void busy() {
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    send(buf, simradio::encodeBusy(buf, _id));
  }
  void transmit(uint8_t first_byte) {
    simradio::AirFrame f;
    f.sender = _id;
    f.freqHz = 869618000;
    f.lora.sf = 8;
    f.lora.bwCode = 0x03;
    f.lora.cr = 1;
    f.lora.preamble = 16;
    f.powerDbm = 22;
    f.len = 4;
    f.payload[0] = first_byte;
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    send(buf, simradio::encodeTransmit(buf, f));
  }
  /// The ether's next message (the step it carries becomes the one this station answers).
  AirMessage next() {
    AirMessage msg;
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    ssize_t n = recv(_fd, buf, sizeof(buf), 0);
    EXPECT_GT(n, 0) << "station " << _id << " heard nothing";
    if (n > 0) {
      EXPECT_TRUE(simradio::decodeAirMessage(buf, size_t(n), msg));
    }
    if (msg.type == AirType::Advance || msg.stamped) _step = msg.step;
    return msg;
  }

 private:
  void send(const uint8_t* buf, size_t n) {
    sendto(_fd, buf, n, 0, reinterpret_cast<const sockaddr*>(&_ether), sizeof(_ether));
  }
  int _id;
  sockaddr_in _ether;
  int _fd;
  uint32_t _step = 0;
};

/// One control connection: a command and its answer line.
class Control {
 public:
  explicit Control(const std::string& host_port) {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(host_port);
    EXPECT_EQ(connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    timeval tv{WAIT_MS / 1000, 0};
    setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~Control() { close(_fd); }
  void send(const std::string& command) {
    std::string line = command + "\n";
    EXPECT_EQ(::send(_fd, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  }
  std::string answer() {
    std::string line;
    char c;
    while (recv(_fd, &c, 1, 0) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }

 private:
  int _fd;
};

class VirtualTime : public ::testing::Test {
 protected:
  void start(std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--virtual-time", "--seed", "5", "--log", log.path() + "/ether.log"});
    ether = std::make_unique<EtherProcess>(options, WAIT_MS);
    ASSERT_FALSE(ether->control().empty()) << ether->output();
    control = std::make_unique<Control>(ether->control());
  }
  std::unique_ptr<FakeStation> station(int id) {
    auto s = std::make_unique<FakeStation>(id, ether->addr());
    AirMessage ack = s->join();
    EXPECT_EQ(ack.type, AirType::JoinAck);
    EXPECT_TRUE(ack.virtualTime);
    return s;
  }
  std::string stopEther() {
    kill(ether->process().pid(), SIGTERM);
    EXPECT_EQ(ether->process().waitExit(WAIT_MS), 0);
    FILE* f = fopen((log.path() + "/ether.log").c_str(), "r");
    std::string text;
    for (int c; f && (c = fgetc(f)) != EOF;) text += char(c);
    if (f) fclose(f);
    return text;
  }

  testsupport::TempDir log;
  std::unique_ptr<EtherProcess> ether;
  std::unique_ptr<Control> control;
};

TEST(Durations, ReadAsTheirUnitsSay) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t ns;
  } cases[] = {
      {"250", true, 250000000},   {"1.5s", true, 1500000000}, {"10m", true, 600 * SECOND},
      {"2h", true, 7200 * SECOND}, {"40us", true, 40000},      {"7ns", true, 7},
      {"0ms", true, 0},            {"", false, 0},             {"s", false, 0},
      {"1.2.3s", false, 0},        {"5 s", false, 0},          {"-5s", false, 0},
      {"3d", false, 0},            {"9999999999h", false, 0},  {".", false, 0},
      {"0.5", true, 500000},       {".25s", true, 250000000},  {"2.000000001s", true, 2000000001},
      {"18446744073709551615ns", true, UINT64_MAX},            {"18446744073709551616ns", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t ns = 12345;
    EXPECT_EQ(simradio::parseDuration(c.text, ns), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ns, c.ns) << c.text;
    }
  }
}

TEST(VirtualTimeMessages, RoundTripAndOldFormsStillRead) {
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  AirMessage m;
  simradio::VirtualStart start{7 * SECOND, 0x1122334455667788ull, 1767225600000000ll};
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::encodeJoinAck(buf, 3, 6.0f, &start), m));
  EXPECT_TRUE(m.virtualTime);
  EXPECT_EQ(m.start.nowNs, start.nowNs);
  EXPECT_EQ(m.start.seed, start.seed);
  EXPECT_EQ(m.start.wallAtZeroUs, start.wallAtZeroUs);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::encodeJoinAck(buf, 3, 6.0f), m = AirMessage()));
  EXPECT_FALSE(m.virtualTime);

  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::encodeWait(buf, 3, 9, UINT64_MAX), m = AirMessage()));
  EXPECT_EQ(m.type, AirType::Wait);
  EXPECT_EQ(m.step, 9u);
  EXPECT_EQ(m.deadlineNs, UINT64_MAX);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::encodeAdvance(buf, 3, 10, SECOND, true), m = AirMessage()));
  EXPECT_TRUE(m.claimed);
  EXPECT_EQ(m.nowNs, SECOND);

  size_t n = simradio::encodeCut(buf, 4, 2, 5000);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, n, m = AirMessage()));
  EXPECT_FALSE(m.stamped);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::stampStep(buf, n, 11, 2 * SECOND), m = AirMessage()));
  EXPECT_TRUE(m.stamped);
  EXPECT_EQ(m.step, 11u);
  EXPECT_EQ(m.nowNs, 2 * SECOND);
  // A stamp cut short is no message at all.
  EXPECT_FALSE(simradio::decodeAirMessage(buf, n + 5, m = AirMessage()));

  // A batch: the mark that more follows, and nothing of it left behind by the next message read.
  n = simradio::encodeCut(buf, 4, 2, 5000);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::stampStep(buf, n, 12, SECOND, true), m));
  EXPECT_TRUE(m.more);
  n = simradio::encodeCut(buf, 4, 3, 5000);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::stampStep(buf, n, 13, SECOND), m));
  EXPECT_FALSE(m.more);
  ASSERT_TRUE(simradio::decodeAirMessage(buf, simradio::encodeCut(buf, 4, 3, 5000), m));
  EXPECT_FALSE(m.stamped);
}

TEST_F(VirtualTime, TimeMovesOnlyWhenEveryStationWaitsAndThenToTheEarliestInstant) {
  start();
  auto a = station(1);
  auto b = station(2);
  control->send("go 10s");
  // a waits first for a later instant; had time moved without b, b could not be woken at 1 s.
  a->wait(3 * SECOND);
  b->wait(1 * SECOND);
  AirMessage mb = b->next();
  EXPECT_EQ(mb.type, AirType::Advance);
  EXPECT_EQ(mb.nowNs, 1 * SECOND);
  b->wait(20 * SECOND);
  AirMessage ma = a->next();
  EXPECT_EQ(ma.type, AirType::Advance);
  EXPECT_EQ(ma.nowNs, 3 * SECOND);
  EXPECT_FALSE(ma.claimed);
  a->wait(UINT64_MAX);
  // Nobody waits for anything before the end of the run: it ends exactly there.
  EXPECT_EQ(control->answer(), "now " + std::to_string(10 * SECOND));
  EXPECT_EQ(control->ask("now"), "now " + std::to_string(10 * SECOND));
}

TEST_F(VirtualTime, WhatIsSentAtOneInstantReachesEachStationInSenderOrderOneMessageAtATime) {
  start();
  auto s1 = station(1);
  auto s2 = station(2);
  auto s3 = station(3);
  control->send("go 1s");
  s3->wait(UINT64_MAX);
  s2->transmit(0x22);  // arrives first, relayed second
  s1->transmit(0x11);
  s1->wait(UINT64_MAX);
  s2->wait(UINT64_MAX);
  AirMessage first = s3->next();
  ASSERT_EQ(first.type, AirType::Deliver);
  EXPECT_TRUE(first.stamped);
  EXPECT_EQ(first.frame.sender, 1);
  EXPECT_EQ(first.nowNs, 0u);
  s3->wait(UINT64_MAX);
  AirMessage second = s3->next();
  ASSERT_EQ(second.type, AirType::Deliver);
  EXPECT_EQ(second.frame.sender, 2);
  EXPECT_EQ(second.step, first.step + 1);
  // Each sender hears the other.
  EXPECT_EQ(s1->next().frame.sender, 2);
  EXPECT_EQ(s2->next().frame.sender, 1);
  s1->wait(UINT64_MAX);
  s2->wait(UINT64_MAX);
  s3->wait(UINT64_MAX);
  EXPECT_EQ(control->answer(), "now " + std::to_string(SECOND));
  std::string log = stopEther();
  EXPECT_LT(log.find("\"event\":\"tx\",\"from\":1"), log.find("\"event\":\"tx\",\"from\":2")) << log;
}

TEST_F(VirtualTime, AFrameBelowTheFloorWaitsForTheStationsNextMessageUnlessItCouldFailAHeader) {
  // Station 3 can demodulate station 1 (SF8 needs -10 dB) but only hear stations 2 and 4; station
  // 2 comes within the capture margin of station 1 there, station 4 does not.
  start({"--topology", log.write("topology.json", R"({"default": null, "links": [
      {"from": 1, "to": 3, "snr": 5, "rssi": -110},
      {"from": 2, "to": 3, "snr": -15, "rssi": -112},
      {"from": 4, "to": 3, "snr": -15, "rssi": -130}]})")});
  auto s1 = station(1);
  auto s2 = station(2);
  auto s3 = station(3);
  auto s4 = station(4);
  control->send("go 10s");
  s1->wait(2 * SECOND);
  s2->transmit(0x20);
  s2->wait(2 * SECOND);
  s3->wait(2 * SECOND);
  s4->wait(2 * SECOND);
  // Had the frame gone at once, time could not have moved before station 3 answered it.
  AirMessage held = s3->next();
  ASSERT_EQ(held.type, AirType::Deliver);
  EXPECT_EQ(held.frame.sender, 2);
  EXPECT_EQ(held.nowNs, 0u);
  EXPECT_TRUE(held.more);
  AirMessage wake = s3->next();
  EXPECT_EQ(wake.type, AirType::Advance);
  EXPECT_EQ(wake.nowNs, 2 * SECOND);
  EXPECT_EQ(wake.step, held.step + 1);
  EXPECT_EQ(s1->next().nowNs, 2 * SECOND);
  EXPECT_EQ(s2->next().nowNs, 2 * SECOND);
  EXPECT_EQ(s4->next().nowNs, 2 * SECOND);

  // Station 1's frame is in its header at station 3 when the others begin: station 2's could fail
  // it, so it goes as a message of its own; station 4's is too weak to, and rides along with the
  // next message.
  s1->transmit(0x11);
  s2->transmit(0x21);
  s4->transmit(0x41);
  s1->wait(UINT64_MAX);
  s2->wait(UINT64_MAX);
  s4->wait(UINT64_MAX);
  s3->wait(UINT64_MAX);
  AirMessage weak = s3->next();
  EXPECT_EQ(weak.frame.sender, 4);
  EXPECT_EQ(weak.nowNs, 2 * SECOND);
  EXPECT_TRUE(weak.more);
  AirMessage wanted = s3->next();
  EXPECT_EQ(wanted.frame.sender, 1);
  EXPECT_FALSE(wanted.more);
  s3->wait(UINT64_MAX);
  AirMessage interferer = s3->next();
  EXPECT_EQ(interferer.frame.sender, 2);
  EXPECT_EQ(interferer.nowNs, 2 * SECOND);
  EXPECT_FALSE(interferer.more);
  s3->wait(UINT64_MAX);
  EXPECT_EQ(control->answer(), "now " + std::to_string(10 * SECOND));
}

TEST_F(VirtualTime, OutsideInputIsAnsweredAtThePresentInstantWhileTimeStandsStill) {
  start();
  auto s = station(4);
  s->wait(5 * SECOND);
  EXPECT_EQ(control->ask("go 2s"), "now " + std::to_string(2 * SECOND));
  s->busy();
  AirMessage claim = s->next();
  EXPECT_EQ(claim.type, AirType::Advance);
  EXPECT_TRUE(claim.claimed);
  EXPECT_EQ(claim.nowNs, 2 * SECOND);
  s->wait(5 * SECOND);
  control->send("go until 6s");
  AirMessage due = s->next();
  EXPECT_FALSE(due.claimed);
  EXPECT_EQ(due.nowNs, 5 * SECOND);
  s->wait(UINT64_MAX);
  EXPECT_EQ(control->answer(), "now " + std::to_string(6 * SECOND));
}

TEST_F(VirtualTime, AStationThatStopsAnsweringIsDroppedAndTheRunGoesOn) {
  start({"--stall-timeout", "1"});
  auto silent = station(7);
  auto live = station(8);
  live->wait(UINT64_MAX);
  EXPECT_EQ(control->ask("go 3s"), "now " + std::to_string(3 * SECOND));
  EXPECT_EQ(control->ask("stations"), "stations 1 8");
  EXPECT_NE(stopEther().find("\"event\":\"stalled\",\"id\":7"), std::string::npos);
}

TEST_F(VirtualTime, AStationThatEndsOwingAnAnswerIsGoneWithoutWaitingForTheTimeOut) {
  start({"--stall-timeout", "3600"});  // only its port, closed, can tell
  auto ended = station(7);  // it owes the answer to its join
  ended.reset();
  auto live = station(8);
  live->wait(UINT64_MAX);
  EXPECT_EQ(control->ask("go 1s"), "now " + std::to_string(SECOND));
  EXPECT_EQ(control->ask("stations"), "stations 1 8");
  EXPECT_NE(stopEther().find("\"event\":\"gone\",\"id\":7"), std::string::npos);
}

TEST_F(VirtualTime, ControlCommandsAnswerLineByLine) {
  start();
  EXPECT_EQ(control->ask("stations"), "stations 0");
  control->send("wait stations 2");
  auto a = station(3);
  a->wait(UINT64_MAX);
  auto b = station(1);
  b->wait(UINT64_MAX);
  EXPECT_EQ(control->answer(), "stations 2 1 3");
  EXPECT_EQ(control->ask("go soon"), "error not a duration: soon");
  EXPECT_EQ(control->ask("fly"), "error unknown command: fly");
  EXPECT_EQ(control->ask("go 0"), "now 0");
  EXPECT_EQ(control->ask("link 1 3 cut"), "ok");
  EXPECT_EQ(control->ask("link 1 3 loss 7").rfind("error link FROM TO: ", 0), 0u);
  std::string log = stopEther();
  // Joins are logged in id order, without the addresses that differ between runs.
  EXPECT_LT(log.find("\"event\":\"join\",\"id\":1}"), log.find("\"event\":\"join\",\"id\":3}")) << log;
  EXPECT_EQ(log.find("addr"), std::string::npos) << log;
}

TEST_F(VirtualTime, EachStationsSeedFollowsFromTheEtherSeedAndItsId) {
  start();
  uint64_t seed1 = FakeStation(1, ether->addr()).join().start.seed;
  uint64_t seed2 = FakeStation(2, ether->addr()).join().start.seed;
  EXPECT_NE(seed1, seed2);
  ether.reset();
  start();
  EXPECT_EQ(FakeStation(1, ether->addr()).join().start.seed, seed1);
}

}  // namespace

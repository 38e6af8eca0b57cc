// The real ether, stations and node with bad input at the edges of the medium: a second holder of
// an id, ids that are not numbers, datagrams from strangers, join floods, silent stations,
// implausible transmissions and topologies, and option values that are not what they claim.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "AirMessage.h"
#include "support/EtherProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using testsupport::EtherProcess;
using testsupport::Subprocess;
using testsupport::TempDir;

const std::string ETHER = std::string(OMBRIX_BIN_DIR) + "/simradio-ether";
const std::string STATION = std::string(OMBRIX_BIN_DIR) + "/simradio-station";
const std::string NODE = std::string(OMBRIX_BIN_DIR) + "/ombrix-companion";
// Upper limit for the waits in these tests. RawSocket divides it by 1000 to fill whole seconds, so
// a value that is not a multiple of 1000 would be cut short there.
constexpr int EVENT_WAIT_MS = 20000;

uint16_t portOf(const std::string& host_port) {
  return uint16_t(atoi(host_port.substr(host_port.rfind(':') + 1).c_str()));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return to;
}

/// A bare UDP socket on loopback that plays a station or a stranger.
struct RawSocket {
  // The socket is not bound: the kernel gives it a port at the first sendTo, and it keeps that
  // port until it is closed. A test must therefore send before it can receive. SOCK_CLOEXEC keeps
  // child processes from inheriting the descriptor, which would hold the port open after the
  // destructor has closed it here.
  RawSocket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Makes recv give up after 20 s, so a missing reply fails the test instead of hanging it.
    timeval tv{EVENT_WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Room for a whole burst of replies while the test is not scheduled.
    int size = 1 << 20;
    // SO_RCVBUFFORCE may exceed the system's limit on receive buffers but needs privilege. Without
    // it the plain option is used, which the kernel silently caps at that limit.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~RawSocket() { close(fd); }
  void sendTo(uint16_t port, const uint8_t* buf, size_t n) const {
    sockaddr_in to = loopback(port);
    sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Returns false on a timeout, an empty datagram or one that does not decode. It accepts
  // datagrams from whoever sends them, and leaves the check of the message type to the caller.
  bool receive(simradio::AirMessage& msg) const {
    uint8_t buf[simradio::AIR_DATAGRAM_MAX];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    return n > 0 && simradio::decodeAirMessage(buf, size_t(n), msg);
  }
  // Owned by this object and closed by its destructor. A copy would close the same descriptor
  // twice, so tests keep these sockets in place or behind a unique_ptr.
  int fd;
};

/// The station tool's radio settings (SF8, 62.5 kHz, CR 4/5, preamble 16, 869.618 MHz).
simradio::AirFrame stationToolFrame(uint8_t fill, uint8_t len) {
  simradio::AirFrame f;
  f.freqHz = 869618000;
  f.lora.sf = 8;
  f.lora.bwCode = 0x03;
  f.lora.cr = 1;
  f.lora.preamble = 16;
  f.syncMsb = 0x14;
  f.syncLsb = 0x24;
  f.powerDbm = 22;
  f.len = len;
  for (int i = 0; i < len; i++) f.payload[i] = fill;
  return f;
}

// Tests that need a running medium call startEther first, because stations and nodes get their
// ether from `address`, which is empty until then. Tests of bad options and topologies start the
// ether program directly instead. Members are destroyed in reverse order, so the ether goes before
// the directory that holds its topology file.
class MediumEdges : public ::testing::Test {
 protected:
  // Returns void because ASSERT_FALSE leaves the function with a bare return. That ends only this
  // helper, not the test that called it.
  void startEther(const std::vector<std::string>& options = {"--seed", "1"}) {
    ether = std::make_unique<EtherProcess>(options, EVENT_WAIT_MS);
    address = ether->addr();
    ASSERT_FALSE(address.empty()) << ether->output();
  }
  // Does not wait for the station to become ready, so it also serves for a station that is
  // expected to be refused.
  std::unique_ptr<Subprocess> startStation(int id) {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{STATION},
        std::map<std::string, std::string>{{"TAMRIN_NODE_ID", std::to_string(id)}, {"TAMRIN_ETHER", address}},
        true);
  }
  // Uses EXPECT rather than ASSERT because the function returns a value. A station that failed to
  // start is still returned, and the test goes on with it.
  std::unique_ptr<Subprocess> station(int id) {
    std::unique_ptr<Subprocess> p = startStation(id);
    EXPECT_TRUE(p->waitFor("ready", EVENT_WAIT_MS)) << p->output();
    return p;
  }
  // The directory depends on the id alone, so nodes started one after another with the same id
  // share their files.
  Subprocess node(const std::string& id) {
    return Subprocess({NODE, "--fsdir", dir / ("node" + id)},
                      {{"TAMRIN_NODE_ID", id}, {"TAMRIN_ETHER", address}, {"HOME", dir.path()}});
  }
  /// Stops the ether and returns its whole log (which ends with its counters).
  std::string stopEther() {
    // The log is read only after the exit, because the counters are written at the end. Status 0
    // also shows that SIGTERM led to an orderly shutdown.
    kill(ether->process().pid(), SIGTERM);
    EXPECT_EQ(ether->process().waitExit(EVENT_WAIT_MS), 0);
    return ether->output();
  }

  TempDir dir;
  std::unique_ptr<EtherProcess> ether;
  std::string address;
};

TEST_F(MediumEdges, ASecondNodeWithAnIdInUseIsRefusedAndEndsWhileTheHolderKeepsItsDeliveries) {
  startEther();
  std::unique_ptr<Subprocess> holder = station(5);
  std::unique_ptr<Subprocess> other = station(6);

  Subprocess second = node("5");
  EXPECT_EQ(second.waitExit(EVENT_WAIT_MS), 1);
  EXPECT_NE(second.output().find("[simradio] the ether at " + address +
                                 " refused station id 5: another station holds this id"),
            std::string::npos)
      << second.output();
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"refused\",\"id\":5")) << ether->output();

  // Station 6 transmits after the refusal, so the delivery shows that id 5 still leads to the
  // first holder.
  other->writeStdin("tx 0a0b\n");
  EXPECT_TRUE(holder->waitFor("data=0a0b", EVENT_WAIT_MS)) << holder->output();

  // A station that ends normally gives its id back at once.
  holder->writeStdin("quit\n");
  // Both the exit and the "leave" event are awaited before the successor starts. Otherwise its
  // join could reach the ether while the id is still taken, and it would be refused.
  EXPECT_EQ(holder->waitExit(EVENT_WAIT_MS), 0);
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"leave\",\"id\":5")) << ether->output();
  Subprocess successor = node("5");
  EXPECT_TRUE(successor.waitFor("radio: ", EVENT_WAIT_MS)) << successor.output();
  // With no time to wait, -1 means the process is still running: the successor was not refused.
  EXPECT_EQ(successor.waitExit(0), -1) << successor.output();

  // A node killed outright leaves nothing behind either: its port answers "unreachable".
  successor.stop();
  // Unlike after "leave", nothing waits for the ether to notice the loss first. The new node asks
  // for the id while the ether may still list the killed one, and must get it all the same.
  Subprocess restarted = node("5");
  EXPECT_TRUE(restarted.waitFor("radio: ", EVENT_WAIT_MS)) << restarted.output();
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"gone\",\"id\":5")) << ether->output();
  EXPECT_EQ(restarted.waitExit(0), -1) << restarted.output();
}

TEST_F(MediumEdges, ANodeIdThatIsNotAWholeNumberInRangeEndsTheNode) {
  startEther();
  // Lenient parsers such as atoi would take several of these as 5: "5x" up to the x, " 5" past the
  // space, "+5" with its sign. 2147483648 is one more than a signed 32-bit integer holds, and the
  // twenty nines overflow 64 bits too.
  for (const char* id :
       {"abc", "5x", "-1", "2147483648", "99999999999999999999", " 5", "+5", "0x10", "1.5"}) {
    SCOPED_TRACE(id);
    Subprocess bad = node(id);
    EXPECT_EQ(bad.waitExit(EVENT_WAIT_MS), 1);
    EXPECT_NE(bad.output().find(std::string("[simradio] TAMRIN_NODE_ID=") + id + " is not a station id"),
              std::string::npos)
        << bad.output();
  }
  // A node must reject its id before it contacts the ether, so the log may not show a single join.
  EXPECT_EQ(ether->output().find("\"event\":\"join\""), std::string::npos) << ether->output();
}

TEST_F(MediumEdges, AStationTakesDeliveriesOnlyFromTheEtherItJoined) {
  startEther();
  std::unique_ptr<Subprocess> target = station(1);
  std::unique_ptr<Subprocess> sender = station(2);
  std::string needle = "\"event\":\"join\",\"id\":1,\"addr\":\"";
  // The search below relies on this text being in the log: with find returning npos, the computed
  // position would be meaningless.
  ASSERT_TRUE(ether->process().waitFor(needle)) << ether->output();
  size_t at = ether->output().find(needle) + needle.size();
  // The address runs up to the next quotation mark; only its port is needed, as everything here is
  // on loopback.
  uint16_t target_port = portOf(ether->output().substr(at, ether->output().find('"', at) - at));

  RawSocket stranger;
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  size_t n = simradio::encodeDeliver(buf, stationToolFrame(0xEE, 2), -60, 10);
  stranger.sendTo(target_port, buf, n);
  // Sent after the stranger's datagram, so the forged one is already queued at the target. Once
  // 0102 is shown, the absence of eeee means it was ignored and not merely late.
  sender->writeStdin("tx 0102\n");
  ASSERT_TRUE(target->waitFor("data=0102", EVENT_WAIT_MS)) << target->output();
  EXPECT_EQ(target->count("rx "), 1u) << target->output();
  EXPECT_EQ(target->output().find("eeee"), std::string::npos) << target->output();
}

// No station may expire while the caps are counted, however slowly a busy machine runs the test.
TEST_F(MediumEdges, AJoinFloodIsCappedPerAddressAndPerHost) {
  startEther({"--seed", "1", "--station-expiry", "86400"});
  Subprocess& log = ether->process();
  RawSocket flooder;
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  // All 100 joins leave before a reply is read, so the replies pile up in the socket's enlarged
  // receive buffer.
  for (int id = 1000; id < 1100; id++) flooder.sendTo(portOf(address), buf, simradio::encodeJoin(buf, id));
  int acks = 0, refusals = 0;
  // Each join must be answered, accepted or not: 100 requests, 4 acknowledged and 96 refused.
  for (int i = 0; i < 100; i++) {
    simradio::AirMessage reply;
    ASSERT_TRUE(flooder.receive(reply));
    if (reply.type == simradio::AirType::JoinAck) acks++;
    if (reply.type == simradio::AirType::JoinRefused) {
      refusals++;
      EXPECT_EQ(reply.refusal, simradio::JoinRefusal::TooManyAtAddress);
    }
  }
  EXPECT_EQ(acks, 4);
  EXPECT_EQ(refusals, 96);

  // Many addresses of one host: 1024 stations in all (4 of them the flooder's), the rest refused.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  // 260 sockets with 4 ids each ask for 1040 stations, ids 2000 to 3039, apart from the flooder's
  // 1000 to 1099. No socket exceeds its own cap of 4, so only the host's cap can refuse: 1024 - 4
  // leaves 1020 places, and 1040 - 1020 = 20 joins are turned away.
  for (int s = 0; s < 260; s++) {
    sockets.push_back(std::make_unique<RawSocket>());
    for (int k = 0; k < 4; k++)
      sockets.back()->sendTo(portOf(address), buf, simradio::encodeJoin(buf, 2000 + 4 * s + k));
    simradio::AirMessage reply;
    // Reading the four replies before the next socket sends keeps the ether from being overrun, so
    // no join is lost and the counts stay exact.
    for (int k = 0; k < 4; k++) ASSERT_TRUE(sockets.back()->receive(reply));
    log.count("");  // keeps reading the ether's log, so that it never waits on the pipe
  }
  std::unique_ptr<Subprocess> refused = startStation(1);
  EXPECT_EQ(refused->waitExit(EVENT_WAIT_MS), 1);
  EXPECT_NE(refused->output().find("refused station id 1: too many stations at this address"),
            std::string::npos)
      << refused->output();
  // Waits until the log has caught up: 96 from the flooder, 20 from the many sockets and 1 from
  // the real station. The exact comparisons below then also catch a surplus.
  EXPECT_TRUE(log.waitForCount("\"event\":\"refused\"", 96u + 20u + 1u, EVENT_WAIT_MS));
  EXPECT_EQ(log.count("\"event\":\"join\""), 1024u);
  EXPECT_EQ(log.count("\"event\":\"refused\""), 96u + 20u + 1u);
}

TEST_F(MediumEdges, SilentStationsExpireAndTheirIdsAreFreeAgain) {
  // Six seconds is the shortest expiry the option accepts, which keeps the test brief.
  startEther({"--seed", "1", "--station-expiry", "6"});
  Subprocess& log = ether->process();
  RawSocket silent;
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  for (int id = 1; id <= 4; id++) {
    silent.sendTo(portOf(address), buf, simradio::encodeJoin(buf, id));
    simradio::AirMessage reply;
    ASSERT_TRUE(silent.receive(reply));
    EXPECT_EQ(reply.type, simradio::AirType::JoinAck);
  }
  // None of them renews its join: all are forgotten, and a real station takes one of their ids.
  EXPECT_TRUE(log.waitForCount("\"event\":\"expired\"", 4, 2 * 6000 + EVENT_WAIT_MS))
      << log.count("\"event\":\"expired\"");
  // Id 1 belonged to the silent socket, so this station can join only if expiry has really
  // released it. Its join is the fifth in the log, after the four silent ones.
  std::unique_ptr<Subprocess> welcome = station(1);
  EXPECT_TRUE(log.waitForCount("\"event\":\"join\"", 5, EVENT_WAIT_MS)) << ether->output();
  EXPECT_EQ(welcome->waitExit(0), -1) << welcome->output();
}

TEST_F(MediumEdges, ImplausibleTransmissionsAreCountedAsMalformedAndTheLogIsAlwaysJson) {
  // Positions, exponent and default SNR sit at the ends of their accepted ranges. Levels computed
  // from them become extreme, yet must still be logged as valid JSON, which has no way to write
  // infinity or NaN.
  startEther({"--seed", "1", "--topology",
              dir.write("far.json", R"({"nodes": {"1": {"x": -1e8, "y": -1e8}, "2": {"x": 1e8, "y": 1e8}},
                                        "path_loss": {"ref_db": 200, "exponent": 10, "noise_dbm": -200},
                                        "default": {"snr": -100, "rssi": -200}})")});
  std::unique_ptr<Subprocess> listener = station(3);
  RawSocket sender;
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  sender.sendTo(portOf(address), buf, simradio::encodeJoin(buf, 1));
  simradio::AirMessage reply;
  ASSERT_TRUE(sender.receive(reply));
  RawSocket far_one;
  far_one.sendTo(portOf(address), buf, simradio::encodeJoin(buf, 2));
  ASSERT_TRUE(far_one.receive(reply));

  // The copies are made before `loud` is changed below, so each bad frame starts from a plausible
  // one and is wrong in one respect.
  simradio::AirFrame loud = stationToolFrame(1, 4), low = loud, empty = loud, endless = loud;
  loud.powerDbm = 100;
  low.freqHz = 10000000;
  empty.len = 0;
  // At SF12 and 7.8 kHz a symbol lasts 4096 / 7812.5 Hz, about 0.52 s, so 65535 preamble symbols
  // alone take about 9.5 hours.
  endless.lora.sf = 12;
  endless.lora.bwCode = 0x00;  // 7.8 kHz
  endless.lora.ldro = 1;
  endless.lora.preamble = 65535;  // hours on the air
  for (simradio::AirFrame f : {loud, low, empty, endless}) {
    f.sender = 1;
    sender.sendTo(portOf(address), buf, simradio::encodeTransmit(buf, f));
  }
  simradio::AirFrame good = stationToolFrame(0x42, 3);
  good.sender = 1;
  // Sent last from the same socket, so when its reception is logged the four bad frames have been
  // dealt with. It also shows that they did not cost the sender its place.
  sender.sendTo(portOf(address), buf, simradio::encodeTransmit(buf, good));
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"rx\",\"from\":1,\"to\":3")) << ether->output();

  std::string log = stopEther();
  // The comma after the 1 keeps counts such as 10 or 12 from matching; the closing brace after the
  // 4 does the same for the malformed count.
  EXPECT_NE(log.find("\"transmissions\":1,"), std::string::npos) << log;
  EXPECT_NE(log.find("\"inaudible\":1,"), std::string::npos) << log;  // station 2, far beyond reach
  EXPECT_NE(log.find("\"malformed\":4}"), std::string::npos) << log;
  for (const char* why :
       {"power out of range", "frequency out of range", "empty frame", "time on air too long"})
    EXPECT_NE(log.find(std::string("\"reason\":\"") + why + "\""), std::string::npos) << why;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, parse returns a discarded value for bad input, so the failing
    // line can be printed and the loop continues.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  }
}

TEST_F(MediumEdges, TopologyValuesOutOfRangeStopTheEtherWithTheFileAndTheKey) {
  // 1e308 still fits a double and is caught by the range check, while 1e400 does not and already
  // fails in the JSON parser. That is why its message names no key.
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"default": {"snr": -1e308}})", "'default.snr' must be between -100 and 100"},
      {R"({"nodes": {"1": {"x": 1e308}}})", "'nodes.1.x' must be between -1e+08 and 1e+08"},
      {R"({"links": [{"from": 1, "to": 2, "rssi": 1e400}]})", "not valid JSON"},
      {R"({"links": [{"from": 10000000000, "to": 2}]})", "'links[0].from' must be a station id"},
      {R"({"links": [{"from": 1, "to": -2}]})", "'links[0].to' must be a station id"},
      {R"({"links": [{"from": 1.5, "to": 2}]})", "'links[0].from' must be a station id"},
      {R"({"nodes": {"99999999999": {}}})", "'nodes.99999999999' is not a station id"},
      {R"({"nodes": {" 7": {}}})", "'nodes. 7' is not a station id"},
      {R"({"path_loss": {"exponent": 0}})", "'path_loss.exponent' must be between 0.5 and 10"},
      {R"({"capture_db": -3})", "'capture_db' must be between 0 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string path = dir.write("bad.json", c.json);
    // Port 0 lets the system choose a free port, so the listening address cannot be what stops the
    // ether.
    Subprocess bad({ETHER, "--listen", "127.0.0.1:0", "--topology", path});
    EXPECT_EQ(bad.waitExit(EVENT_WAIT_MS), 1);
    EXPECT_NE(bad.output().find("simradio-ether: " + path + ": " + c.message), std::string::npos)
        << bad.output();
  }
}

TEST_F(MediumEdges, TopologiesThatAreNotSmallRegularFilesOfJsonStopTheEther) {
  std::string big = dir.write("big.json", "{}");
  // 17 << 20 is 17 MiB, one above the limit. The added zero bytes would not parse as JSON either,
  // so the expected message shows that the size is checked before the content.
  ASSERT_EQ(truncate(big.c_str(), 17 << 20), 0);  // sparse: no disk space needed
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/dev/zero", "/dev/zero: not a regular file"},
      {dir.path(), dir.path() + ": not a regular file"},
      {big, big + ": larger than 16 MiB"},
      {dir.write("twice.json", R"({"nodes": {"1": {"x": 1, "y": 2, "x": 3}}})"),
       ": the key 'x' is given twice in one object"},
      {dir.write("cut.json", "{\"links\": [\n  {\"from\": 1,\n   \"to\" 2}]}"),
       ": not valid JSON: parse error at line 3, column 9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Subprocess bad({ETHER, "--listen", "127.0.0.1:0", "--topology", c.path});
    EXPECT_EQ(bad.waitExit(EVENT_WAIT_MS), 1);
    EXPECT_NE(bad.output().find("simradio-ether: " + (c.message[0] == ':' ? c.path : "") + c.message),
              std::string::npos)
        << bad.output();
  }
}

TEST_F(MediumEdges, OptionValuesThatAreNotWhatTheyClaimAreErrors) {
  // A --listen value that cannot be used ends with status 1, a bad number for another option with
  // 2. 99999 cut to 16 bits would be port 34463 and "70x" could pass as 70, so both must be
  // rejected as text. An expiry of 5 is one below the minimum.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {{"--listen", "127.0.0.1:99999"}, 1, "'127.0.0.1:99999': the port must be a number from 0 to 65535"},
      {{"--listen", "127.0.0.1:70x"}, 1, "'127.0.0.1:70x': the port must be a number from 0 to 65535"},
      {{"--listen", "127.0.0.1:0", "--seed", "abc"}, 2, "--seed 'abc' is not a whole number"},
      {{"--listen", "127.0.0.1:0", "--seed", "-5"}, 2, "--seed '-5' is not a whole number"},
      {{"--listen", "127.0.0.1:0", "--station-expiry", "5"},
       2,
       "--station-expiry '5' is not a number of seconds from 6 to 86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {ETHER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess bad(argv);
    EXPECT_EQ(bad.waitExit(EVENT_WAIT_MS), c.status);
    EXPECT_NE(bad.output().find(std::string("simradio-ether: ") + c.message), std::string::npos)
        << bad.output();
  }
}

}  // namespace

TEST_F(MediumEdges, AStationThatHasGoneCostsTheNextStationNoDelivery) {
  startEther();
  uint8_t buf[simradio::AIR_DATAGRAM_MAX];
  simradio::AirMessage msg;
  // Held by pointer so that it can be closed in mid-test, while the other two sockets live on to
  // the end.
  auto gone = std::make_unique<RawSocket>();
  RawSocket sender, listener;
  int32_t id = 1;
  // The ids follow the order of this list: the vanishing station is 1, the sender 2 and the
  // listener 3. Waiting for each reply ensures that all have been handled before the first one
  // disappears.
  for (RawSocket* s : {gone.get(), &sender, &listener}) {
    s->sendTo(portOf(address), buf, simradio::encodeJoin(buf, id++));
    ASSERT_TRUE(s->receive(msg));
  }
  gone.reset();  // its port now answers "unreachable", just before the delivery that follows it

  simradio::AirFrame f = stationToolFrame(0x42, 3);
  f.sender = 2;
  sender.sendTo(portOf(address), buf, simradio::encodeTransmit(buf, f));
  // The "unreachable" answer to one datagram can surface as an error of a later call on the same
  // socket. The ether must not take it for a failure of the delivery to station 3.
  ASSERT_TRUE(listener.receive(msg)) << ether->output();
  EXPECT_TRUE(ether->process().waitFor("\"event\":\"gone\",\"id\":1")) << ether->output();
}

// Device, radio and settings commands: what each stores, applies and answers, and what a refused
// command leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "CompanionHarness.h"
#include "helpers/FirmwareVersion.h"
#include "support/Immutable.h"

using namespace companion_test;

namespace {

// A file that cannot be opened reads as an empty string, so a before-and-after comparison treats a
// missing file and an empty one alike.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replies are compared as whole frames, so a byte too many fails a test just as a wrong code does.
const Bytes OK = bytesOf({RSP_OK});
Bytes error(uint8_t code) { return bytesOf({RSP_ERROR, code}); }

// The body goes in without a terminator or length: frame(CMD_RESTART, "reboo") is six bytes, and
// the receiver knows the end of the text only from the frame size.
Bytes frame(uint8_t code, const std::string& body) {
  Bytes f{code};
  append(f, body.data(), body.size());
  return f;
}

// A negative repeat leaves the last byte out (11 bytes in all), while 0 sends it explicitly as off
// (12 bytes). The two frames are different input even where the node treats them the same.
Bytes radioSet(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr, int repeat = -1) {
  Bytes f{CMD_RADIO_SET};
  appendLE32(f, freq_khz);
  appendLE32(f, bw_hz);
  f.push_back(sf);
  f.push_back(cr);
  if (repeat >= 0) f.push_back(uint8_t(repeat));
  return f;
}

// Signed values are passed as uint32_t, which keeps their two's complement bits; the frame is 9
// bytes long, with both words little-endian.
Bytes twoWords(uint8_t code, uint32_t a, uint32_t b) {
  Bytes f{code};
  appendLE32(f, a);
  appendLE32(f, b);
  return f;
}

Bytes oneWord(uint8_t code, uint32_t a) {
  Bytes f{code};
  appendLE32(f, a);
  return f;
}

/// Transmissions from the node with this radio id since the log held `from` entries.
size_t sentBy(const Air& air, int id, size_t from = 0) {
  // from is an index into the log, so a log size noted earlier leaves out everything sent before
  // that moment.
  size_t n = 0;
  for (size_t i = from; i < air.log.size(); i++)
    if (air.log[i].from == id) n++;
  return n;
}

/// An expanded private key from a seeded source whose public key begins with first_byte.
Bytes privateKeyWithFirstPubByte(uint8_t first_byte) {
  // The fixed seed makes the search find the same key on each run. About one key in 256 has a
  // given first byte, so the loop limit is far above what is normally needed.
  SeededRNG rng(7);
  for (int i = 0; i < 100000; i++) {
    mesh::LocalIdentity id(&rng);
    if (id.pub_key[0] != first_byte) continue;
    uint8_t prv[PRIVATE_KEY_BYTES];
    id.writeTo(prv, sizeof(prv));
    // Only the private part is returned; a node that is given it has to derive the public key
    // before it can judge the first byte.
    return Bytes(prv, prv + sizeof(prv));
  }
  // Reached only if no key matched; callers must check the size before using the result.
  return {};
}

}  // namespace

// ---- radio ----

TEST(CompanionRadioSet, RangeBoundariesAreAcceptedAndRefusalsChangeNothing) {
  struct Case {
    uint32_t freq_khz, bw_hz;
    uint8_t sf, cr;
    int repeat;
    bool accepted;
  };
  // Each limit is tried on its last good value and one step past it: SF 5 to 12, CR 5 to 8,
  // bandwidth 7000 to 500000 Hz, frequency 150000 to 2500000 kHz. The frequencies out of range are
  // sent with repeat 0 and with repeat 1, since both must be refused.
  const Case cases[] = {
      {869525, 250000, 5, 5, -1, true},  {869525, 250000, 12, 8, -1, true},
      {869525, 250000, 4, 5, -1, false}, {869525, 250000, 13, 5, -1, false},
      {869525, 250000, 8, 4, -1, false}, {869525, 250000, 8, 9, -1, false},
      {869525, 7000, 8, 5, -1, true},    {869525, 500000, 8, 5, 0, true},
      {869525, 6999, 8, 5, -1, false},   {869525, 500001, 8, 5, -1, false},
      {150000, 62500, 8, 5, 1, true},    {2500000, 62500, 8, 5, 1, true},
      {149999, 62500, 8, 5, 0, false},   {2500001, 62500, 8, 5, 0, false},
      {149999, 62500, 8, 5, 1, false},   {2500001, 62500, 8, 5, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.freq_khz << " kHz " << c.bw_hz << " Hz SF" << int(c.sf) << " CR"
                                    << int(c.cr) << " repeat " << c.repeat);
    // A new mesh for each case starts from the default settings, so values left by an accepted
    // case cannot hide a change made by a refused one.
    CompanionMesh mesh;
    TestNode& node = mesh.add();
    // These are copies taken before the command; a reference to the live settings would change
    // along with them and the comparisons below would prove nothing.
    NodePrefs before = node.getPrefs();
    TestNode::RadioParams applied_before = node.radio_params;
    std::string file_before = readFile(mesh.root(0) + "/prefs.json");

    Bytes reply = node.command(radioSet(c.freq_khz, c.bw_hz, c.sf, c.cr, c.repeat));
    if (!c.accepted) {
      // A refusal has to leave three places alone: the settings in memory, the parameters applied
      // to the radio, and the stored file.
      EXPECT_EQ(reply, error(ERR_BAD_ARGUMENT));
      EXPECT_EQ(node.getPrefs().freq, before.freq);
      EXPECT_EQ(node.getPrefs().bw, before.bw);
      EXPECT_EQ(node.getPrefs().sf, before.sf);
      EXPECT_EQ(node.getPrefs().cr, before.cr);
      EXPECT_EQ(node.getPrefs().isRepeatEn(), before.isRepeatEn());
      EXPECT_EQ(node.radio_params.freq, applied_before.freq);
      EXPECT_EQ(node.radio_params.sf, applied_before.sf);
      EXPECT_EQ(readFile(mesh.root(0) + "/prefs.json"), file_before);
      continue;
    }
    EXPECT_EQ(reply, OK);
    // The frame carries kHz and Hz, the settings hold MHz and kHz: 869525 becomes 869.525 and
    // 62500 becomes 62.5.
    EXPECT_FLOAT_EQ(node.getPrefs().freq, float(c.freq_khz) / 1000.0f);
    EXPECT_FLOAT_EQ(node.getPrefs().bw, float(c.bw_hz) / 1000.0f);
    EXPECT_EQ(node.getPrefs().sf, c.sf);
    EXPECT_EQ(node.getPrefs().cr, c.cr);
    // Both -1 (no byte) and 0 must end as repeating off.
    EXPECT_EQ(node.getPrefs().isRepeatEn(), c.repeat > 0);
    // Applied at once and stored.
    EXPECT_FLOAT_EQ(node.radio_params.freq, float(c.freq_khz) / 1000.0f);
    EXPECT_FLOAT_EQ(node.radio_params.bw, float(c.bw_hz) / 1000.0f);
    EXPECT_EQ(node.radio_params.sf, c.sf);
    EXPECT_EQ(node.radio_params.cr, c.cr);
    // The restarted node has only the stored file to go by, so this tells a saved value from one
    // merely held in memory.
    EXPECT_EQ(mesh.restart(0).getPrefs().sf, c.sf);
  }
}

TEST(CompanionRadioSet, ARepeatByteIsOptionalAndSwitchesRepeatingBothWays) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  EXPECT_EQ(node.command(radioSet(869525, 250000, 11, 5, 1)), OK);
  EXPECT_TRUE(node.getPrefs().isRepeatEn());
  // Leaving the byte out does not mean "keep the current state": it switches repeating off, as a 0
  // would.
  EXPECT_EQ(node.command(radioSet(869525, 250000, 11, 5)), OK);
  EXPECT_FLOAT_EQ(node.getPrefs().freq, 869.525f);
  EXPECT_FLOAT_EQ(node.getPrefs().bw, 250.0f);
  EXPECT_FALSE(node.getPrefs().isRepeatEn());
}

TEST(CompanionRadioSet, AValueTheDriverRefusesIsAnsweredAsBadAndNotStored) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  std::string file_before = readFile(mesh.root(0) + "/prefs.json");
  // The values sent next are all within the accepted ranges, so the refusal can come only from the
  // driver and not from the range check.
  node.refuse_radio_params = true;
  EXPECT_EQ(node.command(radioSet(869525, 100000, 9, 6, 1)), error(ERR_BAD_ARGUMENT));
  // These are the settings the node started with; neither the new radio values nor the repeat flag
  // sent with them may be taken over.
  EXPECT_FLOAT_EQ(node.getPrefs().freq, 869.618f);
  EXPECT_FLOAT_EQ(node.getPrefs().bw, 62.5f);
  EXPECT_EQ(node.getPrefs().sf, 8);
  EXPECT_FALSE(node.getPrefs().isRepeatEn());
  EXPECT_EQ(readFile(mesh.root(0) + "/prefs.json"), file_before);
}

namespace {

/// A driver that holds what it is given but refuses a 100 kHz bandwidth, having applied the rest.
class PickyRadioNode : public TestNode {
 public:
  PickyRadioNode(Air& air, int id, const std::string& root) : TestNode(air, id, root) {
    // The exact float comparison works because 100000 Hz divided by 1000 gives exactly 100.0.
    radioControl().accepts = [](const RadioParams& p) { return p.bw != 100.0f; };
  }
  // This is a reference to the control's own list, so clearing it in a test empties the real
  // record.
  std::vector<RadioParams>& applied = radioControl().applied;
};

}  // namespace

TEST(CompanionRadioSet, AfterARefusalTheRadioIsPutBackOnTheStoredValues) {
  CompanionMesh mesh;
  testsupport::TempDir root;
  PickyRadioNode node(mesh.air, 1, root.path());
  node.start();
  // Drops whatever was applied during start, so that the entries counted below come from the
  // command alone.
  node.applied.clear();
  EXPECT_EQ(node.command(radioSet(869525, 100000, 10, 6)), error(ERR_BAD_ARGUMENT));
  // Entry 0 is the refused attempt and entry 1 the stored settings being applied again. Without
  // the second, the radio would stay on a mix of new values that the settings do not show.
  ASSERT_EQ(node.applied.size(), 2u);
  EXPECT_FLOAT_EQ(node.applied[1].freq, 869.618f);
  EXPECT_FLOAT_EQ(node.applied[1].bw, 62.5f);
  EXPECT_EQ(node.applied[1].sf, 8);
  EXPECT_EQ(node.applied[1].cr, 5);
}

TEST(CompanionTxPower, LimitsAreMinus9And22) {
  // The order matters, because each refused value must leave the one accepted before it: -10 keeps
  // -9, 23 keeps 22 and -128 keeps 0. The last accepted value, 0, is the one expected after the
  // restart.
  const std::pair<int8_t, bool> cases[] = {{-9, true},  {-10, false}, {22, true},
                                           {23, false}, {0, true},    {-128, false}};
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (auto [dbm, accepted] : cases) {
    SCOPED_TRACE(int(dbm));
    int8_t stored = node.getPrefs().tx_power_dbm;
    // The power travels as one two's complement byte: -9 is sent as 0xF7 and -128 as 0x80. Read as
    // unsigned, -9 would become 247 and be refused.
    Bytes reply = node.command(bytesOf({CMD_TXPOWER_SET, uint8_t(dbm)}));
    EXPECT_EQ(reply, accepted ? OK : error(ERR_BAD_ARGUMENT));
    EXPECT_EQ(node.getPrefs().tx_power_dbm, accepted ? dbm : stored);
    EXPECT_EQ(node.tx_power, accepted ? dbm : stored);
  }
  EXPECT_EQ(mesh.restart(0).getPrefs().tx_power_dbm, 0);
}

TEST(CompanionRepeatBands, TheOneBandIsListed) {
  CompanionMesh mesh;
  // The band is given as its lower and upper end in kHz, the same two limits that the radio
  // command enforces.
  Bytes expected{RSP_REPEAT_BANDS};
  appendLE32(expected, 150000);
  appendLE32(expected, 2500000);
  EXPECT_EQ(mesh.add().command(bytesOf({CMD_REPEAT_BANDS_GET})), expected);
}

// ---- name, position and adverts ----

TEST(CompanionNameSet, TheFirst31BytesAreStoredAndSurviveARestart) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  // A name that is too long is shortened, not refused, so the answer is still OK.
  EXPECT_EQ(node.command(frame(CMD_NAME_SET, forty)), OK);
  EXPECT_EQ(std::string(node.getPrefs().node_name), forty.substr(0, 31));
  // The first restarted node takes the new name and the second restart reads it back, which shows
  // that a short name fully replaces a longer one in storage.
  EXPECT_EQ(mesh.restart(0).command(frame(CMD_NAME_SET, "x")), OK);
  EXPECT_STREQ(mesh.restart(0).getPrefs().node_name, "x");
}

TEST(CompanionNameSet, ALongNameIsCutBetweenCharacters) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  auto times = [](int n, const std::string& text) {
    std::string s;
    for (int i = 0; i < n; i++) s += text;
    return s;
  };
  // In UTF-8 these take two and four bytes, so the 31-byte limit can fall inside a character.
  const std::string e_acute = "\xC3\xA9", antenna = "\xF0\x9F\x93\xA1";
  // Forty two-byte characters are cut to 15 (30 bytes), as a sixteenth would need 32. In the
  // second case 1 + 4 + 26 fills the 31 bytes exactly. In the third, 29 + 4 makes 33, so the whole
  // four-byte character is dropped and nothing follows it.
  const struct {
    std::string sent, stored;
  } cases[] = {
      {times(40, e_acute), times(15, e_acute)},
      {"a" + antenna + std::string(30, 'b'), "a" + antenna + std::string(26, 'b')},
      {std::string(29, 'a') + antenna, std::string(29, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node.command(frame(CMD_NAME_SET, c.sent)), OK);
    EXPECT_EQ(std::string(node.getPrefs().node_name), c.stored);
  }
}

TEST(CompanionPositionSet, LatitudeAndLongitudeLimits) {
  struct Case {
    int32_t lat, lon;
    bool accepted;
  };
  // Units are millionths of a degree, so 90000001 is the smallest step past the pole. The refused
  // cases come first, and the last accepted one is what the restarted node must report.
  const Case cases[] = {{90000001, 0, false},   {-90000001, 0, false},        {0, 180000001, false},
                        {0, -180000001, false}, {90000000, -180000000, true}, {-51500000, 123456, true}};
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat << " " << c.lon);
    // Read anew for each case, because a refusal must keep whatever the previous case left, not
    // the initial position.
    double lat = node.getPrefs().node_lat, lon = node.getPrefs().node_lon;
    Bytes reply = node.command(twoWords(CMD_POSITION_SET, uint32_t(c.lat), uint32_t(c.lon)));
    EXPECT_EQ(reply, c.accepted ? OK : error(ERR_BAD_ARGUMENT));
    EXPECT_DOUBLE_EQ(node.getPrefs().node_lat, c.accepted ? c.lat / 1e6 : lat);
    EXPECT_DOUBLE_EQ(node.getPrefs().node_lon, c.accepted ? c.lon / 1e6 : lon);
  }
  TestNode& again = mesh.restart(0);
  EXPECT_DOUBLE_EQ(again.getPrefs().node_lat, -51.5);
  EXPECT_DOUBLE_EQ(again.getPrefs().node_lon, 0.123456);
}

TEST(CompanionAdvertSend, ZeroHopByDefaultFloodOnRequestUnderTheDefaultScopeOnly) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  mesh.add();
  // This looks at the latest transmission from any node and needs a log that is not empty, so it
  // may be called only after something was sent.
  auto lastRoute = [&] { return uint8_t(mesh.air.log.back().frame[0] & PH_ROUTE_MASK); };

  EXPECT_EQ(node.command(bytesOf({CMD_ADVERT_SEND})), OK);
  mesh.run(1000);
  ASSERT_EQ(sentBy(mesh.air, 1), 1u);
  EXPECT_EQ(lastRoute(), ROUTE_DIRECT);
  EXPECT_EQ(mesh.air.log.back().frame[1], 0);  // no hops: zero-hop

  // The application's own scope does not apply to the node's advert.
  memset(node.send_scope.key, 0x22, sizeof(node.send_scope.key));
  EXPECT_EQ(node.command(bytesOf({CMD_ADVERT_SEND, 1})), OK);
  mesh.run(1000);
  EXPECT_EQ(lastRoute(), ROUTE_FLOOD);

  // Only with the default scope's key set does the flooded advert carry codes.
  memset(node.prefs().default_scope_key, 0x11, sizeof(node.prefs().default_scope_key));
  EXPECT_EQ(node.command(bytesOf({CMD_ADVERT_SEND, 1})), OK);
  mesh.run(1000);
  EXPECT_EQ(lastRoute(), ROUTE_FLOOD_WITH_CODES);
  // Only the argument 1 asks for a flood. A 2 gives a zero-hop advert even though a default scope
  // is now set.
  EXPECT_EQ(node.command(bytesOf({CMD_ADVERT_SEND, 2})), OK);
  mesh.run(1000);
  EXPECT_EQ(lastRoute(), ROUTE_DIRECT);
}

TEST(CompanionAdvertSend, APeerLearnsTheNameAndThePositionOnlyWhenThePolicyAllowsIt) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  TestNode& peer = mesh.add();
  ASSERT_EQ(node.command(frame(CMD_NAME_SET, "alpha")), OK);
  ASSERT_EQ(node.command(twoWords(CMD_POSITION_SET, uint32_t(-33868800), 151209300)), OK);
  ASSERT_EQ(node.command(bytesOf({CMD_ADVERT_SEND})), OK);
  mesh.run(1000);
  ContactInfo* learned = peer.contactByKey(node.self_id.pub_key);
  ASSERT_NE(learned, nullptr);
  EXPECT_STREQ(learned->name, "alpha");
  // The position is already stored in the node, but under the initial policy the advert leaves it
  // out and the peer sees 0.
  EXPECT_EQ(learned->gps_lat, 0);

  ASSERT_EQ(node.command(bytesOf({CMD_MISC_SET, 0, 0, 1})), OK);  // advert_loc_policy 1
  mesh.air.clock.now += 2000;                                     // a later advert timestamp
  // The node's own clock is moved as well, so the second advert carries a newer time than the one
  // the peer has already taken in.
  node.clock().setCurrentTime(node.clock().getCurrentTime() + 5);
  ASSERT_EQ(node.command(bytesOf({CMD_ADVERT_SEND})), OK);
  mesh.run(1000);
  learned = peer.contactByKey(node.self_id.pub_key);
  ASSERT_NE(learned, nullptr);
  EXPECT_EQ(learned->gps_lat, -33868800);
  EXPECT_EQ(learned->gps_lon, 151209300);
}

TEST(CompanionAdvertSend, NoFreePacketIsNoResource) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  std::vector<mesh::Packet*> taken;
  // Packets are taken until the pool returns null. Each one is kept in the list, since that is the
  // only way to give them back afterwards.
  for (mesh::Packet* p; (p = node.packetPool().allocNew()) != nullptr;) taken.push_back(p);
  EXPECT_EQ(node.command(bytesOf({CMD_ADVERT_SEND})), error(ERR_NO_RESOURCE));
  // The packets belong to the node's pool and go back to it while the node still exists.
  for (mesh::Packet* p : taken) node.packetPool().free(p);
}

// ---- timing ----

TEST(CompanionTiming, ValuesAreStoredAsGivenAndEchoedInThousandths) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // Initial values are 0 and 1.0, sent as 0 and 1000 thousandths.
  Bytes expected{RSP_TIMING};
  appendLE32(expected, 0);
  appendLE32(expected, 1000);
  EXPECT_EQ(node.command(bytesOf({CMD_TIMING_GET})), expected);

  // 4294967000 thousandths is 4294967.0, which a float holds exactly. Multiplying that by 1000 in
  // float would give 4294967040, so the exact echo expected below depends on wider arithmetic.
  EXPECT_EQ(node.command(twoWords(CMD_TIMING_SET, 2500, 4294967000u)), OK);
  expected = {RSP_TIMING};
  appendLE32(expected, 2500);
  appendLE32(expected, 4294967000u);
  EXPECT_EQ(node.command(bytesOf({CMD_TIMING_GET})), expected);

  // The largest values round up past 32 bits as floats; the echo saturates instead of overflowing.
  EXPECT_EQ(node.command(twoWords(CMD_TIMING_SET, 0xFFFFFFFFu, 0xFFFFFFFFu)), OK);
  // 4294967295 thousandths is stored as the nearest float, 4294967.5, and times 1000 that is
  // 4294967500, more than 32 bits can hold. A wrapped result would be about 204, which the lower
  // bound below catches.
  Bytes reply = node.command(bytesOf({CMD_TIMING_GET}));
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_GE(getLE32(&reply[1]), 4294967000u);
  EXPECT_GE(getLE32(&reply[5]), 4294967000u);
}

TEST(CompanionTiming, AHugeAirtimeFactorDoesNotSilenceTheNode) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  ASSERT_EQ(node.command(twoWords(CMD_TIMING_SET, 4294967000u, 4294967000u)), OK);
  // Long enough for the airtime budget to be recomputed from the factor.
  mesh.run(2 * 3600 * 1000, 10000);
  // Only what is sent from here on counts, after two hours of scripted time under the huge factor.
  size_t from = mesh.air.log.size();
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(node.command(bytesOf({CMD_ADVERT_SEND})), OK);
    // Each advert gets 20 seconds to go out before the next is queued, so one held back by the
    // airtime budget shows up as a missing transmission.
    mesh.run(20000, 50);
  }
  EXPECT_EQ(sentBy(mesh.air, 1, from), 5u);
  // What was stored is what the application gave; a restart brings it into range.
  EXPECT_FLOAT_EQ(node.getPrefs().airtime_factor, 4294967.0f);
  EXPECT_FLOAT_EQ(mesh.restart(0).getPrefs().airtime_factor, 9.0f);
}

// ---- device information, power and storage ----

TEST(CompanionDeviceInfo, LayoutAndTheApplicationLevel) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  node.prefs().ble_pin = 123456;
  node.prefs().path_hash_mode = 2;
  node.prefs().setRepeatEn(true);
  // The byte after the code is the application's level, which the node keeps; the last check of
  // this test reads it back.
  Bytes reply = node.command(bytesOf({CMD_DEVICE_INFO, 3}));
  // The parts add up to 82: four single bytes, the pin in 4, the build date in 12, the model in
  // 40, the version in 20, then one byte each for repeating and the path hash mode.
  ASSERT_EQ(reply.size(), 82u);
  EXPECT_EQ(reply[0], RSP_DEVICE_INFO);
  EXPECT_EQ(reply[1], 13);
  EXPECT_EQ(reply[2], 175);
  EXPECT_EQ(reply[3], 40);
  EXPECT_EQ(getLE32(&reply[4]), 123456u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[8])), FirmwareVersion::BUILD_DATE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[20])), "Tamrin SX1262");
  // The last byte of the 40-byte field must be zero, or reading the model as a C string could run
  // on into the version. Byte 79 does the same for the version field.
  EXPECT_EQ(reply[59], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[60])), FirmwareVersion::VERSION);
  EXPECT_STREQ(FirmwareVersion::VERSION, "v1.17.1");
  EXPECT_EQ(reply[79], 0);
  EXPECT_EQ(reply[80], 1);
  EXPECT_EQ(reply[81], 2);
  EXPECT_EQ(node.app_target_ver, 3);
}

TEST(CompanionPowerStorage, BatteryAndUnmeasuredStorage) {
  CompanionMesh mesh;
  // The battery value is 16 bits, low byte first: 4200 is sent as 0x68 0x10. The two words after
  // it stay 0 when storage is not measured.
  Bytes expected = bytesOf({RSP_POWER_STORAGE, 4200 & 0xFF, 4200 >> 8});
  appendLE32(expected, 0);
  appendLE32(expected, 0);
  EXPECT_EQ(mesh.add().command(bytesOf({CMD_POWER_STORAGE_GET})), expected);
}

// ---- stored settings ----

TEST(CompanionPinSet, ZeroOrSixDigits) {
  // Accepted values are 0 and 100000 to 999999; leading zeros do not count as digits, so 99999 and
  // 1 are refused. This is stricter than the rescue console, which stores 42. The four refused
  // values come last, so 654321 must survive them and the restart.
  const std::pair<uint32_t, bool> cases[] = {{0, true},      {100000, true},     {999999, true},
                                             {654321, true}, {99999, false},     {1000000, false},
                                             {1, false},     {0xFFFFFFFF, false}};
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  for (auto [pin, accepted] : cases) {
    SCOPED_TRACE(pin);
    uint32_t stored = node.getPrefs().ble_pin;
    EXPECT_EQ(node.command(oneWord(CMD_PIN_SET, pin)), accepted ? OK : error(ERR_BAD_ARGUMENT));
    EXPECT_EQ(node.getPrefs().ble_pin, accepted ? pin : stored);
  }
  EXPECT_EQ(mesh.restart(0).getPrefs().ble_pin, 654321u);
}

TEST(CompanionMiscSet, OptionalFieldsAreTakenOnlyWhenPresent) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // The telemetry byte packs three two-bit modes from the low end: 0x26 is binary 10 01 10, giving
  // base 2, location 1 and environment 2. The bytes around it are manual adding, the advert
  // position policy and the extra acknowledgements.
  EXPECT_EQ(node.command(bytesOf({CMD_MISC_SET, 1, 0x26, 1, 200})), OK);
  EXPECT_EQ(node.getPrefs().manual_add_contacts, 1);
  EXPECT_EQ(node.getPrefs().telemetry_mode_base, 2);
  EXPECT_EQ(node.getPrefs().telemetry_mode_loc, 1);
  EXPECT_EQ(node.getPrefs().telemetry_mode_env, 2);
  EXPECT_EQ(node.getPrefs().advert_loc_policy, 1);
  EXPECT_EQ(node.getPrefs().multi_acks, 200);  // stored as given, capped where used
  EXPECT_EQ(node.getExtraAckTransmitCount(), 15);

  // A frame with just the first field changes that field alone; the missing ones keep their values
  // and are not reset to 0.
  EXPECT_EQ(node.command(bytesOf({CMD_MISC_SET, 0})), OK);
  EXPECT_EQ(node.getPrefs().manual_add_contacts, 0);
  EXPECT_EQ(node.getPrefs().telemetry_mode_base, 2);
  EXPECT_EQ(node.getPrefs().multi_acks, 200);

  TestNode& again = mesh.restart(0);
  EXPECT_EQ(again.getPrefs().telemetry_mode_env, 2);
  EXPECT_EQ(again.getPrefs().multi_acks, 200);
}

TEST(CompanionAutoAdd, MaxHopsIsLoweredTo64AndReadBack) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // A hop count that is too high is lowered, not refused: the answer is OK and the next read shows
  // 64 in place of 200.
  EXPECT_EQ(node.command(bytesOf({CMD_AUTOADD_SET, 0x1E, 200})), OK);
  EXPECT_EQ(node.command(bytesOf({CMD_AUTOADD_GET})), bytesOf({RSP_AUTOADD, 0x1E, 64}));
  EXPECT_EQ(node.command(bytesOf({CMD_AUTOADD_SET, 0x03})), OK);  // hops unchanged without byte 2
  EXPECT_EQ(mesh.restart(0).command(bytesOf({CMD_AUTOADD_GET})), bytesOf({RSP_AUTOADD, 0x03, 64}));
}

TEST(CompanionPathHash, SubCodeAndModeAreChecked) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // The sub-code comes first and the mode second. An unknown sub-code and a mode past 2 get
  // different errors, so the application can tell a missing feature from a bad value.
  EXPECT_EQ(node.command(bytesOf({CMD_PATH_HASH_SET, 1, 1})), error(ERR_UNSUPPORTED));
  EXPECT_EQ(node.command(bytesOf({CMD_PATH_HASH_SET, 0, 3})), error(ERR_BAD_ARGUMENT));
  EXPECT_EQ(node.getPrefs().path_hash_mode, 0);
  EXPECT_EQ(node.command(bytesOf({CMD_PATH_HASH_SET, 0, 2})), OK);
  EXPECT_EQ(mesh.restart(0).getPrefs().path_hash_mode, 2);
}

// ---- flood scopes ----

TEST(CompanionScopeSet, SetClearUnscopedAndUnknownSubCode) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // The full frame is 18 bytes: code, sub-code and a 16-byte key. The key bytes count up from
  // 0x40, so finding 0x4F in the last place shows the key arrived whole and in order.
  Bytes set = bytesOf({CMD_SCOPE_SET, 0});
  for (int i = 0; i < 16; i++) set.push_back(uint8_t(0x40 + i));
  EXPECT_EQ(node.command(set), OK);
  EXPECT_EQ(node.send_scope.key[15], 0x4F);

  // Sub-code 1 only raises the unscoped flag.
  EXPECT_EQ(node.command(bytesOf({CMD_SCOPE_SET, 1})), OK);
  EXPECT_TRUE(node.send_unscoped);
  EXPECT_EQ(node.send_scope.key[0], 0x40);  // kept while unscoped

  // Sub-code 0 lowers the flag in any case, and without a key it also empties the scope that was
  // kept until now.
  EXPECT_EQ(node.command(bytesOf({CMD_SCOPE_SET, 0})), OK);  // too short for a key: cleared
  EXPECT_FALSE(node.send_unscoped);
  EXPECT_TRUE(node.send_scope.isNull());

  EXPECT_EQ(node.command(bytesOf({CMD_SCOPE_SET, 2})), error(ERR_UNSUPPORTED));
}

TEST(CompanionDefaultScope, SetGetClearAndBadNames) {
  // The full frame is 48 bytes: the code, a name field of 31 padded with zeros, and a key of 16.
  // The final resize cuts or pads it to the wanted length, so 47 loses just the last key byte.
  auto scopeFrame = [](const std::string& name, uint8_t key_byte, size_t len) {
    Bytes f{CMD_DEFAULT_SCOPE_SET};
    Bytes name_field(31, 0);
    std::copy(name.begin(), name.begin() + long(std::min<size_t>(name.size(), 31)), name_field.begin());
    f.insert(f.end(), name_field.begin(), name_field.end());
    f.insert(f.end(), 16, key_byte);
    f.resize(len, 0);
    return f;
  };
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // With no default scope the answer is the code alone, not a frame of zeros.
  EXPECT_EQ(node.command(bytesOf({CMD_DEFAULT_SCOPE_GET})), bytesOf({RSP_DEFAULT_SCOPE}));

  EXPECT_EQ(node.command(scopeFrame("#region", 0x5A, 48)), OK);
  Bytes reply = mesh.restart(0).command(bytesOf({CMD_DEFAULT_SCOPE_GET}));
  ASSERT_EQ(reply.size(), 48u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&reply[1]), "#region");
  EXPECT_EQ(reply[32], 0x5A);
  EXPECT_EQ(reply[47], 0x5A);

  // Taken from the mesh again because the node was restarted after the first reference was bound.
  TestNode& again = mesh.node(0);
  // An empty name is refused, and so is one of 31 characters, which would leave no zero to end it
  // in the field; 30 is the longest that fits.
  EXPECT_EQ(again.command(scopeFrame("", 0x11, 48)), error(ERR_BAD_ARGUMENT));
  EXPECT_EQ(again.command(scopeFrame(std::string(31, 'n'), 0x11, 48)), error(ERR_BAD_ARGUMENT));
  // Neither refusal may touch the name or the key stored before it.
  EXPECT_STREQ(again.getPrefs().default_scope_name, "#region");
  EXPECT_EQ(again.getPrefs().default_scope_key[0], 0x5A);
  EXPECT_EQ(again.command(scopeFrame(std::string(30, 'n'), 0x11, 48)), OK);
  EXPECT_EQ(std::string(again.getPrefs().default_scope_name), std::string(30, 'n'));

  // 47 bytes clear the default scope whatever they hold.
  EXPECT_EQ(again.command(scopeFrame("#other", 0x22, 47)), OK);
  EXPECT_EQ(again.getPrefs().default_scope_name[0], 0);
  EXPECT_EQ(again.getPrefs().default_scope_key[0], 0);
  EXPECT_EQ(again.command(bytesOf({CMD_DEFAULT_SCOPE_GET})), bytesOf({RSP_DEFAULT_SCOPE}));
}

// ---- custom variables ----

TEST(CompanionVars, NoSensorSettingsHere) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  EXPECT_EQ(node.command(bytesOf({CMD_VARS_GET})), bytesOf({RSP_VARS}));
  // Text without a colon and a name-and-value pair that no sensor knows get the same error.
  EXPECT_EQ(node.command(frame(CMD_VAR_SET, "abc")), error(ERR_BAD_ARGUMENT));
  EXPECT_EQ(node.command(frame(CMD_VAR_SET, "gps:1")), error(ERR_BAD_ARGUMENT));
}

// ---- keys ----

TEST(CompanionKeys, ExportedKeyImportedElsewhereGivesTheSameIdentity) {
  CompanionMesh mesh;
  TestNode& a = mesh.add();
  TestNode& b = mesh.add();
  Bytes key = a.command(bytesOf({CMD_KEY_EXPORT}));
  // One code byte and 64 bytes of key. The import command uses the same layout, so replacing the
  // first byte turns the exported reply into a valid import frame.
  ASSERT_EQ(key.size(), 65u);
  ASSERT_EQ(key[0], RSP_KEY);
  key[0] = CMD_KEY_IMPORT;
  EXPECT_EQ(b.command(key), OK);
  EXPECT_TRUE(b.self_id.matches(a.self_id));
  // Index 1 is the second node; its restart shows that the imported key was written and not only
  // put to use.
  EXPECT_TRUE(mesh.restart(1).self_id.matches(a.self_id));

  // Both now sign as the same node.
  uint8_t sig[SIGNATURE_BYTES];
  const uint8_t msg[] = {1, 2, 3};
  // The signature is made by the restarted node and checked with the first node's public key,
  // which proves that the private halves match too.
  mesh.node(1).self_id.sign(sig, msg, sizeof(msg));
  EXPECT_TRUE(a.self_id.verify(sig, msg, sizeof(msg)));
}

TEST(CompanionKeys, AKeyWhosePublicKeyStartsWithZeroIsRefused) {
  Bytes prv = privateKeyWithFirstPubByte(0x00);
  // Stops here if the search came back empty; otherwise the import would be refused for its length
  // and the test would pass for the wrong reason.
  ASSERT_EQ(prv.size(), 64u);
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  mesh::Identity before = node.self_id;
  Bytes f{CMD_KEY_IMPORT};
  f.insert(f.end(), prv.begin(), prv.end());
  EXPECT_EQ(node.command(f), error(ERR_BAD_ARGUMENT));
  EXPECT_TRUE(node.self_id.matches(before));
  // The restart confirms that the refused key did not reach storage either.
  EXPECT_TRUE(mesh.restart(0).self_id.matches(before));
}

TEST(CompanionKeys, AFailedSaveKeepsTheOldIdentity) {
  CompanionMesh mesh;
  TestNode& a = mesh.add();
  TestNode& b = mesh.add();
  mesh::Identity before = b.self_id;
  // A directory where the new key file would be written makes the save fail.
  ASSERT_EQ(mkdir((mesh.root(1) + "/identity/_main.id.tmp").c_str(), 0700), 0);
  Bytes key = a.command(bytesOf({CMD_KEY_EXPORT}));
  key[0] = CMD_KEY_IMPORT;
  // The save has to succeed before the identity in memory changes. Otherwise the node would run
  // under a key that is lost at the next start.
  EXPECT_EQ(b.command(key), error(ERR_STORAGE));
  EXPECT_TRUE(b.self_id.matches(before));
  // The obstacle is removed before the restart, so the restarted node works with ordinary storage.
  rmdir((mesh.root(1) + "/identity/_main.id.tmp").c_str());
  EXPECT_TRUE(mesh.restart(1).self_id.matches(before));
}

TEST(CompanionKeys, ImportKeepsTransientContactsAndChangesWhoseWriteFailed) {
  CompanionMesh mesh;
  TestNode& a = mesh.add();
  TestNode& b = mesh.add();
  ContactInfo transient = contactWithKey(0x20, "transient");
  // Type 0 marks the contact as transient.
  transient.type = 0;
  ASSERT_TRUE(b.addContact(transient));
  ASSERT_TRUE(b.addContact(contactWithKey(0x60, "unwritten")));
  b.markContactsDirty();
  // A directory where the new contact file would be written makes the write fail.
  ASSERT_EQ(mkdir((mesh.root(1) + "/contacts3.tmp").c_str(), 0700), 0);

  Bytes key = a.command(bytesOf({CMD_KEY_EXPORT}));
  key[0] = CMD_KEY_IMPORT;
  // The import succeeds although the contacts could not be written. The stored file therefore
  // lacks the unwritten contact, and reloading the list from it during the import would lose that
  // change.
  ASSERT_EQ(b.command(key), OK);
  EXPECT_NE(b.contactNamed("transient"), nullptr);
  EXPECT_NE(b.contactNamed("unwritten"), nullptr);
  rmdir((mesh.root(1) + "/contacts3.tmp").c_str());
}

TEST(CompanionKeys, ImportWithAPendingContactChangeKeepsItAndTheAwaitedAcknowledgement) {
  CompanionMesh mesh;
  TestNode& a = mesh.add();
  TestNode& b = mesh.add();
  ContactInfo stored = contactWithKey(0x20, "stored");
  ASSERT_TRUE(b.addContact(stored));
  // From here one contact is in storage, while the one added next exists only in memory with its
  // write pending.
  b.saveContacts();
  ContactInfo fresh = contactWithKey(0x60, "fresh");
  ASSERT_TRUE(b.addContact(fresh));
  b.markContactsDirty();
  b.expectAck(0xA1B2C3D4, fresh);
  // A secret derived from the old key is cached.
  b.contactNamed("fresh")->getSharedSecret(b.self_id);
  uint8_t old_secret[32];
  // A copy is needed because the cached secret in the contact is expected to change with the
  // import.
  memcpy(old_secret, b.contactNamed("fresh")->shared_secret, sizeof(old_secret));

  Bytes key = a.command(bytesOf({CMD_KEY_EXPORT}));
  key[0] = CMD_KEY_IMPORT;
  ASSERT_EQ(b.command(key), OK);
  // Zero means that no write is pending: the import has already saved the change.
  EXPECT_EQ(b.dirty_contacts_expiry, 0u);
  ASSERT_NE(b.contactNamed("fresh"), nullptr);
  ASSERT_NE(b.contactNamed("stored"), nullptr);
  // The secret depends on both keys, so under the new identity it must come out different. An
  // equal value would mean the old cached secret was still in use, and messages to this contact
  // could not be read.
  EXPECT_NE(memcmp(b.contactNamed("fresh")->getSharedSecret(b.self_id), old_secret, sizeof(old_secret)), 0);

  uint8_t ack[4];
  putLE32(ack, 0xA1B2C3D4);
  // The acknowledgement must still lead to the contact it was expected from, which fails if the
  // import clears the table of awaited ones or leaves it pointing at another entry.
  ContactInfo* delivered = b.processAck(ack);
  ASSERT_NE(delivered, nullptr);
  EXPECT_STREQ(delivered->name, "fresh");
  EXPECT_NE(mesh.restart(1).contactNamed("fresh"), nullptr);
}

// ---- restart and wipe ----

TEST(CompanionRestart, OnlyTheWholeWordRestartsAndPendingContactsAreWrittenFirst) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // One word is a letter short and the other has the right length but the wrong case, so neither a
  // prefix nor a loose comparison passes.
  EXPECT_EQ(node.command(frame(CMD_RESTART, "reboo")), error(ERR_UNSUPPORTED));
  EXPECT_EQ(node.command(frame(CMD_RESTART, "rebooT")), error(ERR_UNSUPPORTED));
  EXPECT_EQ(node.reboots, 0);

  ASSERT_TRUE(node.addContact(contactWithKey(0x30, "late")));
  node.markContactsDirty();
  EXPECT_TRUE(node.exchange(frame(CMD_RESTART, "reboot")).empty());  // never answered
  EXPECT_EQ(node.reboots, 1);
  // The pending write was carried out before the restart, not dropped; the lookup after the real
  // restart confirms it.
  EXPECT_EQ(node.dirty_contacts_expiry, 0u);
  EXPECT_NE(mesh.restart(0).contactNamed("late"), nullptr);
}

TEST(CompanionWipe, ErasesEverythingAndRestartsAsAFreshNode) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  mesh::Identity old_id = node.self_id;
  ASSERT_EQ(node.command(frame(CMD_NAME_SET, "doomed")), OK);
  ASSERT_TRUE(node.addContact(contactWithKey(0x30, "pending")));
  // Leaves a delayed write waiting, which could recreate the contact file after the erase.
  node.markContactsDirty();

  EXPECT_EQ(node.command(frame(CMD_WIPE, "rese")), error(ERR_UNSUPPORTED));
  EXPECT_EQ(node.command(frame(CMD_WIPE, "Reset")), error(ERR_UNSUPPORTED));
  EXPECT_TRUE(node.exchange(frame(CMD_WIPE, "reset")).empty());  // the transport is off before the reply
  EXPECT_EQ(node.reboots, 1);
  // The transport stays off, so no further command can change or store anything between the erase
  // and the restart.
  EXPECT_FALSE(node.application().isEnabled());
  mesh.run(6000);  // the pending contact write must not come back
  struct stat st {};
  // A result other than 0 means the file is not there.
  EXPECT_NE(stat((mesh.root(0) + "/contacts3").c_str(), &st), 0);
  EXPECT_NE(stat((mesh.root(0) + "/prefs.json").c_str(), &st), 0);

  TestNode& fresh = mesh.restart(0);
  // With the key file gone, the node must start under a new identity and not the old one.
  EXPECT_FALSE(fresh.self_id.matches(old_id));
  EXPECT_STRNE(fresh.getPrefs().node_name, "doomed");
  EXPECT_EQ(fresh.getNumContacts(), 0);
}

TEST(CompanionWipe, AFailedEraseIsReportedAndTheNodeStaysReachable) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  std::string locked = mesh.root(0) + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // directory or the file itself is locked.
  std::ofstream(locked + "/file") << "x";
  // A read-only directory stops an ordinary user; the superuser needs an immutable file.
  bool superuser = geteuid() == 0;
  if (superuser && !testsupport::setImmutable(locked + "/file", true)) GTEST_SKIP() << "no immutable files here";
  // Mode 0500 allows listing and entering the directory but not removing entries from it, so the
  // file inside cannot be deleted.
  if (!superuser) chmod(locked.c_str(), 0500);

  EXPECT_EQ(node.command(frame(CMD_WIPE, "reset")), error(ERR_STORAGE));
  EXPECT_EQ(node.reboots, 0);
  EXPECT_TRUE(node.application().isEnabled());
  // An ordinary command still gets its reply, which shows that the transport was switched on again
  // or never went off for good.
  EXPECT_EQ(node.command(bytesOf({CMD_AUTOADD_GET})).at(0), RSP_AUTOADD);

  // The lock is lifted in both cases, since the temporary directory could not be removed at the
  // end of the test otherwise.
  if (superuser) testsupport::setImmutable(locked + "/file", false);
  chmod(locked.c_str(), 0700);
}

// Settings commands on real companion processes: radio parameters that part and join two nodes, a
// name and position that outlive a restart, a key moved to another node, a wipe, and the rescue
// console over the process's standard streams.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "CompanionProcess.h"

using namespace companion_e2e;

namespace {

// Starts whole companion processes on one simulated radio network and talks to them the way an
// outside client would, comparing raw reply bytes. A request is a code byte followed by its
// fields, and its reply comes back from the same command() call; events are collected separately
// with push(). The helpers below build requests and take replies apart, returning empty values on
// a bad reply so that a test can stop at its next size check. Some tests also look at the files
// under a node's root between the exit of one process and the start of the next, because that is
// when the disk shows what the old process left. The last test leaves the frames aside and types
// at the rescue console instead.
constexpr uint8_t CMD_HELLO = 1, CMD_DM_SEND = 2, CMD_ADVERT_SEND = 7, CMD_NAME_SET = 8, CMD_CONTACT_PUT = 9,
                  CMD_INBOX_NEXT = 10, CMD_RADIO_SET = 11, CMD_POSITION_SET = 14, CMD_RESTART = 19,
                  CMD_DEVICE_INFO = 22, CMD_KEY_EXPORT = 23, CMD_KEY_IMPORT = 24, CMD_CONTACT_GET = 30,
                  CMD_PIN_SET = 37, CMD_WIPE = 51;
// The first byte of a reply. RSP_ERROR is followed by one of the ERR_ codes, so a refusal is
// compared as a whole two-byte frame.
constexpr uint8_t RSP_OK = 0, RSP_ERROR = 1, RSP_CONTACT = 3, RSP_NODE_INFO = 5, RSP_QUEUED = 6, RSP_DM = 7,
                  RSP_DEVICE_INFO = 13, RSP_KEY = 14;
// Events have the top bit set, which keeps them apart from the reply codes above.
constexpr uint8_t EVT_DELIVERED = 0x82, EVT_INBOX_WAITING = 0x83;
constexpr uint8_t ERR_UNSUPPORTED = 1, ERR_NOT_FOUND = 2, ERR_BAD_ARGUMENT = 6;

const Bytes OK = bytesOf({RSP_OK});

// The body goes in as it is, with no length and no terminator: text(8, "ab") gives the three bytes
// 8, 'a', 'b'. The end of the frame is the end of the text.
Bytes text(uint8_t code, const std::string& body) {
  Bytes f{code};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

Bytes keyed(uint8_t code, const Bytes& key) {
  Bytes f{code};
  f.insert(f.end(), key.begin(), key.end());
  return f;
}

// Eleven bytes: the code, two little-endian words and two single bytes. The units differ, as
// frequency is in kHz and bandwidth in Hz: 869618 means 869.618 MHz, while 62500 means 62.5 kHz.
Bytes radioSet(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr) {
  Bytes f{CMD_RADIO_SET};
  appendLE32(f, freq_khz);
  appendLE32(f, bw_hz);
  f.push_back(sf);
  f.push_back(cr);
  return f;
}

// An empty key marks a failed hello, because the other defaults could also be real values.
struct NodeInfo {
  Bytes key;
  int32_t lat = 0, lon = 0;
  std::string name;
};

NodeInfo hello(CompanionNode& node) {
  Bytes info = node.client.command(bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 't'}));
  NodeInfo n;
  // The name runs from byte 58 to the end of the frame, so 58 bytes exactly is still a valid
  // reply, with an empty name. Anything shorter would put the ranges below out of bounds.
  if (info.size() < 58 || info[0] != RSP_NODE_INFO) return n;
  n.key.assign(info.begin() + 4, info.begin() + 36);
  // Coordinates travel as unsigned words; the cast brings back the sign of southern and western
  // positions.
  n.lat = int32_t(le32(info, 36));
  n.lon = int32_t(le32(info, 40));
  n.name.assign(info.begin() + 58, info.end());
  return n;
}

/// True once `node` has `key` among its contacts, within timeout_ms.
bool knows(CompanionNode& node, const Bytes& key, int timeout_ms = 30000) {
  // The clock is tested after the query, so a timeout of 0 still asks once. That turns this into a
  // plain check of the present state. Otherwise it asks about ten times a second, since an advert
  // needs time to cross the radio and be handled.
  uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
  do {
    Bytes got = node.client.command(keyed(CMD_CONTACT_GET, key));
    if (!got.empty() && got[0] == RSP_CONTACT) return true;
    platform::sleepMicros(100000);
  } while (platform::monotonicMillis() < end);
  return false;
}

Bytes exportKey(CompanionNode& node) {
  Bytes key = node.client.command(bytesOf({CMD_KEY_EXPORT}));
  // The code byte and 64 key bytes make 65. Any other reply, an error included, gives an empty
  // result, which callers catch by checking for 64.
  return key.size() == 65 && key[0] == RSP_KEY ? Bytes(key.begin() + 1, key.end()) : Bytes();
}

// A file that cannot be opened reads as empty, so a search in it for a key fails rather than
// throws.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool holds(const Bytes& content, const Bytes& needle) {
  return std::search(content.begin(), content.end(), needle.begin(), needle.end()) != content.end();
}

// True for directories as well as files, and false when stat fails for whatever reason.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(SettingsEndToEnd, NodesOnMismatchedRadioParametersHearEachOtherOnlyAfterRadioSet) {
  CompanionNet net;
  ASSERT_FALSE(net.ether.addr().empty());
  CompanionNode* a = net.add(1);
  CompanionNode* b = net.add(2);
  CompanionNode* witness = net.add(3);  // on a's parameters throughout
  ASSERT_TRUE(a && b && witness);
  NodeInfo ia = hello(*a), ib = hello(*b);
  // hello() hands back an empty key on a bad reply, and the lookups below would then ask for
  // nothing.
  ASSERT_EQ(ia.key.size(), 32u);

  // Same frequency, another spreading factor: b's receiver cannot take a's frames.
  ASSERT_EQ(b->client.command(radioSet(869618, 62500, 9, 5)), OK);
  ASSERT_EQ(a->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  // The witness shows that a's advert really went on air. Without it, b's missing contact could
  // just mean that nothing was sent.
  ASSERT_TRUE(knows(*witness, ia.key));
  ASSERT_EQ(b->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  // b's advert went out after a's had reached the witness; give both time to be handled anywhere.
  platform::sleepMicros(2000000);
  // The exact error is compared, so a malformed request or a dead node cannot pass for an unknown
  // contact.
  EXPECT_EQ(b->client.command(keyed(CMD_CONTACT_GET, ia.key)), bytesOf({RSP_ERROR, ERR_NOT_FOUND}));
  EXPECT_EQ(a->client.command(keyed(CMD_CONTACT_GET, ib.key)), bytesOf({RSP_ERROR, ERR_NOT_FOUND}));

  // Spreading factor 8 puts b back on the parameters the other two nodes have used all along.
  ASSERT_EQ(b->client.command(radioSet(869618, 62500, 8, 5)), OK);
  // Values within the protocol's ranges that this radio cannot take are refused and leave it as it
  // was: 100 kHz is no bandwidth of the chip, 2.5 GHz beyond its tuning range.
  EXPECT_EQ(b->client.command(radioSet(869618, 100000, 10, 5)), bytesOf({RSP_ERROR, ERR_BAD_ARGUMENT}));
  // Both refused requests also carry a different spreading factor, 10 and then 11. Had any part of
  // them been applied, b would be off a's parameters again and the exchange below would fail.
  EXPECT_EQ(b->client.command(radioSet(2500000, 62500, 11, 5)), bytesOf({RSP_ERROR, ERR_BAD_ARGUMENT}));
  ASSERT_EQ(a->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  EXPECT_TRUE(knows(*b, ia.key));
  ASSERT_EQ(b->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  EXPECT_TRUE(knows(*a, ib.key));
}

TEST(SettingsEndToEnd, NameAndPositionSurviveARestartThatWritesPendingContactsFirst) {
  CompanionNet net;
  CompanionNode* node = net.add(1);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->client.command(text(CMD_NAME_SET, "survivor")), OK);
  Bytes position{CMD_POSITION_SET};
  // The negative value is sent as its two's complement bit pattern, which hello() casts back.
  appendLE32(position, uint32_t(-33868800));
  appendLE32(position, 151209300);
  ASSERT_EQ(node->client.command(position), OK);

  // The record is zeroed first, so the fields not set here are 0 and the name ends in a zero byte:
  // its 11 characters fill bytes 100 to 110.
  Bytes record(148, 0);
  record[0] = CMD_CONTACT_PUT;
  // The key is the run 0xC0 to 0xDF, easy to find again as raw bytes in the contacts file.
  for (int i = 0; i < 32; i++) record[size_t(1 + i)] = uint8_t(0xC0 + i);
  record[33] = 1;     // a chat node
  record[35] = 0xFF;  // no path
  const std::string name = "late change";
  std::copy(name.begin(), name.end(), record.begin() + 100);
  Bytes key(record.begin() + 1, record.begin() + 33);
  ASSERT_EQ(node->client.command(record), OK);

  // One letter short of the keyword must be refused and leave the process running, or the real
  // restart below would have nobody to talk to.
  EXPECT_EQ(node->client.command(text(CMD_RESTART, "reboo")), bytesOf({RSP_ERROR, ERR_UNSUPPORTED}));
  // Sent without waiting for a reply, because the process is about to exit; its exit status is the
  // answer.
  ASSERT_TRUE(node->client.send(text(CMD_RESTART, "reboot")));
  EXPECT_EQ(node->waitExit(), 0);
  // Read before start(), so the key can only have been written by the process that just ended.
  EXPECT_TRUE(holds(readFile(node->root() + "/contacts3"), key));

  ASSERT_TRUE(node->start());
  NodeInfo info = hello(*node);
  EXPECT_EQ(info.name, "survivor");
  EXPECT_EQ(info.lat, -33868800);
  EXPECT_EQ(info.lon, 151209300);
  Bytes got = node->client.command(keyed(CMD_CONTACT_GET, key));
  // The contact comes back in the layout it was put in, with the name at byte 100. The size check
  // must come first, as the string comparison reads on from there to a zero byte.
  ASSERT_EQ(got.size(), 148u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&got[100]), "late change");
}

TEST(SettingsEndToEnd, AnImportedKeyMakesAFreshNodeTheOneItsPeersKnow) {
  CompanionNet net;
  CompanionNode* original = net.add(1);
  CompanionNode* peer = net.add(2);
  CompanionNode* fresh = net.add(3);
  ASSERT_TRUE(original && peer && fresh);
  // Both public keys are taken up front, since the original is stopped before its key is needed
  // for comparison and addressing.
  NodeInfo io = hello(*original), ip = hello(*peer);
  ASSERT_EQ(io.key.size(), 32u);

  ASSERT_EQ(original->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  ASSERT_TRUE(knows(*peer, io.key));
  Bytes key = exportKey(*original);
  ASSERT_EQ(key.size(), 64u);
  // The original has to be gone before the message is sent. Two nodes with one identity would both
  // be able to answer, and the acknowledgement would no longer prove anything about the fresh one.
  original->stop();

  // The fresh node learns the peer and takes the key while that contact is still unwritten.
  ASSERT_EQ(peer->client.command(bytesOf({CMD_ADVERT_SEND})), OK);
  ASSERT_TRUE(knows(*fresh, ip.key));
  Bytes import{CMD_KEY_IMPORT};
  import.insert(import.end(), key.begin(), key.end());
  ASSERT_EQ(fresh->client.command(import), OK);
  // The new identity must show at once, without a restart.
  EXPECT_EQ(hello(*fresh).key, io.key);
  EXPECT_EQ(exportKey(*fresh), key);
  // A timeout of 0 asks once: the peer must still be a contact right after the import, not be
  // learnt again from a later advert.
  ASSERT_TRUE(knows(*fresh, ip.key, 0));

  // The peer writes to the node it knew; the fresh node reads it and acknowledges it.
  Bytes dm = bytesOf({CMD_DM_SEND, 0, 0});
  appendLE32(dm, 1700000500);
  // The recipient is named by the first six bytes of its key. With the code, two zero bytes and
  // the four-byte word this makes 13 bytes before the text, 23 in all.
  dm.insert(dm.end(), io.key.begin(), io.key.begin() + 6);
  for (char ch : std::string("same node?")) dm.push_back(uint8_t(ch));
  Bytes queued = peer->client.command(dm);
  ASSERT_EQ(queued.size(), 10u);
  ASSERT_EQ(queued[0], RSP_QUEUED);
  // The event carries no message, only word that one is waiting; the text has to be fetched with
  // CMD_INBOX_NEXT.
  ASSERT_EQ(fresh->client.push(EVT_INBOX_WAITING, 60000), bytesOf({EVT_INBOX_WAITING}));
  Bytes msg = fresh->client.command(bytesOf({CMD_INBOX_NEXT}));
  // Text starts at byte 13 here too, so a shorter reply would make the range below invalid.
  ASSERT_GE(msg.size(), 13u);
  EXPECT_EQ(msg[0], RSP_DM);
  EXPECT_EQ(std::string(msg.begin() + 13, msg.end()), "same node?");
  // This event reaches the sender after the fresh node has acknowledged, so it covers the way back
  // as well.
  EXPECT_EQ(peer->client.push(EVT_DELIVERED, 60000).size(), 9u);

  // The identity is the node's for good.
  fresh->stop();
  ASSERT_TRUE(fresh->start());
  EXPECT_EQ(exportKey(*fresh), key);
}

TEST(SettingsEndToEnd, AWipeLeavesAFreshNodeAtTheNextStart) {
  CompanionNet net;
  CompanionNode* node = net.add(1);
  ASSERT_NE(node, nullptr);
  Bytes pin{CMD_PIN_SET};
  appendLE32(pin, 123456);
  ASSERT_EQ(node->client.command(pin), OK);
  ASSERT_EQ(node->client.command(text(CMD_NAME_SET, "old self")), OK);
  Bytes old_key = exportKey(*node);
  ASSERT_EQ(old_key.size(), 64u);

  // A cut-off keyword must not wipe anything; the node has to be alive to take the full one next.
  EXPECT_EQ(node->client.command(text(CMD_WIPE, "rese")), bytesOf({RSP_ERROR, ERR_UNSUPPORTED}));
  ASSERT_TRUE(node->client.send(text(CMD_WIPE, "reset")));
  EXPECT_EQ(node->waitExit(), 0);
  // Checked while no process runs, because the next start makes a new identity.
  EXPECT_FALSE(exists(node->root() + "/prefs.json"));
  EXPECT_FALSE(exists(node->root() + "/identity/_main.id"));

  ASSERT_TRUE(node->start());
  Bytes new_key = exportKey(*node);
  ASSERT_EQ(new_key.size(), 64u);
  EXPECT_NE(new_key, old_key);
  Bytes info = node->client.command(bytesOf({CMD_DEVICE_INFO, 3}));
  ASSERT_EQ(info.size(), 82u);
  ASSERT_EQ(info[0], RSP_DEVICE_INFO);
  // The PIN is the little-endian word at bytes 4 to 7, where 0 means that none is set.
  EXPECT_EQ(le32(info, 4), 0u);                                                // the PIN is back to none
  EXPECT_EQ(hello(*node).name.size(), 8u);  // named by its key again
}

TEST(SettingsEndToEnd, TheRescueConsoleListsShowsAndRemovesFilesOverStandardStreams) {
  testsupport::TempDir dir;
  std::string root = dir.path() + "/fs";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // Only this directory is made beforehand. The identity directory listed below is the program's
  // own work.
  ASSERT_EQ(mkdir((root + "/notes").c_str(), 0700), 0);
  std::ofstream(root + "/notes/hello.txt") << "hi";

  // The listener variable is removed from the environment rather than left to inherit, so that the
  // console stays on the standard streams.
  testsupport::Subprocess node({OMBRIX_BIN_DIR "/ombrix-companion", "--fsdir", root, "--rescue"},
                               {{"OMBRIX_SERIAL_LISTEN", testsupport::Subprocess::UNSET},
                                {"TAMRIN_ETHER", ""},
                                {"TAMRIN_NODE_ID", "1"},
                                {"TAMRIN_BIND_ADDR", "127.0.0.1"}},
                               true);
  ASSERT_TRUE(node.waitFor("========= CLI Rescue =========\r\n", 30000)) << node.output();

  // The slash typed at the end is kept and another is added before the entry, hence the double
  // slash in the listing. The next listing is asked for without it and shows a single one.
  ASSERT_TRUE(node.writeStdin("ls UserData/\r\n"));
  ASSERT_TRUE(node.waitFor("[dir]  UserData//notes\n")) << node.output();
  EXPECT_TRUE(node.waitFor("[dir]  UserData//identity\n")) << node.output();

  // Two commands in one write, each ended by a bare carriage return: the console must split them
  // itself and run both.
  ASSERT_TRUE(node.writeStdin("ls UserData/notes\rcat UserData/notes/hello.txt\r"));
  EXPECT_TRUE(node.waitFor("[file] UserData/notes/hello.txt (2 bytes)\n")) << node.output();
  // The typed line is echoed up to its carriage return, then the content follows in hex: 'h' is 68
  // and 'i' is 69.
  EXPECT_TRUE(node.waitFor("cat UserData/notes/hello.txt\r6869\n")) << node.output();

  // The prefix is right and the path would lead back to the same file, so it is the ".." that gets
  // it refused.
  ASSERT_TRUE(node.writeStdin("cat UserData/../fs/notes/hello.txt\r"));
  EXPECT_TRUE(node.waitFor("Invalid path provided, must start with UserData/ or ExtraFS/\r\n"))
      << node.output();
  // Removal needs the UserData/ prefix too. The file check afterwards shows that the refusal came
  // before any deletion.
  ASSERT_TRUE(node.writeStdin("rm /identity/_main.id\r"));
  EXPECT_TRUE(node.waitFor("rm /identity/_main.id\rInvalid path provided\r\n")) << node.output();
  EXPECT_TRUE(exists(root + "/identity/_main.id"));

  ASSERT_TRUE(node.writeStdin("rm UserData/notes/hello.txt\r"));
  EXPECT_TRUE(node.waitFor("File removed\r\n")) << node.output();
  EXPECT_FALSE(exists(root + "/notes/hello.txt"));

  ASSERT_TRUE(node.writeStdin("reboot\r"));
  EXPECT_EQ(node.waitExit(), 0) << node.output();
}

// The process entry run for real: file tree root, --erase, the banner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "PortduinoEntry.h"
#include "support/Immutable.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

const std::string NODE = std::string(OMBRIX_BIN_DIR) + "/ombrix-companion";
constexpr const char* BANNER_END = "radio: ";

// The temporary stream is closed at the end of the statement, so the text is on disk before a test
// starts the node. A failed open goes unreported here and shows up in the later checks.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Uses lstat, so a symbolic link counts as itself, whether or not its target exists. The erase
// test depends on this: its link points to a directory that stays, and stat would still find that
// directory through a link left behind.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type bits, leaving values such as 0700. When stat fails, the zeroed
// struct gives 0, so a missing directory fails the comparison with 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

/// Runs the node until its banner is complete, then stops it; returns everything it printed.
std::string runUntilBanner(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{NODE};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess node(argv, env);
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void. After
  // a time-out the caller still gets whatever was printed.
  EXPECT_TRUE(node.waitFor(BANNER_END)) << node.output();
  node.waitFor("\n", 2000);
  return node.output();
}

}  // namespace

// Both directory levels are checked, since neither exists beforehand and the node has to create
// each with mode 0700.
TEST(NodeEntry, RootFromHomeIsCreatedPrivate) {
  TempDir home;
  std::string out = runUntilBanner({}, {{"HOME", home.path()}});
  std::string root = home.path() + "/.portduino/default";
  EXPECT_NE(out.find("Portduino is starting, VFS root at " + root + "\n"), std::string::npos) << out;
  EXPECT_EQ(modeOf(home.path() + "/.portduino"), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_NE(out.find("filesystem: " + root + "\n"), std::string::npos) << out;
}

// HOME is set to a usable directory as well, so the absence of .portduino there shows that the
// option replaces the default root and does not merely add a second one.
TEST(NodeEntry, FsdirWinsOverHome) {
  TempDir home, dir;
  std::string root = dir.path() + "/tree";
  std::string out = runUntilBanner({"--fsdir", root}, {{"HOME", home.path()}});
  EXPECT_NE(out.find("VFS root at " + root + "\n"), std::string::npos) << out;
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_FALSE(exists(home.path() + "/.portduino"));
}

// The tree holds a nested file, a top-level file and a link to a directory outside. The erasure
// has to descend into real directories but remove the link itself; following it would delete
// "keep".
TEST(NodeEntry, EraseEmptiesAnExistingRootButNotWhatLinksPointTo) {
  TempDir dir, outside;
  std::string root = dir.path() + "/root";
  mkdir(root.c_str(), 0700);
  mkdir((root + "/sub").c_str(), 0700);
  writeFile(root + "/sub/file", "x");
  writeFile(root + "/top", "y");
  writeFile(outside.path() + "/keep", "z");
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/link").c_str()), 0);

  std::string out = runUntilBanner({"-e", "-d", root}, {});
  EXPECT_NE(out.find("Erasing virtual Filesystem!\n"), std::string::npos) << out;
  EXPECT_TRUE(exists(root));
  EXPECT_FALSE(exists(root + "/sub"));
  EXPECT_FALSE(exists(root + "/top"));
  EXPECT_FALSE(exists(root + "/link"));
  EXPECT_TRUE(exists(outside.path() + "/keep"));
}

// The root is still created, so the missing message means that the erase step was passed over, not
// that the start failed.
TEST(NodeEntry, EraseOnAMissingRootErasesNothing) {
  TempDir dir;
  std::string root = dir.path() + "/fresh";
  std::string out = runUntilBanner({"--erase", "--fsdir", root}, {});
  EXPECT_EQ(out.find("Erasing"), std::string::npos) << out;
  EXPECT_TRUE(exists(root));
}

// 64 is EX_USAGE of sysexits.h, distinct from the 1 that the tests of unusable roots, pins and
// boards expect.
TEST(NodeEntry, BadOptionEndsWithUsageStatus) {
  Subprocess node({NODE, "--no-such-option"});
  EXPECT_EQ(node.waitExit(), 64);
}

TEST(NodeEntry, ARootThatIsNoDirectoryOrCannotBeWrittenEndsTheNode) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  ::mkdir((dir / "locked").c_str(), 0700);
  // Permission bits stop an ordinary user; the superuser needs an immutable directory.
  bool superuser = geteuid() == 0;
  if (superuser && !testsupport::setImmutable(dir / "locked", true))
    GTEST_SKIP() << "no immutable directories here";
  // 0500 keeps read and search permission, so the root still looks like a proper directory and
  // just the writing fails.
  if (!superuser) ::chmod((dir / "locked").c_str(), 0500);
  // Each message is the text expected right after the root's path. The last one stops at the
  // colon, so the reason that follows is not compared.
  const struct {
    std::string root;
    std::string message;
  } cases[] = {
      {dir / "plain", " is not a directory\n"},
      {"/dev/null", " is not a directory\n"},
      {dir / "locked", " cannot be written: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    Subprocess node({NODE, "--fsdir", c.root}, {{"HOME", dir.path()}});
    EXPECT_EQ(node.waitExit(), 1);
    EXPECT_NE(node.output().find("Portduino: the file tree root " + c.root + c.message), std::string::npos)
        << node.output();
  }
  // The directory has to be writable again before TempDir goes out of scope. The checks in the
  // loop are EXPECTs, which do not leave the test, so a failed case still reaches this point.
  if (superuser) testsupport::setImmutable(dir / "locked", false);
  ::chmod((dir / "locked").c_str(), 0700);
}

TEST(NodeEntry, TemporaryFilesOfSavesCutShortAreRemovedAtStart) {
  TempDir dir;
  std::string root = dir / "root";
  // The empty entry comes first because mkdir makes one level at a time: the root must exist
  // before its subdirectories.
  for (const char* sub : {"", "/identity", "/bl"}) ::mkdir((root + sub).c_str(), 0700);
  const char* const stale[] = {"/contacts3.tmp", "/identity/_main.id.tmp", "/bl/0102030405060708.tmp"};
  for (const char* path : stale) writeFile(root + path, "half a save");
  writeFile(root + "/contacts3", "kept");
  // A name that contains ".tmp" but does not end in it; it must survive, as must the finished
  // contacts3 next to its stale temporary file.
  writeFile(root + "/notes.tmpl", "kept");

  Subprocess node({NODE, "--fsdir", root}, {{"HOME", dir.path()}});
  for (const char* path : stale) {
    EXPECT_TRUE(node.waitFor(std::string("MeshFS: removed ") + path + ", left by an interrupted save\n"))
        << node.output();
  }
  // The node's first saves (a new key pair) pass through the same names for a moment.
  for (const char* path : stale) {
    // Polls for up to about 20 seconds (2000 times 10 ms), since a save in progress may briefly
    // bring the name back.
    for (int i = 0; i < 2000 && exists(root + path); i++) node.settle(10);
    EXPECT_FALSE(exists(root + path)) << path;
  }
  EXPECT_TRUE(exists(root + "/contacts3"));
  EXPECT_TRUE(exists(root + "/notes.tmpl"));
}

TEST(NodeEntry, AKeyPairWhosePublicKeyIsNotItsPrivateKeysIsKeptAsideAndReplaced) {
  TempDir dir;
  std::string root = dir / "root";
  for (const char* sub : {"", "/identity"}) ::mkdir((root + sub).c_str(), 0700);
  // The public key of the private key 40 41 .. 7F, with one bit flipped.
  const uint8_t pub[32] = {0x6E, 0x81, 0x5D, 0xF0, 0x55, 0x8F, 0xF8, 0xEC, 0xD9, 0x8C,       0x2A,
                           0x25, 0xF9, 0x2D, 0x01, 0x9B, 0x16, 0xA9, 0xE0, 0x8B, 0x99,       0xD4,
                           0x6B, 0x51, 0xFD, 0x65, 0x03, 0x28, 0xA9, 0xFC, 0x38, 0x9B ^ 0x01};
  // The file is 96 bytes: 32 of public key, then 64 of private key counting up from 0x40 to 0x7F.
  // The last public byte is 0x9B ^ 0x01 = 0x9A, so the length is right and just the match between
  // the halves is broken.
  std::string pair(reinterpret_cast<const char*>(pub), sizeof(pub));
  for (int i = 0; i < 64; i++) pair.push_back(char(0x40 + i));
  writeFile(root + "/identity/_main.id", pair);

  Subprocess node({NODE, "--fsdir", root}, {{"HOME", dir.path()}});
  EXPECT_TRUE(
      node.waitFor("IdentityStore: /identity/_main.id cannot be read or holds no valid key pair; "
                   "kept as /identity/_main.id.bad\n"))
      << node.output();
  std::ifstream kept(root + "/identity/_main.id.bad", std::ios::binary);
  std::string kept_bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  // The rejected file must be set aside byte for byte, so that the old key material is not lost.
  EXPECT_EQ(kept_bytes, pair);
  // The new key pair follows the report.
  for (int i = 0; i < 2000 && !exists(root + "/identity/_main.id"); i++) node.settle(10);
  EXPECT_TRUE(exists(root + "/identity/_main.id"));
}

TEST(NodeEntry, BannerShowsEnvironmentOrFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{{"OMBRIX_SIM_FIRMWARE", Subprocess::UNSET},
        {"TAMRIN_NODE_ID", Subprocess::UNSET},
        {"TAMRIN_BIND_ADDR", ""},
        {"TAMRIN_ETHER", Subprocess::UNSET},
        {"TAMRIN_BOARD", Subprocess::UNSET}},
       {"firmware: (unpackaged)\n",
        "node: 0 (default) at 127.0.0.1 (default), ether none (a medium of its own)\n",
        "radio: sx1262, maximum power not stated at the connector, front end none\n"}},
      {{{"OMBRIX_SIM_FIRMWARE", "fw-1.2"},
        {"TAMRIN_NODE_ID", "7"},
        {"TAMRIN_BIND_ADDR", "127.0.0.1"},
        {"TAMRIN_ETHER", ""},
        {"TAMRIN_BOARD", R"({"chip": "sx1268", "max_dbm": 22  , "fem_part": "SKY66122"})"}},
       {"firmware: fw-1.2\n", "node: 7 at 127.0.0.1, ether none (a medium of its own)\n",
        "radio: sx1268, max 22 dBm at the connector, front end SKY66122\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string out = runUntilBanner({"-d", dir.path()}, c.env);
    for (const char* head : {"Ombrix: ", "commit: ", "built: ", "board: Tamrin SX1262\n", "filesystem: "}) {
      EXPECT_NE(out.find(head), std::string::npos) << head << " in\n" << out;
    }
    for (const std::string& line : c.lines)
      EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  }
}

// The pin values cover a word, the first number above the range, a negative number and digits with
// a trailing letter. The boards cover unquoted JSON, a missing closing brace and valid JSON that
// is an array instead of an object.
TEST(NodeEntry, PinsThatAreNotPinNumbersAndABoardThatIsNotJsonEndTheNode) {
  const struct {
    const char* variable;
    const char* value;
    std::string message;
  } cases[] = {
      {"SIMRADIO_PIN_NSS", "abc",
       "[simradio] SIMRADIO_PIN_NSS=abc is not a pin number (a whole number from 0 to 63)"},
      {"SIMRADIO_PIN_DIO1", "64", "[simradio] SIMRADIO_PIN_DIO1=64 is not a pin number"},
      {"SIMRADIO_PIN_BUSY", "-1", "[simradio] SIMRADIO_PIN_BUSY=-1 is not a pin number"},
      {"SIMRADIO_PIN_RESET", "2x", "[simradio] SIMRADIO_PIN_RESET=2x is not a pin number"},
      {"TAMRIN_BOARD", "{chip: sx1262}", "TamrinBoard: TAMRIN_BOARD is not a JSON object: {chip: sx1262}"},
      {"TAMRIN_BOARD", R"({"chip": "sx1262")", "TamrinBoard: TAMRIN_BOARD is not a JSON object"},
      {"TAMRIN_BOARD", "[22]", "TamrinBoard: TAMRIN_BOARD is not a JSON object: [22]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    Subprocess node({NODE, "-d", dir.path()}, {{c.variable, c.value}});
    EXPECT_EQ(node.waitExit(), 1);
    EXPECT_NE(node.output().find(c.message), std::string::npos) << node.output();
  }
}

// A fresh node answers its application with nothing alarming said on the way, and tells the
// application the version and build day its banner shows.
TEST(NodeEntry, AFirstStartIsQuietAndItsBannerAndDeviceInfoAgree) {
  TempDir dir;
  Subprocess node({NODE, "-d", dir.path()}, {{"TAMRIN_BOARD", Subprocess::UNSET}}, true);
  // The frame is '<', the length 2 with its low byte first, then two payload bytes. The explicit
  // count of 5 is needed because the zero byte would otherwise end the string after two
  // characters.
  node.writeStdin(std::string("<\x02\x00\x16\x03", 5));  // CMD_DEVICE_INFO
  const std::string reply_head("\x3e\x52\x00\x0d", 4);   // '>', 82 bytes, RSP_DEVICE_INFO
  ASSERT_TRUE(node.waitFor(reply_head)) << node.output();
  // Skips '>' and the two length bytes, so `at` is the first payload byte, the reply code, and the
  // offsets 8 and 60 below count from there.
  size_t at = node.output().find(reply_head) + 3;
  for (int i = 0; i < 400 && node.output().size() < at + 82; i++) node.settle(50);
  ASSERT_GE(node.output().size(), at + 82) << node.output();
  std::string out = node.output();
  // The search stops where the payload begins, as its binary bytes could happen to contain a '?'.
  for (const char* alarming : {"cannot", "?", "WARN", "ERROR"})
    EXPECT_EQ(out.substr(0, at).find(alarming), std::string::npos) << alarming << " in\n" << out;

  // Gives the text between `head` and the end of its line, or an empty string if `head` was not
  // printed.
  auto lineAfter = [&](const std::string& head) {
    size_t from = out.find(head);
    return from == std::string::npos
               ? std::string()
               : out.substr(from + head.size(), out.find('\n', from) - from - head.size());
  };
  // Going through c_str() ends the text at the first zero byte of the field, dropping any padding.
  EXPECT_EQ(std::string(out.c_str() + at + 60), lineAfter("Ombrix: "));
  std::string built = lineAfter("built: ");  // "2026-08-14 10:00:00 UTC"
  static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Turns the banner's date into the reply's form: "2026-08-14" gives day 14, month 8, so
  // MONTHS[7], and "14 Aug 2026". stoi drops a leading zero, so "05" becomes "5". A text too short
  // to cut up is compared as it is.
  std::string day = built.size() >= 10
                        ? std::to_string(std::stoi(built.substr(8, 2))) + " " +
                              MONTHS[std::stoi(built.substr(5, 2)) - 1] + " " + built.substr(0, 4)
                        : built;
  EXPECT_EQ(std::string(out.c_str() + at + 8), day) << built;
}

TEST(EntryRoot, DerivedFromHomeOrThePasswordDatabase) {
  platform::EntryOptions opts;
  opts.fsdir = "/some/dir";
  EXPECT_EQ(platform::resolveRoot(opts), "/some/dir");
  opts.fsdir.clear();

  const char* saved = getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(platform::resolveRoot(opts), "/home/someone/.portduino/default");
  // An empty HOME and an absent one must both fall back to the password database. The cast gives
  // both list elements the same type, which the braced list needs.
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
    const passwd* pw = getpwuid(getuid());
    std::string expected =
        pw && pw->pw_dir && *pw->pw_dir ? std::string(pw->pw_dir) + "/.portduino/default" : "";
    EXPECT_EQ(platform::resolveRoot(opts), expected);
  }
  // If HOME was not set at first, nothing needs restoring: the last pass of the loop has left it
  // unset.
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(EntryOptions, RescueIsALongOptionShownInTheHelp) {
  // Writable arrays, because argv holds char* and string literals are const.
  char prog[] = "node", rescue[] = "--rescue", dir[] = "-d", path[] = "/x";
  char* argv[] = {prog, rescue, dir, path, nullptr};
  platform::EntryOptions opts = platform::parseEntryOptions(4, argv);
  EXPECT_TRUE(opts.rescue);
  EXPECT_EQ(opts.fsdir, "/x");
  char* plain[] = {prog, nullptr};
  EXPECT_FALSE(platform::parseEntryOptions(1, plain).rescue);

  Subprocess help({NODE, "--help"});
  EXPECT_EQ(help.waitExit(), 0);
  EXPECT_NE(help.output().find("--rescue"), std::string::npos) << help.output();
}

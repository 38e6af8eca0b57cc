// Storage that fails under a real node: a read-only or full file tree, a file-size limit, a stop
// signal while a contact write is pending, and a kill right after a warning with the output in a file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CompanionProcess.h"
#include "CompanionProtocol.h"

using namespace companion_e2e;

namespace {

// Drives a real companion node through its client commands and judges it by three things: the
// replies, the warnings in its output, and the state it reports afterwards. The helpers build
// command frames and read state back through the same client, so they need a node that has
// started. Two tests end the node and start another on the same root directory, because only a
// fresh process shows what reached storage and not just memory. The last test uses no client: it
// reads the log file that the node's output is redirected to.
const Bytes OK = bytesOf({RSP_OK});
const Bytes STORAGE_ERROR = bytesOf({RSP_ERROR, ERR_STORAGE});

// A file that does not exist yet gives an empty string, so a caller can poll before the shell has
// created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A memory file system of its own for one test: root ignores file permissions, so a full or
/// read-only tree has to be a real file system. Mounting needs the superuser's rights.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, size_t bytes) : _dir(dir) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    _mounted = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    // errno has to be read straight after the failed mount, before another call can change it.
    if (!_mounted) _why = strerror(errno);
  }
  ~SmallFileSystem() {
    // A plain unmount is refused while a process still has files open there; MNT_DETACH takes the
    // tree out of view at once and finishes when the last user is gone.
    if (_mounted) umount2(_dir.c_str(), MNT_DETACH);
  }
  bool mounted() const { return _mounted; }
  const std::string& why() const { return _why; }

  bool setReadOnly(bool on) {
    // A remount replaces the old flags, so MS_NOSUID and MS_NODEV are given again or they would be
    // dropped. The kernel refuses the change to read-only while a file is open for writing.
    return mount(nullptr, _dir.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0),
                 nullptr) == 0;
  }
  /// Takes every free byte with one file.
  bool fill() {
    FILE* f = fopen(filler().c_str(), "w");
    if (!f) return false;
    static const char chunk[4096] = {};
    // fwrite alone may only fill the stdio buffer; the flush after each chunk makes a full file
    // system show up here. A failed write is the expected end of the loop, so the result tells
    // only whether the filler could be opened.
    while (fwrite(chunk, 1, sizeof(chunk), f) == sizeof(chunk) && fflush(f) == 0) {
    }
    fclose(f);
    return true;
  }
  // Undoes fill() by deleting its file, which frees the blocks; false when there is no filler to
  // delete.
  bool empty() { return ::remove(filler().c_str()) == 0; }

 private:
  std::string filler() const { return _dir + "/filler"; }
  std::string _dir, _why;
  bool _mounted = false;
};

Bytes nameSet(const std::string& name) {
  Bytes f{CMD_NAME_SET};
  f.insert(f.end(), name.begin(), name.end());
  return f;
}

// Lays out 50 bytes: code, index, 32 bytes of zero-padded name at 2 to 33, then the bytes 0x30 to
// 0x3F at 34 to 49. The copy checks no length, so the name must not exceed 32 bytes.
Bytes channelPut(uint8_t idx, const std::string& name) {
  Bytes f(50, 0);
  f[0] = CMD_CHANNEL_PUT;
  f[1] = idx;
  std::copy(name.begin(), name.end(), f.begin() + 2);
  for (int i = 0; i < 16; i++) f[size_t(34 + i)] = uint8_t(0x30 + i);
  return f;
}

/// A 148-byte contact record whose key starts with `tag`.
Bytes contactPut(uint8_t tag) {
  Bytes f(148, 0);
  f[0] = CMD_CONTACT_PUT;
  for (int i = 0; i < 32; i++) f[size_t(1 + i)] = uint8_t(tag + i);
  f[33] = 1;     // a chat node
  f[35] = 0xFF;  // no path
  f[100] = 'c';
  return f;
}

// Repeats the 32 key bytes that contactPut writes for the same tag, so 0x10 gives 0x10 to 0x2F in
// both and names the same contact.
Bytes keyed(uint8_t code, uint8_t tag) {
  Bytes f{code};
  for (int i = 0; i < 32; i++) f.push_back(uint8_t(tag + i));
  return f;
}

// The defaults match no value the tests expect, so a field left unset by a missing or short reply
// fails its comparison.
struct Seen {
  std::string name;
  int tx_power = -100;
  std::string channel;
};

/// What the node reports of its name, power and channel 1.
Seen seen(CompanionNode& node) {
  Seen s;
  Bytes info = node.client.command(bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 't'}));
  if (info.size() > 58 && info[0] == RSP_NODE_INFO) {
    // The power is a signed byte: 0xF6 reads as -10, not 246.
    s.tx_power = int8_t(info[2]);
    s.name.assign(info.begin() + 58, info.end());
  }
  Bytes ch = node.client.command(bytesOf({CMD_CHANNEL_GET, 1}));
  if (ch.size() > 2 && ch[0] == RSP_CHANNEL) s.channel = reinterpret_cast<const char*>(&ch[2]);
  return s;
}

// No reply at all also counts as not known, so a false result means something only beside a check
// that the node still answers.
bool knows(CompanionNode& node, uint8_t tag) {
  Bytes got = node.client.command(keyed(CMD_CONTACT_GET, tag));
  return !got.empty() && got[0] == RSP_CONTACT;
}

int stopWith(CompanionNode& node, int sig) {
  kill(node.process().pid(), sig);
  return node.waitExit();
}

}  // namespace

TEST(StorageEndToEnd, ChangesThatCannotBeStoredAreRefusedWarnedAboutAndKeptConsistent) {
  const struct {
    const char* fault;
    const char* reason;
    std::function<bool(SmallFileSystem&)> apply, clear;
  } cases[] = {
      {"read-only", "Read-only file system", [](SmallFileSystem& fs) { return fs.setReadOnly(true); },
       [](SmallFileSystem& fs) { return fs.setReadOnly(false); }},
      {"full", "No space left on device", [](SmallFileSystem& fs) { return fs.fill(); },
       [](SmallFileSystem& fs) { return fs.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    testsupport::TempDir dir;
    // Declared after dir and before node, so on every way out of the loop body the node goes
    // first, then the mount, then the directory beneath it.
    SmallFileSystem fs(dir.path(), 1 << 20);
    if (!fs.mounted()) GTEST_SKIP() << "cannot mount a file system of its own here (" << fs.why() << ")";
    std::string root = dir.path() + "/node";
    auto node = std::make_unique<CompanionNode>(1, "", root);
    ASSERT_TRUE(node->start()) << node->process().output();
    // These values must be stored before the fault starts: they are what the node has to fall back
    // to, and each differs from the one sent later.
    ASSERT_EQ(node->client.command(nameSet("stored")), OK);
    ASSERT_EQ(node->client.command(bytesOf({CMD_TXPOWER_SET, 10})), OK);
    ASSERT_EQ(node->client.command(channelPut(1, "kept")), OK);
    ASSERT_EQ(node->client.command(contactPut(0x10)), OK);

    ASSERT_TRUE(c.apply(fs));
    EXPECT_EQ(node->client.command(nameSet("lost")), STORAGE_ERROR);
    EXPECT_EQ(node->client.command(bytesOf({CMD_TXPOWER_SET, 5})), STORAGE_ERROR);
    EXPECT_EQ(node->client.command(channelPut(1, "lost")), STORAGE_ERROR);
    // The same error code has another meaning for a contact: the change is kept in memory and only
    // its write is outstanding.
    EXPECT_EQ(node->client.command(contactPut(0x60)), STORAGE_ERROR);
    testsupport::Subprocess& out = node->process();
    for (const std::string& warning :
         {"WARN | MyMesh: cannot save /prefs.json: " + std::string(c.reason) +
              "; the settings stay as they were",
          "WARN | MyMesh: cannot save /channels2: " + std::string(c.reason) + "; channel 1 stays as it was",
          "WARN | MyMesh: cannot save /contacts3: " + std::string(c.reason) +
              "; the contacts stay in memory and the save is retried"})
      EXPECT_TRUE(out.waitFor(warning)) << warning << " in\n" << out.output();
    // Settings and channel run as stored; the contact runs as given and waits for its write.
    Seen now = seen(*node);
    EXPECT_EQ(now.name, "stored");
    EXPECT_EQ(now.tx_power, 10);
    EXPECT_EQ(now.channel, "kept");
    EXPECT_TRUE(knows(*node, 0x60));

    ASSERT_TRUE(c.clear(fs));
    EXPECT_TRUE(out.waitFor("INFO | MyMesh: contacts saved again", 30000)) << out.output();
    // Counted after the recovery message, so retries that failed in between are covered: they must
    // not repeat the warning.
    EXPECT_EQ(out.count("cannot save /contacts3"), 1u) << out.output();
    EXPECT_EQ(stopWith(*node, SIGTERM), 0);

    // The new node object is built before the old one is destroyed, so the old process must
    // already have ended; stopWith has waited for that.
    node = std::make_unique<CompanionNode>(1, "", root);
    ASSERT_TRUE(node->start()) << node->process().output();
    Seen after = seen(*node);
    EXPECT_EQ(after.name, "stored");
    EXPECT_EQ(after.tx_power, 10);
    EXPECT_EQ(after.channel, "kept");
    EXPECT_TRUE(knows(*node, 0x10));
    EXPECT_TRUE(knows(*node, 0x60));
    node->stop();
  }
}

TEST(StorageEndToEnd, AWriteBeyondTheFileSizeLimitFailsAndTheNodeGoesOn) {
  testsupport::TempDir dir;
  CompanionNode node(1, "", dir.path() + "/node");
  // A small limit, whatever block size this shell counts in: a few contacts fit, more do not.
  node.launcher = {"/bin/sh", "-c", "ulimit -f 2 && exec \"$@\"", "sh"};
  // The shell counts blocks of 512 or 1024 bytes, so the limit is 1024 or 2048 bytes. It survives
  // exec, as does the process id, so the signal sent later reaches the node and not a shell.
  ASSERT_TRUE(node.start()) << node.process().output();
  int stored = 0;
  // Tags go 0, 4, 8 up to 156 for 40 contacts, so no two keys are equal and none wraps past a
  // byte. If all 40 were accepted, reply would still be OK and the check below would fail.
  Bytes reply;
  while (stored < 40 && (reply = node.client.command(contactPut(uint8_t(4 * stored)))) == OK) stored++;
  EXPECT_GE(stored, 1);
  EXPECT_EQ(reply, STORAGE_ERROR);
  // Passing the limit also raises SIGXFSZ, which by default ends the process; this warning appears
  // only if the node survives it and sees the write fail.
  EXPECT_TRUE(node.process().waitFor("WARN | MyMesh: cannot save /contacts3: File too large"))
      << node.process().output();
  EXPECT_EQ(seen(node).tx_power, 22);  // still answering
  // The pending write fails once more on the way out, and the node still ends normally.
  EXPECT_EQ(stopWith(node, SIGTERM), 0) << node.process().output();
}

TEST(StorageEndToEnd, AStopSignalWritesAPendingContactChangeBeforeTheNodeEnds) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    testsupport::TempDir dir;
    std::string root = dir.path() + "/node";
    auto node = std::make_unique<CompanionNode>(1, "", root);
    ASSERT_TRUE(node->start()) << node->process().output();
    ASSERT_EQ(node->client.command(contactPut(0x10)), OK);
    ASSERT_EQ(node->client.command(contactPut(0x60)), OK);
    ASSERT_EQ(node->client.command(keyed(CMD_CONTACT_DELETE, 0x10)), OK);  // written 5 s later
    // One second is well inside the 5 s delay, so the deletion is still unwritten when the signal
    // arrives. A sleep beyond the delay would let the test pass without any write at the stop.
    platform::sleepMicros(1000000);
    EXPECT_EQ(stopWith(*node, sig), 0) << node->process().output();

    node = std::make_unique<CompanionNode>(1, "", root);
    ASSERT_TRUE(node->start()) << node->process().output();
    EXPECT_FALSE(knows(*node, 0x10));
    // Shows that the node answers and has loaded its contacts, without which the missing 0x10
    // would prove nothing.
    EXPECT_TRUE(knows(*node, 0x60));
    node->stop();
  }
}

TEST(StorageEndToEnd, ALogLineIsInTheOutputFileBeforeTheNodeIsKilled) {
  testsupport::TempDir dir;
  std::string log = dir.path() + "/node.log";
  // The shell receives the program as $0, the directory as $1 and the log as $2, so no path needs
  // quoting. With exec the node replaces the shell, and the later kill hits the node itself.
  // Output to a file is normally block-buffered, so a line gets there early only if it is flushed.
  testsupport::Subprocess node({"/bin/sh", "-c", "exec \"$0\" --fsdir \"$1\" >\"$2\" 2>&1",
                                OMBRIX_BIN_DIR "/ombrix-companion", dir.path() + "/node", log},
                               {{"OMBRIX_SERIAL_LISTEN", "0.0.0.0:0"}, {"TAMRIN_ETHER", ""}});
  const std::string warning = "WARN | serial: 0.0.0.0 is reachable from other hosts";
  uint64_t end = platform::monotonicMillis() + 30000;
  while (readFile(log).find(warning) == std::string::npos && platform::monotonicMillis() < end)
    platform::sleepMicros(50000);
  node.stop();  // SIGKILL: nothing is flushed on the way out
  // Read again after the kill, when the node can add nothing more.
  std::string written = readFile(log);
  EXPECT_NE(written.find(warning), std::string::npos) << written;
  for (const char* line : {"Ombrix: v", "serial: listening on 0.0.0.0:", "radio: "})
    EXPECT_NE(written.find(line), std::string::npos) << line << " in\n" << written;
}

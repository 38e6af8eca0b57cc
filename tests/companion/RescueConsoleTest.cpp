// The rescue console on a scripted stream: line input, each command, and the paths it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

/// Text typed into the console and everything it printed.
class ScriptedStream : public Stream {
 public:
  std::string input;
  std::string output;

  int available() override { return int(input.size()); }
  int read() override {
    if (input.empty()) return -1;
    int c = uint8_t(input.front());
    input.erase(input.begin());
    return c;
  }
  int peek() override { return input.empty() ? -1 : uint8_t(input.front()); }
  size_t write(uint8_t c) override {
    output.push_back(char(c));
    return 1;
  }
};

/// A test node whose console runs on a scripted stream.
class ConsoleNode : public TestNode {
 public:
  ConsoleNode(Air& air, int id, const std::string& root) : TestNode(air, id, root) { useConsole(stream); }
  ScriptedStream stream;

  /// Types text, runs passes until the console has taken it all, and returns what it printed.
  std::string type(const std::string& text) {
    stream.output.clear();
    stream.input += text;
    for (int i = 0; i < 200 && !stream.input.empty(); i++) loop();
    loop();
    return stream.output;
  }

  using MyMesh::cli_command;
};

class RescueConsole : public testing::Test {
 protected:
  RescueConsole() : node(mesh.air, 1, root.path()) { node.start(); }

  std::string host(const std::string& path) const { return root.path() + path; }
  /// Runs the node for ms of scripted time.
  void runFor(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 5) {
      mesh.air.clock.now += 5;
      node.loop();
    }
  }
  bool exists(const std::string& path) const {
    struct stat st {};
    return stat(host(path).c_str(), &st) == 0;
  }
  void writeFile(const std::string& path, const std::string& text) const {
    std::ofstream(host(path), std::ios::binary) << text;
  }
  /// What the console printed for one line, without the echo of the line itself.
  std::string run(const std::string& line) {
    std::string echo = line + "\r";
    std::string out = node.type(echo);
    return out.compare(0, echo.size(), echo) == 0 ? out.substr(echo.size()) : out;
  }

  CompanionMesh mesh;
  testsupport::TempDir root;
  ConsoleNode node;
};

}  // namespace

TEST_F(RescueConsole, EnteringPrintsTheBannerAndSilencesTheFrameTransport) {
  node.enterCLIRescue();
  EXPECT_EQ(node.stream.output, "========= CLI Rescue =========\r\n");
  EXPECT_FALSE(node.application().isEnabled());
  // A frame that arrives now is not taken as a command.
  node.application().to_node.push_back(bytesOf({CMD_AUTOADD_GET}));
  node.loop();
  EXPECT_TRUE(node.application().from_node.empty());
}

TEST_F(RescueConsole, ALineEndsWithACarriageReturnAndLineFeedsAreOnlyEchoed) {
  node.enterCLIRescue();
  EXPECT_EQ(node.type("reboot\n"), "reboot\n");
  EXPECT_EQ(node.reboots, 0);
  EXPECT_EQ(node.type("\r"), "\r");
  EXPECT_EQ(node.reboots, 1);

  // A carriage return ends the line at once; what follows waits for the next pass.
  node.stream.input = "bogus\rreboot\r";
  node.loop();
  EXPECT_EQ(node.stream.input, "reboot\r");
  EXPECT_NE(node.stream.output.find("  Error: unknown command"), std::string::npos);
  EXPECT_EQ(node.reboots, 1);
  node.loop();
  EXPECT_EQ(node.reboots, 2);
}

TEST_F(RescueConsole, AnOverLongLineRunsWithItsFirst78Characters) {
  node.enterCLIRescue();
  // "set " and 74 more characters are run; the 79th is replaced by the line end.
  std::string line = "set " + std::string(74, 'a') + "XYZZYZZ";
  ASSERT_EQ(line.size(), 85u);
  std::string out = node.type(line);
  EXPECT_NE(out.find("  Error: unknown config: " + std::string(74, 'a') + "\n"), std::string::npos) << out;
  // The rest starts the next line.
  EXPECT_STREQ(node.cli_command, "YZZYZZ");
  out = node.type("\r");
  EXPECT_NE(out.find("  Error: unknown command"), std::string::npos) << out;
}

TEST_F(RescueConsole, SetPinStoresAnyNumberAndPrintsItZeroPadded) {
  node.enterCLIRescue();
  EXPECT_EQ(run("set pin 42"), "  > pin is now 000042\n");
  EXPECT_EQ(node.getPrefs().ble_pin, 42u);
  EXPECT_EQ(run("set pin x"), "  > pin is now 000000\n");
  EXPECT_EQ(run("set name bob"), "  Error: unknown config: name bob\n");
  EXPECT_EQ(run("set"), "  Error: unknown command\r\n");
  std::ifstream prefs(host("/prefs.json"));
  std::string text((std::istreambuf_iterator<char>(prefs)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("pin:0"), std::string::npos) << text;
}

TEST_F(RescueConsole, ListShowAndRemove) {
  node.enterCLIRescue();
  mkdir(host("/notes").c_str(), 0700);
  writeFile("/notes/a.bin", std::string("\x01\xAB\xFF", 3));

  std::string out = run("ls UserData/");
  EXPECT_EQ(out.rfind("Listing files in /\n", 0), 0u) << out;
  EXPECT_NE(out.find("[dir]  UserData//notes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[dir]  UserData//identity\n"), std::string::npos) << out;
  out = run("ls UserData/notes");
  EXPECT_EQ(out, "Listing files in /notes\n[file] UserData/notes/a.bin (3 bytes)\n");

  EXPECT_EQ(run("cat UserData/notes/a.bin"), "01ABFF\n");
  EXPECT_EQ(run("cat UserData/notes/none"), "");
  EXPECT_EQ(run("cat /notes/a.bin"), "Invalid path provided, must start with UserData/ or ExtraFS/\r\n");
  EXPECT_EQ(run("cat ExtraFS/notes/a.bin"), "");  // this node has no second file system

  EXPECT_EQ(run("rm UserData/notes/a.bin"), "File removed\r\n");
  EXPECT_FALSE(exists("/notes/a.bin"));
  EXPECT_EQ(run("rm UserData/notes/a.bin"), "Failed to remove file\r\n");
  EXPECT_EQ(run("rm ExtraFS/x"), "Failed to remove file\r\n");
}

TEST_F(RescueConsole, ShowReadsAFileLargerThanAnyBufferWhole) {
  node.enterCLIRescue();
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
  writeFile("/big", big);
  std::string out = run("cat UserData/big");
  ASSERT_EQ(out.size(), 2 * big.size() + 1);
  char first[3];
  snprintf(first, sizeof(first), "%02X", uint8_t(big[4999]));
  EXPECT_EQ(out.substr(2 * 4999, 2), first);
}

TEST_F(RescueConsole, PathsThatClimbOutOrLackAPrefixAreRefused) {
  node.enterCLIRescue();
  std::string outside = root.path() + "/../rescue-outside-" + std::to_string(getpid());
  std::ofstream(outside) << "keep";
  std::string name = outside.substr(outside.rfind('/') + 1);

  EXPECT_EQ(run("cat UserData/../" + name),
            "Invalid path provided, must start with UserData/ or ExtraFS/\r\n");
  EXPECT_EQ(run("cat UserData/x/../../" + name),
            "Invalid path provided, must start with UserData/ or ExtraFS/\r\n");
  EXPECT_EQ(run("rm UserData/../" + name), "Invalid path provided\r\n");
  EXPECT_EQ(run("ls UserData/.."), "Invalid path provided\r\n");
  EXPECT_TRUE(std::ifstream(outside).good());
  remove(outside.c_str());

  // Without a prefix nothing is removed, not even a file of the node's own tree.
  ASSERT_TRUE(exists("/identity/_main.id"));
  for (const char* line : {"rm /identity/_main.id", "rm identity/_main.id", "rm ", "rm /"})
    EXPECT_EQ(run(line), "Invalid path provided\r\n") << line;
  EXPECT_TRUE(exists("/identity/_main.id"));
}

TEST_F(RescueConsole, ShortCommandsDoNotReadAStaleEarlierLine) {
  node.enterCLIRescue();
  writeFile("/note", "x");
  run("cat UserData/note");
  // "ls" alone lists the root, never the rest of the longer line typed before.
  std::string out = run("ls");
  EXPECT_EQ(out.rfind("Listing files in \n", 0), 0u) << out;
  EXPECT_NE(out.find("[file] UserData/note (1 bytes)\n"), std::string::npos) << out;
  EXPECT_EQ(run("cat"), "Invalid path provided, must start with UserData/ or ExtraFS/\r\n");
}

TEST_F(RescueConsole, EraseAndRebuild) {
  node.enterCLIRescue();
  mesh::Identity id = node.self_id;
  writeFile("/junk", "x");

  EXPECT_EQ(run("rebuild"), "  > erase and rebuild done\r\n");
  EXPECT_FALSE(exists("/junk"));
  EXPECT_TRUE(exists("/identity/_main.id"));
  EXPECT_TRUE(exists("/prefs.json"));
  EXPECT_TRUE(exists("/channels2"));

  {
    TestNode again(mesh.air, 2, root.path());  // the next start finds the same identity
    again.start();
    EXPECT_TRUE(again.self_id.matches(id));
  }

  node.markContactsDirty();
  EXPECT_EQ(run("erase"), "  > erase done\r\n");
  EXPECT_FALSE(exists("/identity"));
  EXPECT_FALSE(exists("/prefs.json"));
  runFor(6000);  // the delayed contact write does not bring the old state back
  EXPECT_FALSE(exists("/contacts3"));

  EXPECT_EQ(run("erase now"), "  Error: unknown command\r\n");
  EXPECT_EQ(run("reboot"), "");
  EXPECT_EQ(node.reboots, 1);
}

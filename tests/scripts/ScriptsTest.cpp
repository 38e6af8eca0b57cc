// The scripts a user runs: the main job refuses a node count that is not one before it builds
// anything, and configuring the build again leaves the banner's build stamp, and so every object
// file, as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Clock.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

const std::string SOURCE_DIR = std::string(OMBRIX_FIXTURES_DIR) + "/../..";
constexpr int SCRIPT_WAIT_MS = 120000;

TEST(MainJob, RefusesANodeCountThatIsNotOneBeforeBuildingAnything) {
  for (const char* count : {"abc", "0", "1", "-1", "3x", "1001", " 2"}) {
    SCOPED_TRACE(count);
    Subprocess run({"/bin/bash", SOURCE_DIR + "/scripts/run.sh"}, {{"OMBRIX_NODES", count}});
    EXPECT_EQ(run.waitExit(SCRIPT_WAIT_MS), 2);
    EXPECT_NE(run.output().find(std::string("OMBRIX_NODES: the demonstration's line needs 2 to 1000 nodes, not '") +
                                count + "'"),
              std::string::npos)
        << run.output();
  }
}

/// The compile definitions that carry the build stamp, as the generated build file has them.
std::string stampDefinitions(const std::string& build_dir) {
  std::ifstream ninja(build_dir + "/build.ninja");
  std::string line, found;
  while (std::getline(ninja, line)) {
    if (line.find("OMBRIX_BUILD_TIME") != std::string::npos) found += line + "\n";
  }
  return found;
}

TEST(BuildStamp, ConfiguringAgainLaterChangesNoCompileFlags) {
  TempDir dir;
  std::vector<std::string> configure = {
      "/usr/bin/env", "cmake", "-S",    SOURCE_DIR,           "-B",
      dir.path(),     "-G",    "Ninja", "-DOMBRIX_TESTS=OFF", "-DOMBRIX_BENCH=OFF"};
  Subprocess first(configure, {{"SOURCE_DATE_EPOCH", Subprocess::UNSET}});
  ASSERT_EQ(first.waitExit(SCRIPT_WAIT_MS), 0) << first.output();
  std::string before = stampDefinitions(dir.path());
  platform::sleepMicros(1100000);  // a stamp taken from the clock would now differ
  Subprocess again(configure, {{"SOURCE_DATE_EPOCH", Subprocess::UNSET}});
  ASSERT_EQ(again.waitExit(SCRIPT_WAIT_MS), 0) << again.output();
  EXPECT_EQ(stampDefinitions(dir.path()), before);
  // Only the file that prints the banner carries it, so that a new commit recompiles that one.
  size_t lines = 0;
  for (char c : before) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << before;
}

}  // namespace

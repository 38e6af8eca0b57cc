// The real node with a radio that does not start: it reports the driver's status and ends with
// status 1 instead of staying alive doing nothing, before it touches its file tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/Subprocess.h"
#include "support/TempDir.h"

using testsupport::Subprocess;
using testsupport::TempDir;

namespace {

TEST(RadioStartFailure, TheNodeReportsItAndEndsWithStatusOne) {
  TempDir dir;
  std::string root = dir / "root";
  const char* asan = getenv("ASAN_OPTIONS");
  Subprocess node(
      {OMBRIX_BIN_DIR "/ombrix-companion", "--fsdir", root},
      {{"HOME", dir.path()},
       {"LD_PRELOAD", FOREIGN_CHIP},
       // The shim is built without the sanitizer runtime, which otherwise insists on loading first.
       {"ASAN_OPTIONS",
        std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}});
  EXPECT_EQ(node.waitExit(60000), 1) << node.output();
  EXPECT_NE(node.output().find("ERROR: radio init failed: -2\n"), std::string::npos) << node.output();
  struct stat st {};
  EXPECT_NE(stat((root + "/bl").c_str(), &st), 0) << "the store was started";
}

}  // namespace

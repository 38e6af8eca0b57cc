// A frame sent by one node process's driver is received by another's, through the ether.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "support/Subprocess.h"

using testsupport::Subprocess;

namespace {

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char name[] = "/tmp/ombrix-topology-XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      ssize_t n = write(fd, text.data(), text.size());
      (void)n;
      close(fd);
    }
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string etherAddress(Subprocess& ether) {
  if (!ether.waitFor("\"event\":\"listen\"")) return "";
  std::smatch m;
  std::regex re("\"addr\":\"([^\"]+)\"");
  const std::string& out = ether.output();
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

TEST(RadioLink, FrameArrivesWithItsBytesLengthRssiAndSnr) {
  TempFile topology(R"({"default": {"snr": 6.5, "rssi": -95.0}})");
  Subprocess ether(
      {OMBRIX_BIN_DIR "/simradio-ether", "--listen", "127.0.0.1:0", "--topology", topology.path()});
  std::string addr = etherAddress(ether);
  ASSERT_FALSE(addr.empty()) << ether.output();

  Subprocess receiver({RADIO_PEER, "recv"}, {{"TAMRIN_NODE_ID", "2"}, {"TAMRIN_ETHER", addr}});
  ASSERT_TRUE(receiver.waitFor("listening\n", 60000)) << receiver.output();

  const std::string frame = "11223344556677889900AABBCCDDEEFF0102030405060708090A0B0C0D0E0F10";
  Subprocess sender({RADIO_PEER, "send", frame}, {{"TAMRIN_NODE_ID", "1"}, {"TAMRIN_ETHER", addr}});
  EXPECT_EQ(sender.waitExit(60000), 0) << sender.output();
  EXPECT_NE(sender.output().find("sent 32\n"), std::string::npos) << sender.output();

  EXPECT_EQ(receiver.waitExit(60000), 0) << receiver.output();
  EXPECT_NE(receiver.output().find("recv len=32 data=" + frame + " rssi=-95.0 snr=6.50\n"), std::string::npos)
      << receiver.output() << "\nether:\n"
      << ether.output();
}

}  // namespace

// The real node program: its console port on standard streams and on a TCP listener, with the
// simulator host's hook loaded from a shared object, and its refusal of bad listen addresses.
#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "support/Subprocess.h"

using namespace linktest;
using testsupport::Subprocess;

namespace {

// Runs the node program as a separate process and judges it from outside, by its output, its exit
// status and what TCP clients receive. The fixture supplies arguments and an environment tied to a
// temporary directory, and withConsoleHook adds the library that answers console frames.
// OMBRIX_SERIAL_LISTEN moves the console from the standard streams to a listener. Tests that talk
// to the node first wait for the "radio: " text, because the console banner has been written by
// then.
const std::string NODE = std::string(OMBRIX_BIN_DIR) + "/ombrix-companion";
constexpr const char* BANNER = "serial: framed rpc v1\r\n";
constexpr const char* BOARD_BANNER_END = "radio: ";

// The test framework builds a new fixture for each test, so tests share no directory; two nodes
// within one test do, unless one is given another --fsdir.
class NodeProgram : public ::testing::Test {
 protected:
  std::vector<std::string> argv() { return {NODE, "--fsdir", dir.path() + "/root"}; }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // Set last, so it replaces a HOME passed in extra and the node's home is the test's own
    // directory.
    extra["HOME"] = dir.path();
    return extra;
  }
  TempDir dir;
};

TEST_F(NodeProgram, AnswersConsoleCommandsOnStandardStreams) {
  Subprocess node(argv(), withConsoleHook(env()), true);
  ASSERT_TRUE(node.waitFor(BOARD_BANNER_END)) << node.output();
  // rfind with position 0 matches only at the very start, so nothing may be written before the
  // banner.
  EXPECT_EQ(node.output().rfind(BANNER, 0), 0u) << node.output();

  // The hook compares the whole line with "ping", so "pong" shows that the line end was removed
  // before the call.
  node.writeStdin(console(7, "ping\n"));
  EXPECT_TRUE(node.waitFor(console(7, "pong"))) << node.output();
  node.writeStdin(console(8, ""));
  EXPECT_TRUE(node.waitFor(console(8, "got 0:"))) << node.output();
  // The refusal carries the frame's own identifier. The node must also get past all 5000 payload
  // bytes, or the next command would not be recognised.
  node.writeStdin(console(9, std::string(5000, 'z')));
  EXPECT_TRUE(node.waitFor(console(9, "rpc: command over 4096 bytes"))) << node.output();
  node.writeStdin(console(10, "flood"));
  // The hook fills all 1024 bytes and writes no terminator, so 1023 characters are expected,
  // leaving one byte for the end of the string. The frame declares that length as 0x03 0xFF.
  EXPECT_TRUE(node.waitFor(console(10, std::string(1023, 'y'))));
}

TEST_F(NodeProgram, WithoutTheHookWritesNoConsoleBanner) {
  Subprocess node(argv(), env(), true);
  ASSERT_TRUE(node.waitFor(BOARD_BANNER_END)) << node.output();
  EXPECT_EQ(node.output().rfind("Portduino is starting", 0), 0u) << node.output();
  // The absence counts only because the board's text has already arrived, and the console banner
  // would have come before it.
  EXPECT_EQ(node.output().find("framed rpc"), std::string::npos);
}

TEST_F(NodeProgram, ListenerServesOneClientWhileTheNextWaits) {
  std::string addr = "127.0.0.1:" + std::to_string(freePort());
  Subprocess node(argv(), withConsoleHook(env({{"OMBRIX_SERIAL_LISTEN", addr}})));
  ASSERT_TRUE(node.waitFor("serial: listening on " + addr + "\n")) << node.output();
  // The console banner goes out before the board's; a client that came sooner would be sent it.
  ASSERT_TRUE(node.waitFor(BOARD_BANNER_END)) << node.output();
  uint16_t port = uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1)));

  Client first(port);
  ASSERT_TRUE(first.connected());
  first.send(console(1, "ping"));
  EXPECT_TRUE(first.receiveUntil(console(1, "pong")));
  EXPECT_EQ(first.received().find("framed rpc"), std::string::npos);  // written before anyone listened

  Client second(port);
  // The system completes the connection from the listen backlog, so being connected does not mean
  // the node is serving this client.
  ASSERT_TRUE(second.connected());
  second.send(console(2, "ping"));
  // Sent after the second client's ping: once this one is answered, the node has had time to reply
  // to the other, so its empty input is no accident of timing.
  first.send(console(3, "ping"));
  EXPECT_TRUE(first.receiveUntil(console(3, "pong")));
  EXPECT_EQ(second.received(), "");

  first.disconnect();
  EXPECT_TRUE(second.receiveUntil(console(2, "pong"))) << node.output();
  // Equality shows that the ping sent while waiting was kept, and that no banner or reply meant
  // for the first client came along.
  EXPECT_EQ(second.received(), console(2, "pong"));
}

TEST_F(NodeProgram, ListensOnASystemPortForPortZeroAndNamesThePortItBound) {
  Subprocess node(argv(), env({{"OMBRIX_SERIAL_LISTEN", "127.0.0.1:0"}}));
  ASSERT_TRUE(node.waitFor("serial: listening on 127.0.0.1:")) << node.output();
  // Waiting for later output makes sure the whole port number has arrived before it is parsed.
  ASSERT_TRUE(node.waitFor(BOARD_BANNER_END));
  const std::string& out = node.output();
  size_t at = out.find("serial: listening on 127.0.0.1:") + strlen("serial: listening on 127.0.0.1:");
  int port = atoi(out.c_str() + at);
  ASSERT_GT(port, 0) << out;
  // Braces are needed: with parentheses this line would declare a function taking a parameter
  // named port.
  Client client{uint16_t(port)};
  EXPECT_TRUE(client.connected());
  // -1 means the process was still running after 300 ms.
  EXPECT_EQ(node.waitExit(300), -1) << "the node should keep running";
}

TEST_F(NodeProgram, EndsWithStatusOneOnABadListenAddress) {
  // Covers missing parts, names, IPv6, incomplete addresses and ports outside 0 to 65535. The last
  // three would pass a lenient number parser, which skips a space, takes a plus sign or stops at
  // the "x".
  const char* const malformed[] = {"localhost:4000",  "4000",          ":4000",           "::1",
                                   "[::1]:4000",      "10.0.0:4000",   "127.0.0.1:65536", "127.0.0.1:-1",
                                   "127.0.0.1:99999", "127.0.0.1:any", "127.0.0.1:",      "127.0.0.1:80x",
                                   "127.0.0.1: 80",   "127.0.0.1:+80"};
  for (const char* value : malformed) {
    SCOPED_TRACE(value);
    Subprocess node(argv(), env({{"OMBRIX_SERIAL_LISTEN", value}}));
    EXPECT_EQ(node.waitExit(), 1);
    EXPECT_NE(
        node.output().find(std::string("serial: OMBRIX_SERIAL_LISTEN=") + value + " is not addr:port\n"),
        std::string::npos)
        << node.output();
  }

  // Uses a root of its own, because it keeps running while the second node starts.
  Subprocess holder_of_port({NODE, "--fsdir", dir.path() + "/other"},
                            env({{"OMBRIX_SERIAL_LISTEN", "127.0.0.1:" + std::to_string(freePort())}}));
  ASSERT_TRUE(holder_of_port.waitFor("serial: listening on ")) << holder_of_port.output();
  std::string out = holder_of_port.output();
  size_t at = out.find("serial: listening on ") + strlen("serial: listening on ");
  // Cuts out the address and port up to the line end, so the second node asks for exactly what the
  // first one holds.
  std::string taken = out.substr(at, out.find('\n', at) - at);
  Subprocess node(argv(), env({{"OMBRIX_SERIAL_LISTEN", taken}}));
  EXPECT_EQ(node.waitExit(), 1);
  EXPECT_NE(node.output().find("serial: cannot listen on " + taken + ": Address already in use\n"),
            std::string::npos)
      << node.output();
}

}  // namespace

// The console filter in this process, with a hook the test provides and pipes as the streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "SimConsole.h"
#include "helpers/ArduinoSerialInterface.h"

using namespace linktest;

namespace {

// The hook receives no context argument, so it shares its record and its canned reply with the
// tests through these globals; SetUp() resets both.
std::vector<std::string> g_lines;
std::string g_reply;

// Copies at most REPLY_MAX bytes and adds the terminating zero only if there is room, so a reply
// that fills the buffer arrives without one and the port has to bound it itself.
bool recordingHook(const char* line, char* reply) {
  g_lines.push_back(line);
  memcpy(reply, g_reply.data(), std::min(g_reply.size(), SimConsole::REPLY_MAX));
  if (g_reply.size() < SimConsole::REPLY_MAX) reply[g_reply.size()] = 0;
  return true;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_reply = "ok";
  }
  /// A console port over fresh pipes; never destroyed, as its reader thread outlives the test.
  SimConsole& open(SimConsoleHook hook) {
    unsetenv("OMBRIX_SERIAL_LISTEN");
    auto* port = keep(new SimConsole(in.handOverRead(), out.w, hook));
    port->begin(115200);
    return *port;
  }
  /// Sends bytes to the port, then runs its filter until cond holds.
  void send(SimConsole& port, const std::string& data, const std::function<bool()>& cond) {
    ASSERT_TRUE(writeAll(in.w, data));
    ASSERT_TRUE(waitUntil([&] {
      // Called for its effect, not its result: it runs the filter, so a condition on g_lines can
      // come true although the test reads nothing.
      port.available();
      return cond();
    }));
  }
  std::string readPassed(SimConsole& port) {
    std::string s;
    for (int c = port.read(); c >= 0; c = port.read()) s.push_back(char(c));
    return s;
  }

  Pipe in, out;
};

TEST_F(Console, WithoutAHookNothingIsFilteredAndNoBannerIsWritten) {
  SimConsole& port = open(nullptr);
  std::string frame = console(7, "ping");
  ASSERT_TRUE(writeAll(in.w, frame));
  // All 11 bytes, 7 of header and 4 of payload, must come through as plain data.
  ASSERT_TRUE(waitUntil([&] { return port.available() == int(frame.size()); }));
  EXPECT_EQ(readPassed(port), frame);
  EXPECT_EQ(readNow(out.r), "");
}

TEST_F(Console, HandsTheHookTheLineWithoutItsLineEnds) {
  SimConsole& port = open(recordingHook);
  std::string got;
  ASSERT_TRUE(readUntil(out.r, got, "serial: framed rpc v1\r\n"));
  send(port, console(3, "status\r\n\n"), [] { return !g_lines.empty(); });
  EXPECT_EQ(g_lines, std::vector<std::string>{"status"});
  EXPECT_TRUE(readUntil(out.r, got, console(3, "ok")));
}

TEST_F(Console, AMarkerThatBreaksOffIsDataAndItsBreakingByteMayStartTheNext) {
  SimConsole& port = open(recordingHook);
  struct Case {
    const char* name;
    std::string input;
    std::string passed;
    std::vector<std::string> lines;
  };
  // A second 0xF5 breaks the marker begun by the first, yet opens one of its own: in the first
  // case one 0xF5 passes as data and "one" still reaches the hook. In the last case 0x00 stands
  // where 0x01 belongs, so all five bytes pass.
  const std::string F5 = bytes({0xF5});
  const Case cases[] = {
      {"marker byte twice", F5 + console(1, "one"), F5, {"one"}},
      {"broken before its last byte",
       bytes({0xF5, 0x54, 0x52}) + console(2, "two"),
       bytes({0xF5, 0x54, 0x52}),
       {"two"}},
      {"broken by an ordinary byte",
       bytes({0xF5, 0x54, 0x52, 0x00, '<'}),
       bytes({0xF5, 0x54, 0x52, 0x00, '<'}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    send(port, c.input,
         [&] { return g_lines.size() == c.lines.size() && port.available() == int(c.passed.size()); });
    EXPECT_EQ(readPassed(port), c.passed);
    EXPECT_EQ(g_lines, c.lines);
  }
}

TEST_F(Console, TakesCommandsUpToTheLimitAndCutsLongReplies) {
  SimConsole& port = open(recordingHook);
  std::string got;
  std::string longest(SimConsole::COMMAND_MAX, 'c');
  g_reply = std::string(2000, 'r');
  send(port, console(1, longest), [] { return !g_lines.empty(); });
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], longest);
  // The 2000-byte reply is cut to 1023, and the frame header declares the cut length (bytes 3 and
  // 255), so the stream stays in step.
  EXPECT_TRUE(readUntil(out.r, got, console(1, std::string(1023, 'r'))));

  got.clear();
  // One byte over the limit: the hook isn't called, but the whole declared payload is still
  // swallowed, leaving just the 5 bytes of "after" for readers.
  send(port, console(2, std::string(4097, 'c')) + "after", [&] { return port.available() == 5; });
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_TRUE(readUntil(out.r, got, console(2, "rpc: command over 4096 bytes")));
  EXPECT_EQ(readPassed(port), "after");
}

TEST_F(Console, IdleWaitEndsInTimeToAbandonAStalledFrame) {
  SimConsole& port = open(recordingHook);
  EXPECT_EQ(port.idleBound(5000), 5000u);
  // Declares 10 bytes and delivers 3, so the filter is left waiting for 7 and shortens the idle
  // bound.
  send(port, console(4, "", 10) + "par", [&] { return port.idleBound(5000) < 5000; });
  uint32_t bound = port.idleBound(5000);
  EXPECT_GT(bound, 0u);
  EXPECT_LE(bound, SimConsole::STALL_MS + 1);
  // A full bound again means that the filter has given up the frame. Only then is "tail" sent, as
  // it would otherwise count towards the 7 missing bytes.
  ASSERT_TRUE(waitUntil([&] { return port.idleBound(5000) == 5000; }, 10000));
  send(port, "tail", [&] { return port.available() == 4; });  // the abandoned frame took nothing more
  EXPECT_EQ(readPassed(port), "tail");
  EXPECT_TRUE(g_lines.empty());
}

TEST_F(Console, ANewClientStartsWithAnEmptyFilter) {
  setenv("OMBRIX_SERIAL_LISTEN", "127.0.0.1:0", 1);
  auto* port = keep(new SimConsole(-1, -1, recordingHook));
  port->begin(115200);
  unsetenv("OMBRIX_SERIAL_LISTEN");
  ArduinoSerialInterface transport;
  transport.begin(*port);
  transport.enable();
  uint8_t dest[COMPANION_FRAME_MAX];
  {
    Client leaving(port->listenPort());
    ASSERT_TRUE(leaving.send("passed" + console(9, "half", 8)));
    // Only "passed" is visible; "half" is held back as 4 of 8 declared bytes. The client thus
    // leaves both unread data and an unfinished console frame behind.
    ASSERT_TRUE(waitUntil([&] { return port->available() == 6; }));
  }
  Client next(port->listenPort());
  ASSERT_TRUE(next.send(toNode("fresh")));
  // A filter that kept its state would take '<', 5, 0 and 'f' as the 4 missing bytes, spoiling
  // this frame and calling the hook, which the check on g_lines would show.
  ASSERT_TRUE(waitUntil([&] { return transport.checkRecvFrame(dest) == 5; }));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 5), "fresh");
  EXPECT_TRUE(g_lines.empty());
}

}  // namespace

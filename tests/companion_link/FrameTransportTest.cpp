// Companion frames on a byte stream, and the fan-in of transports.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/MultiSerialInterface.h"

using linktest::bytes;
using linktest::toNode;

namespace {

/// A stream fed by the test, recording every write call.
class FakeStream : public Stream {
 public:
  void feed(const std::string& data) { _in.insert(_in.end(), data.begin(), data.end()); }
  int available() override { return int(_in.size()); }
  // The cast matters: a plain char of 0xFF may be -1, which would read as an empty stream instead
  // of the byte 255.
  int peek() override { return _in.empty() ? -1 : uint8_t(_in.front()); }
  int read() override {
    if (_in.empty()) return -1;
    int c = uint8_t(_in.front());
    _in.pop_front();
    return c;
  }
  size_t write(uint8_t c) override { return write(&c, 1); }
  size_t write(const uint8_t* buf, size_t len) override {
    // One entry for each call, not one long string, so a test can tell the header from the payload
    // and see that nothing was written.
    writes.emplace_back(reinterpret_cast<const char*>(buf), len);
    return len;
  }
  // A changed number tells the transport that another peer is now at the far end.
  uint32_t session() override { return current_session; }

  std::vector<std::string> writes;
  uint32_t current_session = 0;

 private:
  std::deque<char> _in;
};

class FrameTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    transport.begin(stream);
    transport.enable();
  }
  /// One checkRecvFrame call: the frame it delivered, or "" when none.
  std::string receive() {
    uint8_t dest[COMPANION_FRAME_MAX];
    size_t n = transport.checkRecvFrame(dest);
    // Built from the length, as frames may hold zero bytes.
    return std::string(reinterpret_cast<char*>(dest), n);
  }
  /// Calls checkRecvFrame until it delivers nothing more.
  std::vector<std::string> receiveAll() {
    std::vector<std::string> frames;
    // An empty result ends the loop. The case with an empty frame before "z" therefore passes only
    // if a single call skips the empty frame and goes on to the next.
    for (std::string f = receive(); !f.empty(); f = receive()) frames.push_back(f);
    return frames;
  }

  FakeStream stream;
  ArduinoSerialInterface transport;
};

struct ReceiveCase {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
};

TEST_F(FrameTransport, ReceivesWhatTheByteStreamCarries) {
  std::string big(300, 'x');
  // Bytes count up from 0 and wrap after 255, so a cut at the wrong place or a lost byte shows. Of
  // the 300, the first 176 are delivered and the other 124 must be swallowed for "next" to be
  // found.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i);
  // In the last case the bytes are '<' 2 0 '<' 1 0 'k'. The first three announce two bytes, so '<'
  // 1 becomes the payload, and the remaining 0 and 'k' are skipped as text outside a frame.
  const std::vector<ReceiveCase> cases = {
      {"two-byte frame", bytes({'<', 0x02, 0x00, 0x16, 0x03}), {bytes({0x16, 0x03})}},
      {"two frames in one read", toNode("ab") + toNode("cde"), {"ab", "cde"}},
      {"empty frame is dropped", toNode("") + toNode("z"), {"z"}},
      {"over-long frame is cut", toNode(big) + toNode("next"), {big.substr(0, 176), "next"}},
      {"text outside frames is skipped", "log line\n" + toNode("q") + "more", {"q"}},
      {"a '<' inside a frame is payload", toNode("<\x01"), {"<\x01"}},
      {"a stray '<' takes the next two bytes as a length",
       bytes({'<', 0x02, 0x00}) + toNode("k"),
       {bytes({'<', 1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run through the same transport, so each also relies on the one before having left
    // no half-read frame.
    stream.feed(c.input);
    EXPECT_EQ(receiveAll(), c.frames);
    EXPECT_EQ(stream.available(), 0);
  }
}

TEST_F(FrameTransport, DeliversASplitFrameOnItsLastByteAndLeavesTheNextUnread) {
  std::string frame = toNode("hello");
  // Stops one short of the end: "hello" makes an 8-byte frame, and the first 7 bytes must deliver
  // nothing.
  for (size_t i = 0; i + 1 < frame.size(); i++) {
    stream.feed(frame.substr(i, 1));
    EXPECT_EQ(receive(), "") << "after byte " << i;
  }
  stream.feed(frame.substr(frame.size() - 1) + toNode("second"));
  EXPECT_EQ(receive(), "hello");
  // The 9 bytes of the second frame stay in the stream; a call must not read past the frame it
  // returns.
  EXPECT_EQ(stream.available(), int(toNode("second").size()));
  EXPECT_EQ(receive(), "second");
}

TEST_F(FrameTransport, ForgetsAHalfFrameOnEnableAndOnANewPeer) {
  stream.feed(bytes({'<', 0x05, 0x00}) + "ab");
  EXPECT_EQ(receive(), "");
  // Were the half frame kept, the next three bytes would complete it as "ab" followed by the new
  // header, and "fresh" would be lost.
  transport.enable();
  stream.feed(toNode("fresh"));
  EXPECT_EQ(receive(), "fresh");

  stream.feed(bytes({'<', 0x05, 0x00}) + "ab");
  EXPECT_EQ(receive(), "");
  stream.current_session++;  // the peer left mid-frame and another one took over
  stream.feed(toNode("hi"));
  EXPECT_EQ(receive(), "hi");
}

TEST_F(FrameTransport, WritesHeaderAndPayloadAndRefusesOverLongFrames) {
  std::string max(176, 'm');
  // The result counts the payload alone, not the three header bytes. The length goes out low byte
  // first, and 176 is 0xB0.
  EXPECT_EQ(transport.writeFrame(reinterpret_cast<const uint8_t*>(max.data()), max.size()), 176u);
  ASSERT_EQ(stream.writes.size(), 2u);
  EXPECT_EQ(stream.writes[0], bytes({'>', 0xB0, 0x00}));
  EXPECT_EQ(stream.writes[1], max);

  stream.writes.clear();
  std::string over(177, 'o');
  EXPECT_EQ(transport.writeFrame(reinterpret_cast<const uint8_t*>(over.data()), over.size()), 0u);
  // The refusal has to come before the header is written, or the peer would wait for a payload
  // that does not follow.
  EXPECT_TRUE(stream.writes.empty());

  // A null payload is allowed with length 0 and still produces a header.
  transport.writeFrame(nullptr, 0);
  EXPECT_EQ(stream.writes.front(), bytes({'>', 0x00, 0x00}));
}

/// A transport whose answers the test sets, counting what it is asked.
class StubTransport : public BaseSerialInterface {
 public:
  void enable() override { enabled = true; }
  void disable() override { enabled = false; }
  bool isEnabled() const override { return enabled; }
  bool isConnected() const override { return connected; }
  void loop() override { loops++; }
  bool isWriteBusy() const override { return busy; }
  size_t writeFrame(const uint8_t[], size_t len) override {
    // Counted before the refusal, so the count shows attempts and not successes.
    frames_written++;
    return refuse ? 0 : len;
  }
  size_t checkRecvFrame(uint8_t dest[]) override {
    if (pending.empty()) return 0;
    memcpy(dest, pending.data(), pending.size());
    size_t n = pending.size();
    // A frame is handed out once; an empty string means that nothing is waiting.
    pending.clear();
    return n;
  }

  bool enabled = false, connected = false, busy = false, refuse = false;
  int loops = 0, frames_written = 0;
  std::string pending;
};

TEST(FanIn, RegistersIntoFourSlots) {
  MultiSerialInterface fan_in;
  StubTransport t;
  // The null is refused without using up a slot, as four more still fit below. The same transport
  // may be registered repeatedly.
  EXPECT_FALSE(fan_in.addInterface(InterfaceType::USB, nullptr));
  for (int i = 0; i < 4; i++) EXPECT_TRUE(fan_in.addInterface(InterfaceType::USB, &t)) << i;
  EXPECT_FALSE(fan_in.addInterface(InterfaceType::WiFi, &t));
}

TEST(FanIn, DisabledRefusesEverythingAndEnablingReachesEveryTransport) {
  MultiSerialInterface fan_in;
  StubTransport a, b;
  fan_in.addInterface(InterfaceType::USB, &a);
  fan_in.addInterface(InterfaceType::Bluetooth, &b);
  // The transport is connected, busy and holding a frame, so the negative answers below come from
  // the fan-in's own switch.
  a.connected = a.busy = true;
  a.pending = "x";
  const uint8_t frame[] = {1, 2};
  EXPECT_FALSE(fan_in.isConnected());
  EXPECT_FALSE(fan_in.isWriteBusy());
  EXPECT_EQ(fan_in.writeFrame(frame, 2), 0u);
  uint8_t dest[COMPANION_FRAME_MAX];
  EXPECT_EQ(fan_in.checkRecvFrame(dest), 0u);
  fan_in.loop();
  // loop() is passed on even while the fan-in is disabled.
  EXPECT_EQ(a.loops + b.loops, 2);

  fan_in.enable();
  EXPECT_TRUE(a.enabled && b.enabled && fan_in.isEnabled());
  fan_in.disable();
  EXPECT_FALSE(a.enabled || b.enabled || fan_in.isEnabled());
}

TEST(FanIn, EmptyButEnabledTakesFramesAndDeliversNone) {
  MultiSerialInterface fan_in;
  fan_in.enable();
  const uint8_t frame[] = {7};
  // With no transport there is nobody to refuse, so the frame counts as taken.
  EXPECT_EQ(fan_in.writeFrame(frame, 1), 1u);
  EXPECT_EQ(fan_in.writeFrame(frame, 0), 0u);
  uint8_t dest[COMPANION_FRAME_MAX];
  EXPECT_EQ(fan_in.checkRecvFrame(dest), 0u);
}

TEST(FanIn, WritesToEveryEnabledTransportAndReportsAnyRefusal) {
  MultiSerialInterface fan_in;
  StubTransport a, b, off;
  fan_in.addInterface(InterfaceType::USB, &a);
  fan_in.addInterface(InterfaceType::WiFi, &b);
  fan_in.addInterface(InterfaceType::Ethernet, &off);
  fan_in.enable();
  // Must follow the fan-in's enable(), which would switch this transport on again.
  off.disable();
  const uint8_t frame[] = {1, 2, 3};
  EXPECT_EQ(fan_in.writeFrame(frame, 3), 3u);
  a.refuse = true;
  // One refusal turns the whole result to 0, although b took the frame. A caller that sends again
  // on 0 would give b the frame twice.
  EXPECT_EQ(fan_in.writeFrame(frame, 3), 0u);
  EXPECT_EQ(a.frames_written, 2);
  EXPECT_EQ(b.frames_written, 2);  // still sent where it was taken
  EXPECT_EQ(off.frames_written, 0);
}

TEST(FanIn, ReadsOneFrameACallWithTheLowerSlotFirst) {
  MultiSerialInterface fan_in;
  StubTransport a, b, off;
  fan_in.addInterface(InterfaceType::USB, &off);
  fan_in.addInterface(InterfaceType::USB, &a);
  fan_in.addInterface(InterfaceType::WiFi, &b);
  fan_in.enable();
  off.disable();
  // This transport has the lowest slot and a frame ready, so it would be read first if being
  // disabled did not count.
  off.pending = "never";
  a.pending = "first";
  b.pending = "second";
  uint8_t dest[COMPANION_FRAME_MAX];
  ASSERT_EQ(fan_in.checkRecvFrame(dest), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 5), "first");
  ASSERT_EQ(fan_in.checkRecvFrame(dest), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 6), "second");
  EXPECT_EQ(fan_in.checkRecvFrame(dest), 0u);
}

TEST(FanIn, ConnectedAsksEveryTransportButBusyOnlyEnabledOnes) {
  MultiSerialInterface fan_in;
  StubTransport off;
  fan_in.addInterface(InterfaceType::USB, &off);
  fan_in.enable();
  off.disable();
  // Set directly on the stub after disable(), so the two questions differ only in whether the
  // fan-in looks at the enabled state.
  off.connected = off.busy = true;
  EXPECT_TRUE(fan_in.isConnected());
  EXPECT_FALSE(fan_in.isWriteBusy());
  off.enable();
  EXPECT_TRUE(fan_in.isWriteBusy());
}

}  // namespace

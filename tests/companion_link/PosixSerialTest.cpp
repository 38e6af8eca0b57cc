// The serial endpoint in this process: standard-stream mode over pipes, listener mode with real
// TCP clients on loopback. Endpoints are never destroyed (their threads outlive the test).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <thread>

#include "LinkTestSupport.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/portduino/PosixSerial.h"
#include "idle.h"

using namespace linktest;

namespace {

// Takes only what has already arrived and stops at the first negative read(), so callers first
// wait on available() for the count they expect; otherwise a slow reader thread would give a short
// result.
std::string readAll(Stream& s) {
  std::string out;
  for (int c = s.read(); c >= 0; c = s.read()) out.push_back(char(c));
  return out;
}

// The read end is handed over for good, because the reader thread may still be using it after the
// test. The write end is only lent: out still owns it and closes it when the test ends.
PosixSerial& openStandardStreams(Pipe& in, const Pipe& out) {
  unsetenv("OMBRIX_SERIAL_LISTEN");
  auto* serial = keep(new PosixSerial(in.handOverRead(), out.w));
  serial->begin(115200);
  return *serial;
}

// Port 0 lets the system pick a free port, which tests then get from listenPort(). The variable
// stays set across both construction and begin(), and is cleared afterwards so that later
// endpoints don't inherit it.
PosixSerial& openListener() {
  setenv("OMBRIX_SERIAL_LISTEN", "127.0.0.1:0", 1);
  auto* serial = keep(new PosixSerial(-1, -1));
  serial->begin(115200);
  unsetenv("OMBRIX_SERIAL_LISTEN");
  return *serial;
}

TEST(PosixSerialStreams, CarriesBytesBothWaysAndOutlivesItsInput) {
  Pipe in, out;
  PosixSerial& serial = openStandardStreams(in, out);
  ASSERT_TRUE(writeAll(in.w, "hello"));
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 5; }));
  EXPECT_EQ(serial.peek(), 'h');
  EXPECT_EQ(readAll(serial), "hello");
  EXPECT_EQ(serial.read(), -1);
  EXPECT_EQ(serial.peek(), -1);

  EXPECT_EQ(serial.write(reinterpret_cast<const uint8_t*>("out"), 3), 3u);
  std::string got;
  EXPECT_TRUE(readUntil(out.r, got, "out"));

  in.closeWrite();  // end of input ends only the reader
  // got still holds the earlier "out", so the single new byte completes the text "out!" that the
  // next line looks for.
  serial.write('!');
  EXPECT_TRUE(readUntil(out.r, got, "out!"));
  EXPECT_EQ(serial.session(), 0u);
}

TEST(PosixSerialStreams, AnEmptyListenAddressMeansStandardStreams) {
  Pipe in, out;
  setenv("OMBRIX_SERIAL_LISTEN", "", 1);
  auto* serial = keep(new PosixSerial(in.handOverRead(), out.w));
  serial->begin(115200);
  unsetenv("OMBRIX_SERIAL_LISTEN");
  // No listener means port 0; the round trip below then shows that the bytes really travel over
  // the pipes.
  EXPECT_EQ(serial->listenPort(), 0);
  ASSERT_TRUE(writeAll(in.w, "in"));
  ASSERT_TRUE(waitUntil([&] { return serial->available() == 2; }));
  EXPECT_EQ(readAll(*serial), "in");
  serial->write(reinterpret_cast<const uint8_t*>("out"), 3);
  std::string got;
  EXPECT_TRUE(readUntil(out.r, got, "out"));
}

TEST(PosixSerialStreams, WakesTheIdleWaitWhenBytesArrive) {
  Pipe in, out;
  PosixSerial& serial = openStandardStreams(in, out);
  tobu_idle(1);  // takes any wake left by earlier work
  std::thread writer([&] {
    platform::sleepMicros(100 * 1000);
    writeAll(in.w, "x");
  });
  // The writer sends after about 100 ms while the idle wait may last 20000 ms, so finishing under
  // 10000 ms can only mean that the arriving byte ended the wait.
  uint64_t start = platform::monotonicMillis();
  tobu_idle(20000);
  uint64_t waited = platform::monotonicMillis() - start;
  writer.join();
  EXPECT_LT(waited, 10000u);
  EXPECT_TRUE(waitUntil([&] { return serial.available() == 1; }));
}

TEST(PosixSerialStreams, LoopDoesNotIdleWhileAFrameWaitsUnread) {
  Pipe in, out;
  PosixSerial& serial = openStandardStreams(in, out);
  ArduinoSerialInterface transport;
  transport.begin(serial);
  transport.enable();
  std::string two = toNode("one") + toNode("two");
  ASSERT_TRUE(writeAll(in.w, two));
  // Each frame is 3 header bytes plus 3 of payload, 12 in all. Both must be in before the first
  // checkRecvFrame(), so that 6 bytes are certain to remain after it.
  ASSERT_TRUE(waitUntil([&] { return serial.available() == int(two.size()); }));
  uint8_t dest[COMPANION_FRAME_MAX];
  EXPECT_EQ(transport.checkRecvFrame(dest), 3u);
  // Asking for the bound changes its answer. The first call returns 0 because a frame was just
  // taken and bytes remain; the second returns the full 5000 because nothing was read in between.
  EXPECT_EQ(serial.idleBound(5000), 0u);
  EXPECT_EQ(serial.idleBound(5000), 5000u) << "a reader that took nothing since must not keep the loop busy";
  EXPECT_EQ(transport.checkRecvFrame(dest), 3u);
  EXPECT_EQ(serial.idleBound(5000), 5000u);
}

TEST(PosixSerialStreams, HoldsBackInputBeyondItsBufferWithoutLosingAByte) {
  Pipe in, out;
  PosixSerial& serial = openStandardStreams(in, out);
  std::string data(3 * PosixSerial::RX_CAPACITY + 123, '\0');
  // The i / 256 term shifts the pattern in each block of 256: byte 0 is 0, but byte 256 is 1793,
  // stored as 1. Without it the data would repeat every 256 bytes and a lost block could go
  // unnoticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 256);
  // Writes from a thread of its own, since the write can block once the endpoint's buffer and the
  // pipe are full, and this thread is the one that must drain them.
  std::thread writer([&] { writeAll(in.w, data); });
  // Nothing is read until the buffer is nearly full, which forces the endpoint to hold input back
  // instead of keeping pace with the writer.
  ASSERT_TRUE(waitUntil([&] { return size_t(serial.available()) >= PosixSerial::RX_CAPACITY - 256; }));
  std::string got;
  uint8_t buf[1000];
  waitUntil(
      [&] {
        EXPECT_LE(size_t(serial.available()), PosixSerial::RX_CAPACITY);
        size_t n = serial.readBytes(buf, sizeof(buf));
        got.append(reinterpret_cast<char*>(buf), n);
        return got.size() >= data.size();
      },
      30000);
  writer.join();
  // Compared with == inside EXPECT_TRUE so that a failure reports the two sizes and not the whole
  // binary contents.
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(PosixSerialListener, HoldsBackAClientsInputBeyondItsBufferWithoutLosingAByte) {
  PosixSerial& serial = openListener();
  Client client(serial.listenPort());
  ASSERT_TRUE(client.connected());
  std::string data(3 * PosixSerial::RX_CAPACITY + 123, '\0');
  // Same idea as in the pipe test: byte 256 is 2817, stored as 1, where byte 0 is 0, so
  // neighbouring blocks differ.
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 11 + i / 256);
  std::thread writer([&] { client.send(data); });
  ASSERT_TRUE(waitUntil([&] { return size_t(serial.available()) >= PosixSerial::RX_CAPACITY - 256; }));
  std::string got;
  uint8_t buf[1000];
  waitUntil(
      [&] {
        size_t n = serial.readBytes(buf, sizeof(buf));
        got.append(reinterpret_cast<char*>(buf), n);
        return got.size() >= data.size();
      },
      30000);
  writer.join();
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST(PosixSerialListener, DropsWritesWithoutAClientAndServesOneClientAtATime) {
  PosixSerial& serial = openListener();
  ASSERT_NE(serial.listenPort(), 0);
  // A write without a client still reports its full length, so callers don't see the loss; the
  // check on first.received() below shows that the bytes weren't kept for later.
  EXPECT_EQ(serial.write(reinterpret_cast<const uint8_t*>("nobody"), 6), 6u);

  Client first(serial.listenPort());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(first.send("one"));
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 3; }));
  EXPECT_EQ(readAll(serial), "one");
  uint32_t first_session = serial.session();
  serial.write(reinterpret_cast<const uint8_t*>("to-first"), 8);
  EXPECT_TRUE(first.receiveUntil("to-first"));
  EXPECT_EQ(first.received(), "to-first");  // nothing sent before it connected

  Client second(serial.listenPort());  // waits in the backlog
  // The kernel completes the connection and accepts data before the endpoint takes the client, so
  // connected() and send() succeed without proving that it is being served.
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.send("two"));
  ASSERT_TRUE(first.send("stale"));
  // Exactly 5 is "stale" alone; had the second client been read as well, "two" would make it 8.
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 5; }));
  serial.write(reinterpret_cast<const uint8_t*>("still-first"), 11);
  EXPECT_TRUE(first.receiveUntil("still-first"));
  EXPECT_EQ(second.received(), "");

  first.disconnect();  // leaves "stale" unread behind it
  // The count falls from 5 to 3 only if the unread "stale" is discarded when the client changes,
  // before "two" is taken in.
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 3; }));
  EXPECT_EQ(readAll(serial), "two");
  EXPECT_NE(serial.session(), first_session);
  serial.write(reinterpret_cast<const uint8_t*>("to-second"), 9);
  EXPECT_TRUE(second.receiveUntil("to-second"));

  second.disconnect();
  Client third(serial.listenPort());
  ASSERT_TRUE(third.send("3"));
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 1; }));
  EXPECT_EQ(readAll(serial), "3");
}

TEST(PosixSerialListener, NextClientsFrameIsNotSwallowedByAHalfFrameLeftBehind) {
  PosixSerial& serial = openListener();
  ArduinoSerialInterface transport;
  transport.begin(serial);
  transport.enable();
  uint8_t dest[COMPANION_FRAME_MAX];
  {
    Client leaving(serial.listenPort());
    // The header announces 5 payload bytes but only "ab" follows, leaving the transport 3 bytes
    // short in the middle of a frame.
    ASSERT_TRUE(leaving.send(bytes({'<', 0x05, 0x00}) + "ab"));
    ASSERT_TRUE(waitUntil([&] { return serial.available() == 5; }));
    EXPECT_EQ(transport.checkRecvFrame(dest), 0u);
  }
  Client next(serial.listenPort());
  ASSERT_TRUE(next.send(toNode("hi")));
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 5; }));
  // If the old half frame survived, the new header '<', 2, 0 would fill its 3 missing bytes and
  // come out as a 5-byte frame. A length of 2 shows that parsing started afresh.
  ASSERT_EQ(transport.checkRecvFrame(dest), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 2), "hi");
}

TEST(PosixSerialListener, DropsAClientThatStopsReadingAndServesTheNext) {
  PosixSerial& serial = openListener();
  Client stuck(serial.listenPort());
  int small = 4096;
  setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(stuck.send("hi"));
  // Seeing its bytes proves that this client is the one being served, so the writes below go to it
  // and aren't dropped for want of a client.
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 2; }));
  readAll(serial);

  std::string block(64 * 1024, 'b');
  uint64_t start = platform::monotonicMillis();
  // 1024 blocks of 64 KiB make 64 MiB, far more than the client's shrunken receive buffer takes.
  // The time limit covers the whole loop, not one write.
  for (int i = 0; i < 1024; i++) serial.write(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  EXPECT_LT(platform::monotonicMillis() - start, 60000u) << "writes stalled on a client that never reads";

  // stuck is still open here, so this client gets its turn only if the endpoint itself gave up on
  // the other one.
  Client next(serial.listenPort());
  ASSERT_TRUE(next.send("n"));
  ASSERT_TRUE(waitUntil([&] { return serial.available() == 1; }, 20000));
  EXPECT_EQ(readAll(serial), "n");
}

}  // namespace

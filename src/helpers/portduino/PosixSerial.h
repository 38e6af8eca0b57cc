#pragma once
// The companion byte stream of a Linux process: its own standard streams, or one TCP client at a
// time of a listener on OMBRIX_SERIAL_LISTEN. A background thread fills the receive buffer and
// wakes the main loop; the main thread reads and writes.
#include <HardwareSerial.h>
#include <NodeContext.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "helpers/portduino/ByteRing.h"

class PosixSerial : public HardwareSerial {
 public:
  /// Received bytes held for the main thread; beyond this the background thread waits for it.
  static constexpr size_t RX_CAPACITY = 64 * 1024;
  /// Largest single read from the descriptor or client.
  static constexpr size_t READ_CHUNK = 256;
  /// A client that takes no bytes for this long is dropped, so that it cannot stall the node.
  static constexpr int CLIENT_SEND_TIMEOUT_MS = 5000;

  /// in -1: no reader is started, and only received() brings bytes (tests feed the stream that way).
  /// The endpoint belongs to the node context current when it is made.
  PosixSerial(int in, int out, platform::NodeContext& node = platform::current())
      : _node(node), _in(in), _out(out) {}

  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  /// Opens the endpoint (the rate and line settings are ignored); only the first call does anything.
  /// A bad listen address or a listener that cannot be opened ends the process with status 1.
  virtual void begin(unsigned long baud, uint32_t config);
  void end() override {}

  int available() override;
  int peek() override;
  int read() override;
  /// Takes up to len buffered bytes under one lock; returns how many.
  size_t readBytes(uint8_t* buf, size_t len) override;
  using Stream::readBytes;
  uint32_t session() override { return _read_session; }

  using Print::write;
  size_t write(uint8_t c) override { return write(&c, 1); }
  /// Sends the bytes to the current peer (dropped when no client is connected); always returns len.
  size_t write(const uint8_t* buf, size_t len) override;
  void flush() override {}

  /// How long the main loop may idle: 0 while bytes wait unread and its readers are working
  /// through them (they took bytes since the last call), else max_ms. A reader that has stopped
  /// (a disabled transport) thus cannot make the loop spin.
  virtual uint32_t idleBound(uint32_t max_ms);
  /// The port the listener is bound to (the system's choice when asked for port 0); 0 without one.
  uint16_t listenPort() const { return _port; }

 protected:
  bool started() const { return _started; }
  /// Counts bytes handed to readers, for idleBound.
  void noteTaken(size_t n) { _taken += n; }
  /// Hands bytes from the background thread to the main thread and wakes the main loop.
  void received(const uint8_t* buf, size_t len);

 private:
  void openListener();
  void openStandardStreams();
  /// Reader thread of standard-stream mode: runs until end of input.
  void readDescriptor();
  /// Listener thread: serves one client after another.
  void serveListener();
  /// Accepts the next client; -1 when accepting has failed for good.
  int acceptClient();
  void attachClient(int fd);
  void detachClient(int fd);
  /// Waits until the receive buffer has room for a read; false when the client left meanwhile.
  bool waitForRoom(int client);
  /// Moves bytes from fd into the receive buffer until end of stream or an error (or, for a client,
  /// until it leaves while the buffer is full).
  void receiveFrom(int fd, bool is_socket);
  void writeDescriptor(int fd, const uint8_t* buf, size_t len);
  void sendToClient(int fd, const uint8_t* buf, size_t len);
  /// Lets a waiting background thread go on once the main thread has made room (under _rx_mu).
  void noteDrained(size_t space_before);

  platform::NodeContext& _node;
  int _in;
  int _out;
  std::string _listen;
  int _listener = -1;
  int _client = -1;
  bool _started = false;
  uint16_t _port = 0;
  std::mutex _rx_mu;
  std::mutex _tx_mu;
  std::condition_variable _rx_space;
  /// Readable once the main thread has made room; lets the listener wait for room and for its
  /// client leaving at the same time.
  int _room_event = -1;
  ByteRing<RX_CAPACITY> _rx;
  /// Counts clients; bumped by the listener thread together with emptying _rx.
  uint32_t _rx_session = 0;
  /// The session of the bytes the buffer held when the main thread last looked at it.
  uint32_t _read_session = 0;
  uint64_t _taken = 0;
  uint64_t _taken_at_last_bound = 0;
};

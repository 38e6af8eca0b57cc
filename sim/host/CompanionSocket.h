#pragma once
// A hosted node's companion byte stream: one TCP client at a time of a listener of its own. No
// thread: the mesh host waits on the descriptors and hands what arrived to the node, which then
// reads from memory; what the node writes is sent at once.
#include <HardwareSerial.h>
#include <poll.h>

#include <cstdint>
#include <string>

#include "helpers/portduino/ByteRing.h"

namespace meshhost {

class CompanionSocket : public HardwareSerial {
 public:
  static constexpr size_t RX_CAPACITY = 4096;

  CompanionSocket() = default;
  CompanionSocket(const CompanionSocket&) = delete;
  CompanionSocket& operator=(const CompanionSocket&) = delete;
  ~CompanionSocket() override;

  /// Listens on "host:port" (port 0: any free one); false with the reason in error.
  bool listen(const std::string& host_port, std::string& error);
  std::string address() const;
  /// Ends the client's connection (its node went) and forgets what it sent.
  void disconnect();

  /// The descriptors to wait on: the listener, and the client when there is room for its bytes.
  void addTo(pollfd* fds, int& n) const;
  /// After a wait: takes a new client and what arrived. True when the node has bytes to read.
  bool collect(const pollfd* fds, int n);
  /// Bytes the client would have sent, given to the node another way (by the host, at an instant
  /// chosen ahead); false when there is no room for them.
  bool give(const uint8_t* bytes, size_t len);

  void begin(unsigned long) override {}
  int available() override { return int(_rx.size()); }
  int peek() override { return _rx.size() ? _rx.front() : -1; }
  int read() override;
  uint32_t session() override { return _session; }
  using Print::write;
  size_t write(uint8_t c) override { return write(&c, 1); }
  /// Sends to the client (dropped without one; a client that cannot take them is dropped).
  size_t write(const uint8_t* buf, size_t len) override;

  /// As the process endpoint: 0 while bytes wait unread and the node is taking them, else max_ms.
  uint32_t idleBound(uint32_t max_ms);

 private:
  /// Takes what the client sent (as much as there is room for); true when anything came.
  bool receive();
  void dropClient();

  int _listener = -1;
  int _client = -1;
  uint32_t _session = 0;
  ByteRing<RX_CAPACITY> _rx;
  uint64_t _taken = 0, _taken_at_last_bound = 0;
};

}  // namespace meshhost

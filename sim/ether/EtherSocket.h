#pragma once
// The ether's UDP socket: datagrams in, in batches; datagrams out, queued and sent in batches; and
// the reports of stations whose port answered "unreachable".
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AirMessage.h"

namespace simradio {

class EtherSocket {
 public:
  /// Who takes what arrives.
  class Handler {
   public:
    virtual void datagram(const uint8_t* buf, size_t len, const sockaddr_storage& from, socklen_t from_len) = 0;
    /// A datagram sent to this address was refused: nobody listens there any more.
    virtual void unreachable(const sockaddr_storage& addr, socklen_t len) = 0;

   protected:
    ~Handler() = default;
  };

  EtherSocket();
  EtherSocket(const EtherSocket&) = delete;
  EtherSocket& operator=(const EtherSocket&) = delete;
  ~EtherSocket();

  /// Binds "host:port" (port 0: the system picks one).
  bool listen(const std::string& host_port, std::string& error);
  /// The bound address as "host:port".
  std::string address() const;
  /// To wait on.
  int fd() const { return _fd; }

  /// Hands every datagram waiting (up to a batch) to the handler.
  void receiveAll(Handler& handler);
  /// Reads the error queue and tells the handler of every address that proved unreachable.
  void readErrors(Handler& handler);
  /// Queues one datagram for the next batch (sent at once when the batch is full). A delivery that
  /// cannot be sent is counted in undelivered().
  void queue(const uint8_t* buf, size_t len, const sockaddr_storage& to, socklen_t to_len, bool delivery = false);
  void sendQueued();
  uint64_t undelivered() const { return _undelivered; }

 private:
  /// Datagrams waiting to be sent, each with a copy of its address.
  struct Outgoing {
    sockaddr_storage to;
    uint8_t data[AIR_DATAGRAM_MAX];
    bool delivery;
  };

  int _fd = -1;
  std::vector<Outgoing> _outgoing;
  std::vector<mmsghdr> _sendMsgs;
  std::vector<iovec> _sendIov;
  size_t _queued = 0;
  uint64_t _undelivered = 0;
};

}  // namespace simradio

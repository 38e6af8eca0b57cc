#pragma once
// A station's UDP link to the ether: joins it, keeps the membership fresh, sends this station's
// transmissions and runs a thread that receives deliveries and wakes the chip for its timers.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "AirMessage.h"
#include "Clock.h"

namespace simradio {

/// What the link's thread drives. The client tells the link when it next needs the thread
/// (wakeAt), from whichever thread changed it, so that the thread sleeps until then.
class LinkClient {
 public:
  virtual ~LinkClient() = default;
  /// Runs everything due at or before now.
  virtual void runDue(uint64_t now) = 0;
  virtual void deliver(const AirMessage& msg, uint64_t now) = 0;
  /// Another station's frame was cut short.
  virtual void cut(const AirMessage& msg, uint64_t now) = 0;
  virtual void setCaptureDb(double db) = 0;
};

/// In virtual time (when the ether owns time) the link has no thread: the node thread's waits
/// come here (waitFor), and the link answers the ether's messages on that thread, one at a time, so
/// that everything in the process happens in one order, the same on every run.
class StationLink : public platform::VirtualTimeHost {
 public:
  ~StationLink() override { close(); }

  /// Leaves any previous medium, binds to bind_addr and joins ether_addr ("host:port"; empty for an
  /// isolated medium). Returns 0 when joined.
  int open(int id, const std::string& bind_addr, const std::string& ether_addr);
  bool isOpen() const { return _fd >= 0; }
  void setClient(LinkClient* client) { _client.store(client); }
  /// The capture margin the ether announced when this station joined.
  double captureDb() const { return _captureDb.load(); }
  /// Puts a frame on the air (stamped with this station's id); nothing happens when isolated.
  void transmit(const AirFrame& frame);
  /// Tells the medium that this station's frame seq stopped on_air_ns after it began.
  void transmitCut(uint32_t seq, uint64_t on_air_ns);
  /// The client needs the thread at this monotonic time (UINT64_MAX: not at all). Safe from any
  /// thread; costs a system call only when the time changes.
  void wakeAt(uint64_t at);
  /// Gives this station's id back to the ether, so that it is free at once.
  void leave();
  /// Whether the ether owns time; then start holds what it said when this station joined.
  bool virtualTime() const { return _virtual; }
  const VirtualStart& virtualStart() const { return _start; }
  void waitFor(uint64_t deadline, pollfd* fds, int nfds) override;

 private:
  void close();
  bool resolveEther(const std::string& ether_addr, int family);
  bool handshake();
  void sendJoin();
  /// The next well-formed datagram from the joined ether; false when none is waiting.
  bool receiveFromEther(AirMessage& msg);
  void reportRefusal(const AirMessage& msg);
  void run();
  void receiveAll();
  void kick();
  /// Sets the thread's timer to the earlier of the client's time and the keep-alive; _armMu held.
  void armLocked();
  // Virtual time.
  void enterVirtualTime(const AirMessage& ack);
  /// Runs the chip's work that is due by the clock now.
  void runClientIfDue();
  /// Tells the ether that this station waits until deadline (or the chip's next work, if sooner).
  void reportWait(uint64_t deadline);
  /// Waits for the ether's next messages (at most the stall interval) and deals with them.
  void serveEther(int timeout_ms);
  void handleStep(const AirMessage& msg);
  /// Outside input woke the node while this station had reported waiting: the ether must first
  /// count it busy again, at its present instant.
  void claimInstant();

  int _fd = -1;
  int _wake = -1;
  int _timer = -1;
  int _id = 0;
  bool _isolated = true;
  /// Holds the id at the ether (set by the handshake; cleared on leaving or refusal).
  std::atomic<bool> _joined{false};
  sockaddr_storage _ether{};
  socklen_t _etherLen = 0;
  std::string _etherText;
  std::mutex _sendMu;
  std::mutex _armMu;  // the three times below and the timer's setting
  uint64_t _clientAt = UINT64_MAX;
  uint64_t _keepaliveAt = UINT64_MAX;
  uint64_t _armedAt = 0;  // what the timer is set to; 0 after it fired or was never set
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::atomic<LinkClient*> _client{nullptr};
  std::atomic<double> _captureDb{6.0};
  bool _virtual = false;
  VirtualStart _start;
  uint32_t _step = 0;  // the ether's last message dealt with
  bool _reported = false;
  uint64_t _reportedDeadline = 0;
  bool _claimed = false;
  bool _batchOpen = false;  // the last message said more of its batch follows
};

}  // namespace simradio

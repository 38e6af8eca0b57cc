#pragma once
// The control connections of an ether that owns time: TCP, one command a line, one answer a line.
// This class keeps the connections and splits what arrives into lines; the ether runs them.
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simradio {

/// A duration such as "250ms", "1.5s", "10m" or "2h" (units ns, us, ms, s, m, h; a bare number is
/// milliseconds) in nanoseconds. False when the text is not one.
bool parseDuration(const std::string& text, uint64_t& ns);
/// A whole number below a billion (a count of stations, a station id), or false.
bool parseCount(const std::string& text, size_t& count);
/// "go DURATION" or "go until INSTANT" at medium time now: true with the instant time runs to, or
/// false with the answer that refuses it. Time already moving for another run is refused too.
bool parseGo(const std::string& line, uint64_t now, bool running, uint64_t& until, std::string& refusal);

class EtherControl {
 public:
  struct Command {
    uint64_t client;  // the connection: numbers are never used twice
    std::string line;
  };

  EtherControl() = default;
  EtherControl(const EtherControl&) = delete;
  EtherControl& operator=(const EtherControl&) = delete;
  ~EtherControl();

  /// Listens on "host:port" (port 0: any free one).
  bool listen(const std::string& host_port, std::string& error);
  bool listening() const { return _listener >= 0; }
  std::string address() const;
  /// Adds the descriptors to wait on (the listener and every connection).
  void addTo(std::vector<pollfd>& fds) const;
  /// After a wait: takes new connections and what arrived, and appends each complete line.
  void collect(const std::vector<pollfd>& fds, std::vector<Command>& commands);
  /// Sends one line (the newline is added); a connection that cannot take it is closed.
  void answer(uint64_t client, const std::string& line);

 private:
  struct Connection {
    uint64_t id;
    int fd;
    std::string pending;  // received, not yet a whole line
  };
  void accept();
  /// False when the connection has ended.
  bool read(Connection& c, std::vector<Command>& commands);
  void drop(int fd);

  /// A line longer than this is not a command; its connection is closed.
  static constexpr size_t MAX_LINE = 1024;
  static constexpr size_t MAX_CONNECTIONS = 16;

  int _listener = -1;
  uint64_t _nextId = 1;
  std::vector<Connection> _connections;
};

}  // namespace simradio

/*
 * Converts between socket addresses and host:port text, bracketing IPv6 hosts so that their colons
 * stay apart from the port's.
 */
#include "HostPort.h"

#include <netdb.h>

namespace simradio {

bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  // Searching from the right leaves the colons inside [::1]:4000 to the host.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  // Address lookup takes IPv6 hosts without brackets; a bare [] becomes empty and is rejected
  // below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty();
}

std::string formatAddress(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags avoid name lookups.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), port, sizeof(port),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  bool v6 = addr.ss_family == AF_INET6;
  return (v6 ? "[" : "") + std::string(host) + (v6 ? "]:" : ":") + port;
}

std::string boundAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  return formatAddress(addr, len);
}

}  // namespace simradio

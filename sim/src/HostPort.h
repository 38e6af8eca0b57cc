#pragma once
// Socket addresses as the medium's users write them: "host:port", with IPv6 hosts in brackets.
#include <sys/socket.h>

#include <string>

namespace simradio {

/// Splits "host:port" (the host may be a bracketed IPv6 address); false when a part is missing.
bool splitHostPort(const std::string& text, std::string& host, std::string& port);
/// The address as "host:port" ("[host]:port" for IPv6); "?" when it cannot be shown.
std::string formatAddress(const sockaddr_storage& addr, socklen_t len);
/// The address a socket is bound to, as formatAddress writes it.
std::string boundAddress(int fd);

}  // namespace simradio

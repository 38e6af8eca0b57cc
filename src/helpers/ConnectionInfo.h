#pragma once
#include <cstdint>

#include "Identity.h"

/// One keep-alive connection to a server this node is logged in to. All zero = free.
struct ConnectionInfo {
  mesh::Identity server_id;
  /// Dispatcher time at which the next keep-alive falls due.
  unsigned long next_ping = 0;
  /// Wall-clock time (seconds) of the start or of the last traffic from the server.
  uint32_t last_activity = 0;
  /// Keep-alive period in milliseconds; 0 marks a free entry.
  uint32_t keep_alive_millis = 0;
  /// Ack code of an outstanding keep-alive request; 0 when none.
  uint32_t expected_ack = 0;

  bool inUse() const { return keep_alive_millis != 0; }
};

#pragma once
#include "GroupChannel.h"

/// One slot of the channel table: the channel and its display name.
struct ChannelDetails {
  mesh::GroupChannel channel;
  /// NUL-terminated, at most 31 bytes.
  char name[32] = {0};
};

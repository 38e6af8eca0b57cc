#pragma once
#include <Arduino.h>
#include <NodeContext.h>

#include "MillisecondClock.h"

/// The dispatcher's clock on its node's millis (0 at the first reading): the node context current
/// when the clock is made.
class ArduinoMillis : public mesh::MillisecondClock {
 public:
  explicit ArduinoMillis(platform::NodeContext& node = platform::current()) : _node(node) {}
  uint64_t getMillis() override { return _node.millis(); }

 private:
  platform::NodeContext& _node;
};

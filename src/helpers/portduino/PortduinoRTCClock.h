#pragma once
#include "RTCClock.h"

/// The host's wall clock plus an offset that setCurrentTime adjusts (kept in memory only).
class PortduinoRTCClock : public mesh::RTCClock {
 public:
  uint32_t getCurrentTime() override;
  void setCurrentTime(uint32_t time) override;

 private:
  int64_t _offset = 0;
};

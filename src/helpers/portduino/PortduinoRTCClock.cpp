/*
 * Setting the time stores only its difference from the host clock, so time keeps advancing.
 */
#include "PortduinoRTCClock.h"

#include <Clock.h>

uint32_t PortduinoRTCClock::getCurrentTime() { return uint32_t(platform::wallSeconds() + _offset); }

void PortduinoRTCClock::setCurrentTime(uint32_t time) { _offset = int64_t(time) - platform::wallSeconds(); }

#include "target.h"

#include "idle.h"

DataStore store(MeshFS, rtc_clock);
StdRNG fast_rng;
TamrinBoard board;
PortduinoRTCClock rtc_clock;
SensorManager sensors;

void halt() {
  for (;;) tobu_idle_radio(0xFFFFFFFFu);
}

// Entry points of the mesh test node: the simulated radio and board as in the companion node, with a
// LineMeshNode in place of the companion node, driven by command lines on standard input.
#include <Arduino.h>

#include <string>

#include "LineMeshNode.h"
#include "helpers/ArduinoMillis.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/StaticPoolPacketManager.h"
#include "simradio_portduino.h"
#include "support/LineNodeIO.h"
#include "target.h"

namespace {

ArduinoMillis millis_clock;
StaticPoolPacketManager pool(16);
SimpleMeshTables tables;
GetrandomRNG key_source;
LineMeshNode node(radio_driver, millis_clock, fast_rng, rtc_clock, pool, tables);
testsupport::StdinLines commands;

}  // namespace

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(long(radio_driver.getRngSeed()));
  commands.begin();
  node.start(key_source);
}

void loop() {
  node.loop();
  commands.forEach([](const std::string& line) { node.handleLine(line); });
  rtc_clock.tick();
  board.idle(uint32_t(node.millisUntilDue(5000)));
}

// Entry points of the mesh test node: the simulated radio and board as in the companion node, with a
// LineMeshNode in place of the companion node, driven by command lines on standard input.
#include <Arduino.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "LineMeshNode.h"
#include "helpers/ArduinoMillis.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/SimpleMeshTables.h"
#include "helpers/StaticPoolPacketManager.h"
#include "idle.h"
#include "simradio_portduino.h"
#include "target.h"

namespace {

ArduinoMillis millis_clock;
StaticPoolPacketManager pool(16);
SimpleMeshTables tables;
GetrandomRNG key_source;
LineMeshNode node(radio_driver, millis_clock, fast_rng, rtc_clock, pool, tables);
std::string pending_input;

/// Runs every complete line that standard input has delivered so far.
void readCommands() {
  char buf[512];
  ssize_t n;
  while ((n = read(0, buf, sizeof(buf))) > 0) pending_input.append(buf, size_t(n));
  size_t eol;
  while ((eol = pending_input.find('\n')) != std::string::npos) {
    node.handleLine(pending_input.substr(0, eol));
    pending_input.erase(0, eol + 1);
  }
}

}  // namespace

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(long(radio_driver.getRngSeed()));
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  tobu_watch_fd(0);
  node.start(key_source);
}

void loop() {
  node.loop();
  readCommands();
  rtc_clock.tick();
  board.idle(uint32_t(node.millisUntilDue(5000)));
}

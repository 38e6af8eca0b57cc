// The node's entry points: setup once, then loop forever (called by the platform's entry).
#include <Arduino.h>

#include "simradio_portduino.h"
#include "target.h"

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(long(radio_driver.getRngSeed()));
  MeshFS.begin();
  store.begin();
  sensors.begin();
  board.onBootComplete();
}

void loop() {
  sensors.loop();
  rtc_clock.tick();
  board.idle(5000);
}

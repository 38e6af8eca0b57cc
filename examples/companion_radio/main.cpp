// The node's entry points: setup once, then loop forever (called by the platform's entry).
#include <Arduino.h>

#include "target.h"

void portduinoSetup() {}

void setup() {
  board.begin();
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

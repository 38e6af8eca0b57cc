// The node's entry points: setup once, then loop forever (called by the platform's entry).
#include <Arduino.h>

#include "simradio_portduino.h"
#include "target.h"

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  SimSerialPort.begin(115200);
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(long(radio_driver.getRngSeed()));
  MeshFS.begin();
  store.begin();
  usb_serial_interface.begin(SimSerialPort);
  interface_manager.addInterface(InterfaceType::USB, &usb_serial_interface);
  sensors.begin();
  board.onBootComplete();
}

void loop() {
  interface_manager.loop();
  sensors.loop();
  rtc_clock.tick();
  board.idle(SimSerialPort.idleBound(5000));
}

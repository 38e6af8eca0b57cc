// The node's entry points: setup once, then loop forever (called by the platform's entry).
#include <Arduino.h>
#include <unistd.h>

#include <cstdio>

#include "MyMesh.h"
#include "PortduinoEntry.h"
#include "idle.h"
#include "simradio_portduino.h"
#include "target.h"

SimpleMeshTables tables;
MyMesh the_mesh(radio_driver, fast_rng, rtc_clock, tables, store,
                NodeServices{board, sensors, radio_driver, SimSerialPort, identity_rng, MeshFS});

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  SimSerialPort.begin(115200);
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(long(radio_driver.getRngSeed()));
  MeshFS.begin();
  store.begin();
  the_mesh.begin(false);
  usb_serial_interface.begin(SimSerialPort);
  interface_manager.addInterface(InterfaceType::USB, &usb_serial_interface);
  the_mesh.startInterface(interface_manager);
  sensors.begin();
  board.onBootComplete();
  // The Linux stand-in for a button held at start.
  if (platform::startOptions().rescue) the_mesh.enterCLIRescue();
  tobu_wake();  // the wake event exists before the stop signals' handler can use it
  platform::catchStopSignals(tobu_wake);
}

/// SIGTERM or SIGINT: whatever the node still holds for its files is written, then it ends (status 0).
void stop() {
  the_mesh.finishPendingWrites();
  fflush(nullptr);
  _exit(0);
}

void loop() {
  if (platform::stopRequested()) stop();
  the_mesh.loop();
  interface_manager.loop();
  sensors.loop();
  rtc_clock.tick();
  board.idle(SimSerialPort.idleBound(the_mesh.idleBound(5000)));
}

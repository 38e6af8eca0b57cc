#include "target.h"

#include "idle.h"

MultiSerialInterface interface_manager;
ArduinoSerialInterface usb_serial_interface;
DataStore store(MeshFS, rtc_clock);
StdRNG fast_rng;
TamrinBoard board;
SimConsole SimSerialPort(0, 1);
PortduinoRTCClock rtc_clock;
SensorManager sensors;

void halt() {
  for (;;) tobu_idle_radio(0xFFFFFFFFu);
}

#include "target.h"

#include <unistd.h>

#include <cstdio>

#include "idle.h"
#include "simradio_portduino.h"

MultiSerialInterface interface_manager;
ArduinoSerialInterface usb_serial_interface;
DataStore store(MeshFS, rtc_clock);
StdRNG fast_rng;
GetrandomRNG identity_rng;
TamrinBoard board;
SimConsole SimSerialPort(0, 1);
PortduinoRTCClock rtc_clock;
SensorManager sensors;
WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
Module radio_module(&hal, MODULE_PIN_NSS, MODULE_PIN_DIO1, MODULE_PIN_RESET, MODULE_PIN_BUSY);
CustomSX1262 radio(&radio_module);
CustomSX1262Wrapper radio_driver(radio, board);

bool radio_init() { return radio.std_init(nullptr); }

mesh::LocalIdentity radio_new_identity() { return mesh::LocalIdentity(&identity_rng); }

// A node that cannot work ends, so that a service manager or simulator host sees the failure (the
// message has been printed) instead of a process that stays alive doing nothing.
void halt() {
  fflush(nullptr);
  _exit(1);
}

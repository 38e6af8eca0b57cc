#pragma once
// The node's long-lived objects, created before start-up and never destroyed.
#include "DataStore.h"
#include "SimConsole.h"
#include "TamrinBoard.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/MultiSerialInterface.h"
#include "helpers/SensorManager.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoMeshFS.h"
#include "helpers/portduino/PortduinoRTCClock.h"

extern MultiSerialInterface interface_manager;
extern ArduinoSerialInterface usb_serial_interface;
extern DataStore store;
extern StdRNG fast_rng;
extern TamrinBoard board;
extern SimConsole SimSerialPort;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;

/// Binds the simulated radio chip; ends the process with status 1 when it cannot.
void portduinoSetup();
/// Never returns.
[[noreturn]] void halt();

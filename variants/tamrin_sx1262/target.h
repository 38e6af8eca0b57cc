#pragma once
// The node's long-lived objects, created before start-up and never destroyed.
#include "DataStore.h"
#include "Identity.h"
#include "SimConsole.h"
#include "TamrinBoard.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/GetrandomRNG.h"
#include "helpers/MultiSerialInterface.h"
#include "helpers/SensorManager.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoMeshFS.h"
#include "helpers/portduino/PortduinoRTCClock.h"
#include "helpers/portduino/WholeFrameHal.h"
#include "helpers/radiolib/CustomSX1262Wrapper.h"

extern MultiSerialInterface interface_manager;
extern ArduinoSerialInterface usb_serial_interface;
extern DataStore store;
extern StdRNG fast_rng;
/// The kernel's random source, from which alone new key pairs are made.
extern GetrandomRNG identity_rng;
extern TamrinBoard board;
extern SimConsole SimSerialPort;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;
extern WholeFrameHal hal;
extern CustomSX1262 radio;
extern CustomSX1262Wrapper radio_driver;

/// Configures the transceiver with the start-up values; false when it does not answer.
bool radio_init();
/// A new key pair from the kernel's random source.
mesh::LocalIdentity radio_new_identity();

/// Binds the simulated radio chip; ends the process with status 1 when it cannot.
void portduinoSetup();
/// Ends the process with status 1 (after a fatal start-up failure, reported before); never returns.
[[noreturn]] void halt();

#pragma once
// The node's long-lived objects, created before start-up and never destroyed.
#include "DataStore.h"
#include "TamrinBoard.h"
#include "helpers/SensorManager.h"
#include "helpers/StdRNG.h"
#include "helpers/portduino/PortduinoMeshFS.h"
#include "helpers/portduino/PortduinoRTCClock.h"

extern DataStore store;
extern StdRNG fast_rng;
extern TamrinBoard board;
extern PortduinoRTCClock rtc_clock;
extern SensorManager sensors;

/// Binds the simulated radio chip; ends the process with status 1 when it cannot.
void portduinoSetup();
/// Never returns.
[[noreturn]] void halt();

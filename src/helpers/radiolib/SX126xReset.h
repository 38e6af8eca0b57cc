#pragma once
#include <RadioLib.h>

/// Resets the receiver's automatic gain control: sleep, standby, full calibration, image
/// calibration, then the RF switch and gain mode again.
void sx126xResetAGC(SX126x* radio, bool rx_boost_gain);

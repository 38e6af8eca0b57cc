#pragma once
// What a receiver can make of the signals around it: channel overlap, capture and collision
// thresholds, power sums, and the radiated power of a PA setting.
#include <cstdint>

#include "LoraTiming.h"

namespace simradio {

/// Margin by which the stronger of two overlapping same-SF frames survives, dB (Goursaud 2015,
/// Bor et al. 2016); the ether may announce another value.
constexpr double CAPTURE_DB_DEFAULT = 6.0;
/// Smallest signal-to-interference ratio (wanted minus interferer, dB) at which a wanted frame
/// survives an interferer of another SF; rows wanted SF7..12, columns interferer SF7..12
/// (Goursaud 2015, as used by ns-3). The diagonal is replaced by the capture margin.
constexpr double CROSS_SF_SIR_DB[6][6] = {
    {6, -16, -18, -19, -19, -20}, {-24, 6, -20, -22, -22, -22}, {-27, -27, 6, -23, -25, -25},
    {-30, -30, -30, 6, -26, -28}, {-33, -33, -33, -33, 6, -29}, {-36, -36, -36, -36, -36, 6},
};

/// The channel-activity thresholds Semtech's older guidance gives and drivers write: detection peak
/// SF + 13, detection minimum 10. With them a scan finds a frame down to the demodulation floor.
constexpr int CAD_REFERENCE_PEAK_ABOVE_SF = 13;
constexpr int CAD_REFERENCE_MIN = 10;
/// SNR a frame needs for each threshold step above the reference (a step below lowers it as much), dB.
constexpr double CAD_DB_PER_THRESHOLD_STEP = 1.0;

/// Lowest SNR at which a scan with SetCadParams' detection peak and minimum finds a frame of this SF:
/// the demodulation floor, moved by the threshold that lies further above its reference.
double cadRequiredSnrDb(int sf, uint8_t det_peak, uint8_t det_min);

/// How far below every threshold a signal must stay before no receiver can notice it, dB.
constexpr double INAUDIBLE_MARGIN_DB = 10.0;

/// Whether a frame arriving with this RSSI and SNR can matter to no receiver: it cannot be
/// demodulated, nor found by a scan with the lowest thresholds, cannot spoil a frame a receiver can
/// demodulate (a weakest such frame sits at the floor, and an interferer must come within the
/// capture margin of it; interferers of other SFs must be stronger still), and adds nothing visible
/// to a power reading (below the noise of its bandwidth); each with INAUDIBLE_MARGIN_DB to spare.
bool inaudible(double rssi_dbm, double snr_db, const LoraParams& frame, double capture_db);

/// Whether two carriers are close enough to share a channel of the given bandwidth.
bool sameChannel(uint32_t f1_hz, uint32_t f2_hz, double bw_hz);

/// The SIR a wanted frame needs to survive an interferer (same SF: the capture margin).
double requiredSirDb(int wanted_sf, int interferer_sf, double capture_db);

double dbmToMilliwatts(double dbm);
double milliwattsToDbm(double mw);

/// Radiated power in dBm of a SetPaConfig/SetTxParams setting: the driver's own power table where the
/// triple matches it exactly, else the data sheet's optimal settings, else the power byte.
double radiatedPowerDbm(uint8_t pa_duty_cycle, uint8_t hp_max, uint8_t device_sel, int8_t power);

}  // namespace simradio

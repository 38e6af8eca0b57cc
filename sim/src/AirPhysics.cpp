/*
 * Stateless link calculations in dB and dBm: whether a signal can matter at all, whether two
 * carriers share a channel, and how strong a wanted frame must be. The scan threshold starts from
 * the demodulation floor in LoraTiming.h, and the audibility test combines both with the capture
 * margin. Radiated power comes from exact table matches, with the power byte as fallback.
 */
#include "AirPhysics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "LoraTiming.h"

namespace simradio {

namespace {

struct PaTriple {
  uint8_t duty, hpMax;
  int8_t power;
  int8_t dbm;
};

/// The driver's PA settings for each requested power, -9..22 dBm.
const PaTriple DRIVER_PA_TABLE[] = {
    {2, 2, -5, -9}, {2, 1, 0, -8},  {1, 1, 3, -7},  {1, 2, 0, -6},  {1, 1, 6, -5},  {1, 2, 3, -4},
    {2, 2, 2, -3},  {4, 1, 6, -2},  {1, 1, 11, -1}, {2, 1, 11, 0},  {1, 1, 14, 1},  {2, 1, 14, 2},
    {1, 1, 20, 3},  {1, 1, 22, 4},  {2, 2, 11, 5},  {3, 1, 21, 6},  {1, 2, 17, 7},  {4, 2, 13, 8},
    {1, 2, 20, 9},  {1, 2, 22, 10}, {2, 2, 21, 11}, {3, 2, 21, 12}, {1, 4, 19, 13}, {1, 4, 20, 14},
    {3, 3, 20, 15}, {2, 5, 19, 16}, {1, 6, 22, 17}, {2, 5, 22, 18}, {3, 5, 22, 19}, {3, 6, 22, 20},
    {4, 6, 22, 21}, {4, 7, 22, 22},
};

/// The data sheet's optimal high-power PA settings (power byte 22).
const PaTriple DATASHEET_PA_TABLE[] = {{4, 7, 22, 22}, {3, 5, 22, 20}, {2, 3, 22, 17}, {2, 2, 22, 14}};

constexpr int SX1262_MIN_DBM = -9;
constexpr int SX1262_MAX_DBM = 22;
constexpr int SX1261_MIN_DBM = -17;
constexpr int SX1261_MAX_DBM = 15;

}  // namespace

bool inaudible(double rssi_dbm, double snr_db, const LoraParams& frame, double capture_db) {
  // At SF7 with 6 dB capture this is min(-7.5 - 6, -7.5 - 10) = -17.5 dB; the capture term decides
  // only above 10 dB.
  double reach_db =
      std::min(demodFloorDb(frame.sf) - std::max(capture_db, 0.0), cadRequiredSnrDb(frame.sf, 0, 0));
  double threshold_db = reach_db - INAUDIBLE_MARGIN_DB;
  // An unknown bandwidth code gives 0 Hz and a floor of minus infinity, so such a frame is never
  // inaudible.
  double noise_dbm = noiseFloorDbm(bandwidthHz(frame.bwCode));
  return snr_db < threshold_db && rssi_dbm < noise_dbm + threshold_db;
}

bool sameChannel(uint32_t f1_hz, uint32_t f2_hz, double bw_hz) {
  // Converting before subtracting keeps the unsigned difference from wrapping when f2 is higher.
  double offset = std::fabs(double(f1_hz) - double(f2_hz));
  return offset <= CHANNEL_TOLERANCE_FRACTION * bw_hz;
}

double requiredSirDb(int wanted_sf, int interferer_sf, double capture_db) {
  if (wanted_sf == interferer_sf) return capture_db;
  int w = std::clamp(wanted_sf, 7, 12) - 7;
  int i = std::clamp(interferer_sf, 7, 12) - 7;
  if (w == i) return capture_db;  // SF5/6 fold onto SF7 in the published table
  return CROSS_SF_SIR_DB[w][i];
}

double cadRequiredSnrDb(int sf, uint8_t det_peak, uint8_t det_min) {
  // At SF7 a peak of 22 and a minimum of 10 give max(2, 0), which lifts the result from -7.5 to
  // -5.5 dB.
  int above = std::max(int(det_peak) - (sf + CAD_REFERENCE_PEAK_ABOVE_SF), int(det_min) - CAD_REFERENCE_MIN);
  return demodFloorDb(sf) + above * CAD_DB_PER_THRESHOLD_STEP;
}

double dbmToMilliwatts(double dbm) { return std::pow(10.0, dbm / 10.0); }

double milliwattsToDbm(double mw) { return 10.0 * std::log10(mw); }

double radiatedPowerDbm(uint8_t pa_duty_cycle, uint8_t hp_max, uint8_t device_sel, int8_t power) {
  if (device_sel == 1) return std::clamp(int(power), SX1261_MIN_DBM, SX1261_MAX_DBM);
  // Searched first, so the triple 3, 5, 22 yields 19 dBm although the second table says 20.
  for (const PaTriple& t : DRIVER_PA_TABLE) {
    if (t.duty == pa_duty_cycle && t.hpMax == hp_max && t.power == power) return t.dbm;
  }
  for (const PaTriple& t : DATASHEET_PA_TABLE) {
    if (t.duty == pa_duty_cycle && t.hpMax == hp_max && t.power == power) return t.dbm;
  }
  return std::clamp(int(power), SX1262_MIN_DBM, SX1262_MAX_DBM);
}

}  // namespace simradio

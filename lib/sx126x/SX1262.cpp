/*
 * Adds the model's own limits to the shared SX126x driver: frequency range, PA settings and the
 * clamp adjustment. begin runs the common start-up first, then replaces its placeholder spreading
 * factor and bandwidth, tunes, and sets the output power last. The first step that fails ends the
 * sequence and its code is returned.
 */
#include "SX1262.h"

#include <cmath>

namespace {

/// PA duty cycle, hpMax and TX power byte for each output power from -9 to +22 dBm.
struct PaSetting {
  uint8_t dutyCycle;
  uint8_t hpMax;
  // Goes to the chip as it stands and is not the output power: the row for +14 dBm holds 20.
  int8_t power;
};

constexpr PaSetting PA_TABLE[] = {
    {2, 2, -5}, {2, 1, 0},  {1, 1, 3},  {1, 2, 0},  {1, 1, 6},  {1, 2, 3},  {2, 2, 2},  {4, 1, 6},
    {1, 1, 11}, {2, 1, 11}, {1, 1, 14}, {2, 1, 14}, {1, 1, 20}, {1, 1, 22}, {2, 2, 11}, {3, 1, 21},
    {1, 2, 17}, {4, 2, 13}, {1, 2, 20}, {1, 2, 22}, {2, 2, 21}, {3, 2, 21}, {1, 4, 19}, {1, 4, 20},
    {3, 3, 20}, {2, 5, 19}, {1, 6, 22}, {2, 5, 22}, {3, 5, 22}, {3, 6, 22}, {4, 6, 22}, {4, 7, 22},
};
constexpr int PA_TABLE_MIN_DBM = -9;
constexpr int PA_TABLE_MAX_DBM = 22;
static_assert(sizeof(PA_TABLE) / sizeof(PA_TABLE[0]) == PA_TABLE_MAX_DBM - PA_TABLE_MIN_DBM + 1,
              "one row per dBm");

}  // namespace

// Real SX1262 silicon reports "SX1261" in its version string.
SX1262::SX1262(Module* mod) : SX126x(mod) { chipType = "SX1261"; }

int16_t SX1262::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                      uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO) {
  int16_t state = SX126x::begin(cr, syncWord, preambleLength, tcxoVoltage, useRegulatorLDO);
  RADIOLIB_ASSERT(state);
  state = setSpreadingFactor(sf);
  RADIOLIB_ASSERT(state);
  state = setBandwidth(bw);
  RADIOLIB_ASSERT(state);
  state = setFrequency(freq);
  RADIOLIB_ASSERT(state);
  state = fixPaClamping();
  RADIOLIB_ASSERT(state);
  return setOutputPower(power);
}

int16_t SX1262::setFrequency(float freq) { return setFrequency(freq, false); }

int16_t SX1262::setFrequency(float freq, bool skipCalibration) {
  // Written as a negated range test so that NaN is rejected too.
  if (!(freq >= 150.0f && freq <= 960.0f)) return RADIOLIB_ERR_INVALID_FREQUENCY;
  // Skips the image calibration that SX126x::setFrequency runs after a large move.
  if (skipCalibration) return setFrequencyRaw(freq);
  return SX126x::setFrequency(freq);
}

int16_t SX1262::setOutputPower(int8_t power) {
  if (power < PA_TABLE_MIN_DBM || power > PA_TABLE_MAX_DBM) return RADIOLIB_ERR_INVALID_OUTPUT_POWER;
  // SetPaConfig rewrites the current limit; keep the one configured.
  uint8_t ocp = 0;
  int16_t state = readRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
  RADIOLIB_ASSERT(state);
  // Row 0 is -9 dBm, so +10 dBm reads row 19, {1, 2, 22}: duty cycle 1, hpMax 2, power byte 22.
  const PaSetting& pa = PA_TABLE[power - PA_TABLE_MIN_DBM];
  state = setPaConfig(pa.dutyCycle, pa.hpMax);
  RADIOLIB_ASSERT(state);
  state = setTxParams(pa.power);
  RADIOLIB_ASSERT(state);
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
}

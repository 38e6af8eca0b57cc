/*
 * Takes the chip through sleep and a full recalibration, then waits on its busy pin before the
 * image calibration.
 */
#include "SX126xReset.h"

namespace {
constexpr uint8_t CALIBRATE_ALL_BLOCKS = 0x7F;
constexpr unsigned long CALIBRATION_MS = 5;
constexpr unsigned long BUSY_WAIT_LIMIT_MS = 50;
}  // namespace

void sx126xResetAGC(SX126x* radio, bool rx_boost_gain) {
  radio->sleep(true);
  radio->standby(RADIOLIB_SX126X_STANDBY_RC, true);

  Module* mod = radio->getMod();
  uint8_t blocks = CALIBRATE_ALL_BLOCKS;
  mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &blocks, 1, true, true);
  mod->hal->delay(CALIBRATION_MS);
  // The unsigned difference stays right when the clock wraps; if the limit passes, the remaining
  // steps run all the same.
  unsigned long start = mod->hal->millis();
  while (mod->hal->digitalRead(mod->getGpio()) == mod->hal->GpioLevelHigh &&
         mod->hal->millis() - start < BUSY_WAIT_LIMIT_MS) {
    mod->hal->yield();
  }

  radio->calibrateImage(radio->getFrequency());
  radio->setDio2AsRfSwitch(true);
  radio->setRxBoostedGainMode(rx_boost_gain, true);
}

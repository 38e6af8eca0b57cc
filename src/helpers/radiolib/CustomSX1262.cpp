#include "CustomSX1262.h"

#include <Log.h>

#include <cstdio>

namespace {

constexpr float INIT_FREQ_MHZ = 869.618f;
constexpr float INIT_BW_KHZ = 62.5f;
constexpr uint8_t INIT_SF = 8;
constexpr uint8_t INIT_CR = 5;
constexpr uint8_t INIT_SYNC_WORD = 0x12;
constexpr int8_t INIT_TX_POWER_DBM = 22;
constexpr uint16_t INIT_PREAMBLE = 16;
constexpr float INIT_TCXO_VOLTS = 1.8f;
constexpr float CURRENT_LIMIT_MA = 140.0f;

constexpr uint32_t RX_IRQ_FLAGS = 0x276;  // RxDone, PreambleDetected, HeaderValid, HeaderErr, CrcErr, Timeout
constexpr uint32_t RX_IRQ_MASK = 0x002;   // RxDone alone raises DIO1
constexpr uint32_t ACTIVITY_FLAGS = RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED |
                                    RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID | RADIOLIB_SX126X_IRQ_HEADER_VALID |
                                    RADIOLIB_SX126X_IRQ_HEADER_ERR;

}  // namespace

bool CustomSX1262::std_init(HardwareSPI* spi) {
  (void)spi;
  int16_t status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, INIT_SYNC_WORD, INIT_TX_POWER_DBM,
                         INIT_PREAMBLE, INIT_TCXO_VOLTS, false);
  // Command errors at this stage usually mean a board without a TCXO.
  if (status == RADIOLIB_ERR_SPI_CMD_INVALID || status == RADIOLIB_ERR_SPI_CMD_FAILED) {
    status = begin(INIT_FREQ_MHZ, INIT_BW_KHZ, INIT_SF, INIT_CR, INIT_SYNC_WORD, INIT_TX_POWER_DBM,
                   INIT_PREAMBLE, 0.0f, false);
  }
  if (status != RADIOLIB_ERR_NONE) {
    fprintf(nodeOutput(), "ERROR: radio init failed: %d\n", status);
    fflush(nodeOutput());
    return false;
  }
  setCRC(1, 0x1D0F, 0x1021, true);
  setCurrentLimit(CURRENT_LIMIT_MA);
  setDio2AsRfSwitch(true);
  setRxBoostedGainMode(true, true);
  return true;
}

int16_t CustomSX1262::startReceive() {
  return PhysicalLayer::startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, RX_IRQ_FLAGS, RX_IRQ_MASK, 0);
}

bool CustomSX1262::getRxBoostedGainMode() {
  uint8_t gain = 0;
  readRegister(RADIOLIB_SX126X_REG_RX_GAIN, &gain, 1);
  return gain == RADIOLIB_SX126X_RX_GAIN_BOOSTED;
}

void CustomSX1262::forgetActivity() {
  _activityAt = 0;
  _headerSeen = false;
}

bool CustomSX1262::isReceiving() {
  uint32_t irq = getIrqFlags();
  // 0 means "no activity seen", so a reading of 0 is stored as 1 ms.
  uint32_t now = uint32_t(mod->hal->millis());
  if (now == 0) now = 1;

  if (irq & RADIOLIB_SX126X_IRQ_HEADER_ERR) {
    clearIrqFlags(ACTIVITY_FLAGS);
    forgetActivity();
    return false;
  }
  if (!(irq & RADIOLIB_SX126X_IRQ_HEADER_VALID) && _headerSeen) {
    // The packet has ended or was read.
    forgetActivity();
    return false;
  }
  if (irq & RADIOLIB_SX126X_IRQ_HEADER_VALID) {
    if (!_headerSeen) {
      _headerSeen = true;
      _activityAt = now;
    }
    if (now - _activityAt > _maxPayloadMillis) {
      // A missed end of packet must not keep the channel busy for ever.
      clearIrqFlags(ACTIVITY_FLAGS);
      forgetActivity();
      return false;
    }
    return true;
  }
  if (irq & RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED) {
    if (_activityAt == 0) _activityAt = now;
    if (now - _activityAt > _preambleMillis) {
      // A preamble without a header for this long was noise.
      clearIrqFlags(RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED);
      _activityAt = 0;
      return false;
    }
    return true;
  }
  forgetActivity();
  return false;
}

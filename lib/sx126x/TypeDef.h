#pragma once
// Status codes and shared types of the driver. Every call reports success as RADIOLIB_ERR_NONE.
#include <cstddef>
#include <cstdint>

using RadioLibTime_t = unsigned long;
using RadioLibIrqFlags_t = uint32_t;

/// A pin that is not connected.
constexpr uint32_t RADIOLIB_NC = 0xFFFFFFFFu;

#define RADIOLIB_ERR_NONE (0)
#define RADIOLIB_ERR_UNKNOWN (-1)
#define RADIOLIB_ERR_CHIP_NOT_FOUND (-2)
#define RADIOLIB_ERR_PACKET_TOO_LONG (-4)
#define RADIOLIB_ERR_TX_TIMEOUT (-5)
#define RADIOLIB_ERR_RX_TIMEOUT (-6)
#define RADIOLIB_ERR_CRC_MISMATCH (-7)
#define RADIOLIB_ERR_INVALID_BANDWIDTH (-8)
#define RADIOLIB_ERR_INVALID_SPREADING_FACTOR (-9)
#define RADIOLIB_ERR_INVALID_CODING_RATE (-10)
#define RADIOLIB_ERR_INVALID_BIT_RANGE (-11)
#define RADIOLIB_ERR_INVALID_FREQUENCY (-12)
#define RADIOLIB_ERR_INVALID_OUTPUT_POWER (-13)
#define RADIOLIB_CHANNEL_FREE (-15)
#define RADIOLIB_ERR_SPI_WRITE_FAILED (-16)
#define RADIOLIB_ERR_INVALID_CURRENT_LIMIT (-17)
#define RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH (-18)
#define RADIOLIB_ERR_WRONG_MODEM (-20)
#define RADIOLIB_LORA_DETECTED (-702)
#define RADIOLIB_ERR_INVALID_TCXO_VOLTAGE (-703)
#define RADIOLIB_ERR_SPI_CMD_TIMEOUT (-705)
#define RADIOLIB_ERR_SPI_CMD_INVALID (-706)
#define RADIOLIB_ERR_SPI_CMD_FAILED (-707)
#define RADIOLIB_ERR_UNSUPPORTED (-1000)

#define RADIOLIB_ASSERT(STATEVAR)                           \
  do {                                                      \
    if ((STATEVAR) != RADIOLIB_ERR_NONE) return (STATEVAR); \
  } while (0)

/// Generic interrupt flags (bit numbers), mapped by each chip onto its own register bits.
enum RadioLibIrqType_t : uint8_t {
  RADIOLIB_IRQ_TX_DONE = 0,
  RADIOLIB_IRQ_RX_DONE = 1,
  RADIOLIB_IRQ_PREAMBLE_DETECTED = 2,
  RADIOLIB_IRQ_SYNC_WORD_VALID = 3,
  RADIOLIB_IRQ_HEADER_VALID = 4,
  RADIOLIB_IRQ_HEADER_ERR = 5,
  RADIOLIB_IRQ_CRC_ERR = 6,
  RADIOLIB_IRQ_CAD_DONE = 7,
  RADIOLIB_IRQ_CAD_DETECTED = 8,
  RADIOLIB_IRQ_TIMEOUT = 9,
  RADIOLIB_IRQ_NOT_SUPPORTED = 0x1F,
};

/// What startReceive() without arguments logs: a valid header is logged too, so that a header
/// error left over from an earlier frame cannot turn the next good packet into a CRC error.
constexpr RadioLibIrqFlags_t RADIOLIB_IRQ_RX_DEFAULT_FLAGS =
    (1UL << RADIOLIB_IRQ_RX_DONE) | (1UL << RADIOLIB_IRQ_TIMEOUT) | (1UL << RADIOLIB_IRQ_CRC_ERR) |
    (1UL << RADIOLIB_IRQ_HEADER_VALID) | (1UL << RADIOLIB_IRQ_HEADER_ERR);
/// What startReceive() without arguments puts on the interrupt line.
constexpr RadioLibIrqFlags_t RADIOLIB_IRQ_RX_DEFAULT_MASK = 1UL << RADIOLIB_IRQ_RX_DONE;

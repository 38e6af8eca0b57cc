/*
 * Supplies the chip-independent parts of a packet radio on top of virtual methods. Receive and
 * transmit fill a mode configuration, have the chip class stage it, and launch only if staging
 * succeeded. Random numbers and interrupt flags are likewise derived from the chip's random bytes
 * and mapping table.
 */
#include "PhysicalLayer.h"

int16_t PhysicalLayer::startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask,
                                    size_t len) {
  RadioModeConfig_t cfg = {};
  cfg.receive.timeout = timeout;
  cfg.receive.irqFlags = irqFlags;
  cfg.receive.irqMask = irqMask;
  cfg.receive.len = len;
  int16_t state = stageMode(RADIOLIB_RADIO_MODE_RX, &cfg);
  RADIOLIB_ASSERT(state);
  return launchMode();
}

int16_t PhysicalLayer::startTransmit(const uint8_t* data, size_t len, uint8_t addr) {
  RadioModeConfig_t cfg = {};
  cfg.transmit.data = data;
  cfg.transmit.len = len;
  cfg.transmit.addr = addr;
  int16_t state = stageMode(RADIOLIB_RADIO_MODE_TX, &cfg);
  RADIOLIB_ASSERT(state);
  return launchMode();
}

int32_t PhysicalLayer::random(int32_t max) {
  if (max <= 0) return 0;
  uint32_t raw = 0;
  for (int i = 0; i < 4; i++) raw = (raw << 8) | randomByte();
  // The bytes form a signed number whose magnitude is used; done unsigned so that the most
  // negative value cannot overflow.
  uint32_t magnitude = (raw & 0x80000000u) ? (~raw + 1u) : raw;
  // For raw 0xFFFFFFF9 the magnitude is 7, so max = 5 yields 2.
  return int32_t(magnitude % uint32_t(max));
}

int32_t PhysicalLayer::random(int32_t min, int32_t max) {
  // An empty or reversed range yields min.
  if (min >= max) return min;
  return min + random(max - min);
}

uint32_t PhysicalLayer::getIrqMapped(RadioLibIrqFlags_t irq) {
  uint32_t mapped = 0;
  for (unsigned bit = 0; bit < sizeof(irqMap) / sizeof(irqMap[0]); bit++) {
    // Generic flags 0b101 combine irqMap[0] and irqMap[2]; flags beyond the table are ignored.
    if (irq & (1UL << bit)) mapped |= irqMap[bit];
  }
  return mapped;
}

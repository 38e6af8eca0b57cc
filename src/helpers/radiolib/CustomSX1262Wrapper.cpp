#include "CustomSX1262Wrapper.h"

#include "SX126xReset.h"

float CustomSX1262Wrapper::packetScore(float snr, int packet_len) {
  return packetScoreInt(snr, sx().getSpreadingFactor(), packet_len);
}

void CustomSX1262Wrapper::doResetAGC() { sx126xResetAGC(&sx(), sx().getRxBoostedGainMode()); }

bool CustomSX1262Wrapper::setParams(float freq, float bw, uint8_t sf, uint8_t cr) {
  // Every value is tried; a refused one leaves the driver's previous value in place.
  int16_t results[] = {sx().setFrequency(freq), sx().setSpreadingFactor(sf), sx().setBandwidth(bw),
                       sx().setCodingRate(cr, false)};
  // Timings follow what the driver actually holds, not what was asked for.
  uint8_t held_sf = sx().getSpreadingFactor();
  updatePreamble(held_sf);
  PacketMillis d = calcMaxPacketMillis(held_sf, sx().getBandwidth(), sx().getCodingRate(),
                                       uint8_t(preambleLengthForSF(held_sf)));
  sx().setPreambleMillis(d.preambleMillis);
  sx().setMaxPayloadMillis(d.payloadMillis);
  for (int16_t r : results) {
    if (r != RADIOLIB_ERR_NONE) return false;
  }
  return true;
}

#pragma once
// Signal readings as the signed bytes that frames carry. A simulated chip can report an SNR above
// 31.75 dB or an RSSI below -128 dBm; such readings saturate instead of wrapping to the other sign.
#include <cstdint>

/// Truncates toward zero into -128..127; NaN gives 0.
inline int8_t saturatingInt8(float v) {
  if (v != v) return 0;
  if (v <= -128.0f) return -128;
  if (v >= 127.0f) return 127;
  return int8_t(v);
}

/// SNR in dB as quarter-dB units.
inline int8_t snrToQuarterDb(float snr_db) { return saturatingInt8(snr_db * 4.0f); }

/// RSSI in whole dBm.
inline int8_t rssiToInt8(float rssi_dbm) { return saturatingInt8(rssi_dbm); }

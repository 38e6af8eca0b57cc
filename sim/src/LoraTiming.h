#pragma once
// LoRa modem timing and link-budget figures shared by the chip model, the ether and the tools.
// Header-only so that benchmarks can use the same formulas without linking the model.
#include <cmath>
#include <cstdint>

namespace simradio {

/// Thermal noise density at room temperature, dBm per Hz.
constexpr double THERMAL_NOISE_DBM_PER_HZ = -174.0;
/// Receiver noise figure in boosted-gain mode, dB (what the data-sheet sensitivities imply).
constexpr double NOISE_FIGURE_DB = 6.0;
/// Lowest SNR at which a LoRa frame still demodulates, dB, for SF5..SF12 (data-sheet table 6-1).
constexpr double DEMOD_FLOOR_DB[8] = {-2.5, -5.0, -7.5, -10.0, -12.5, -15.0, -17.5, -20.0};
/// Preamble symbols the modem needs before it reports a detected preamble (and the clean
/// preamble tail a receiver needs to lock, after Bor et al.).
constexpr double PREAMBLE_DETECT_SYMBOLS = 5.0;
/// Symbols of the explicit header, sent at coding rate 4/8 right after the preamble.
constexpr double HEADER_SYMBOLS = 8.0;
/// Extra processing time of a channel scan, in symbols.
constexpr double CAD_PROCESSING_SYMBOLS = 0.5;
/// Largest carrier offset, as a fraction of the bandwidth, at which two signals share a channel.
constexpr double CHANNEL_TOLERANCE_FRACTION = 0.25;

/// One LoRa frame's modem and packet settings, as SetModulationParams and SetPacketParams carry them.
struct LoraParams {
  uint8_t sf = 7;
  uint8_t bwCode = 0x04;
  uint8_t cr = 1;
  uint8_t ldro = 0;
  uint16_t preamble = 12;
  bool implicitHeader = false;
  bool crcOn = true;
  bool invertIq = false;
};

/// Bandwidth in Hz for a SetModulationParams bandwidth code, 0 for an unknown code.
inline double bandwidthHz(uint8_t code) {
  switch (code) {
    case 0x00: return 7812.5;
    case 0x08: return 125000.0 / 12.0;
    case 0x01: return 15625.0;
    case 0x09: return 125000.0 / 6.0;
    case 0x02: return 31250.0;
    case 0x0A: return 125000.0 / 3.0;
    case 0x03: return 62500.0;
    case 0x04: return 125000.0;
    case 0x05: return 250000.0;
    case 0x06: return 500000.0;
    default: return 0.0;
  }
}

inline bool validSpreadingFactor(int sf) { return sf >= 5 && sf <= 12; }

inline double demodFloorDb(int sf) { return validSpreadingFactor(sf) ? DEMOD_FLOOR_DB[sf - 5] : 0.0; }

inline double noiseFloorDbm(double bw_hz) {
  return THERMAL_NOISE_DBM_PER_HZ + 10.0 * std::log10(bw_hz) + NOISE_FIGURE_DB;
}

inline double symbolSeconds(const LoraParams& p) { return std::ldexp(1.0, p.sf) / bandwidthHz(p.bwCode); }

inline uint64_t secondsToNanos(double s) { return uint64_t(std::llround(s * 1e9)); }

/// Preamble plus sync symbols: the programmed preamble, then 4.25 (6.25 at SF5/6) symbols.
inline double preambleSymbols(const LoraParams& p) { return p.preamble + (p.sf <= 6 ? 6.25 : 4.25); }

/// The n of coding rate 4/n for a SetModulationParams coding-rate code (0 = no coding, 5..7 = the
/// long-interleaver rates 4/5, 4/6, 4/8).
inline int codingDenominator(uint8_t cr) {
  static const int DENOMINATOR[8] = {4, 5, 6, 7, 8, 5, 6, 8};
  return DENOMINATOR[cr & 7];
}

/// Symbols after the preamble: 8 for the first block, then the coded payload blocks.
inline double payloadSymbols(const LoraParams& p, unsigned len) {
  int header = p.implicitHeader ? 0 : 1;
  int crc = p.crcOn ? 1 : 0;
  int bits = int(8 * len) + 16 * crc - 4 * p.sf + 20 * header + (p.sf <= 6 ? 0 : 8);
  int per_block = 4 * (p.ldro && p.sf > 6 ? p.sf - 2 : p.sf);
  int blocks = bits > 0 ? (bits + per_block - 1) / per_block : 0;
  return 8.0 + double(blocks) * codingDenominator(p.cr);
}

inline uint64_t timeOnAirNs(const LoraParams& p, unsigned len) {
  return secondsToNanos((preambleSymbols(p) + payloadSymbols(p, len)) * symbolSeconds(p));
}

/// From the start of the frame to the end of its explicit header.
inline uint64_t headerEndNs(const LoraParams& p) {
  return secondsToNanos((preambleSymbols(p) + HEADER_SYMBOLS) * symbolSeconds(p));
}

/// From the start of the frame to the end of its preamble and sync symbols.
inline uint64_t syncEndNs(const LoraParams& p) { return secondsToNanos(preambleSymbols(p) * symbolSeconds(p)); }

/// Duration of a channel scan over the given number of symbols.
inline uint64_t cadNs(const LoraParams& p, unsigned symbols) {
  return secondsToNanos((symbols + CAD_PROCESSING_SYMBOLS) * symbolSeconds(p));
}

}  // namespace simradio

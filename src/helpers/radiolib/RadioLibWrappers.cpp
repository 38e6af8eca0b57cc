#include "RadioLibWrappers.h"

#include <NodeContext.h>

namespace {

/// The driver's interrupt callback is a plain function: it marks the state of the radio of the node
/// that runs now (a process of several nodes runs one at a time).
void setFlag() {
  if (volatile uint8_t* state = platform::current().interruptState()) *state = *state | RADIO_IRQ_FLAG;
}

/// Lowest SNR (dB) at which a packet still decodes, for SF7 to SF12.
constexpr float snr_threshold[] = {-7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -20.0f};

}  // namespace

void RadioLibWrapper::begin() {
  platform::current().setInterruptState(&_state);
  _radio->setPacketReceivedAction(setFlag);
  _preamble_sf = getSpreadingFactor();
  _radio->setPreambleLength(preambleLengthForSF(_preamble_sf));
  _state = RADIO_IDLE;
  // Woken by a received packet: read it at once.
  if (_board->getStartupReason() == 1) setFlag();
  _noise_floor = 0;
  _threshold = 0;
  _cad_enabled = false;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
  _sample_refused = false;
}

void RadioLibWrapper::updatePreamble(uint8_t sf) {
  _preamble_sf = sf;
  _radio->setPreambleLength(preambleLengthForSF(sf));
}

void RadioLibWrapper::idle() {
  _radio->standby();
  _state = RADIO_IDLE;
}

void RadioLibWrapper::startRecv() {
  if (_radio->startReceive() == RADIOLIB_ERR_NONE) _state = RADIO_RECEIVING;
}

bool RadioLibWrapper::isInRecvMode() { return (_state & ~RADIO_IRQ_FLAG) == RADIO_RECEIVING; }

int RadioLibWrapper::recvRaw(uint8_t* bytes, int sz) {
  int len = 0;
  if (_state & RADIO_IRQ_FLAG) {
    len = int(_radio->getPacketLength(true));
    if (len > 0) {
      if (len > sz) len = sz;
      if (_radio->readData(bytes, size_t(len)) != RADIOLIB_ERR_NONE) {
        n_recv_errors++;
        len = 0;
      } else {
        n_recv++;
      }
    }
    _state = RADIO_IDLE;
  }
  // Every call keeps the receiver armed.
  if (_state != RADIO_RECEIVING) startRecv();
  return len;
}

uint32_t RadioLibWrapper::getEstAirtimeFor(int len_bytes) {
  return uint32_t(_radio->getTimeOnAir(size_t(len_bytes)) / 1000);
}

bool RadioLibWrapper::startSendRaw(const uint8_t* bytes, int len) {
  _board->onBeforeTransmit();
  if (_radio->startTransmit(bytes, size_t(len), 0) == RADIOLIB_ERR_NONE) {
    _state = RADIO_TX_PENDING;
    return true;
  }
  idle();
  _board->onAfterTransmit();
  return false;
}

bool RadioLibWrapper::isSendComplete() {
  if (!(_state & RADIO_IRQ_FLAG)) return false;
  _state = RADIO_IDLE;
  n_sent++;
  return true;
}

void RadioLibWrapper::onSendFinished() {
  _radio->finishTransmit();
  _board->onAfterTransmit();
  _state = RADIO_IDLE;
}

// Example: SF8 at 0 dB is 10 dB above its threshold, giving 1.0; a 128-byte packet halves that to
// 0.5.
float RadioLibWrapper::packetScoreInt(float snr, int sf, int packet_len) {
  if (sf < 7 || sf > 12) return 0.0f;
  float threshold = snr_threshold[sf - 7];
  if (snr < threshold) return 0.0f;
  double success = (snr - threshold) / 10.0;
  double penalty = 1.0 - packet_len / 256.0;
  double score = success * penalty;
  if (score < 0.0) score = 0.0;
  if (score > 1.0) score = 1.0;
  return float(score);
}

PacketMillis RadioLibWrapper::calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint8_t preambleSymbols) {
  // What the SX1262 adapter starts with, for settings that give no symbol time.
  if (!(bw > 0.0f)) return PacketMillis{66, 3934};
  // Symbol time in microseconds, with bw in kHz: SF8 at 62.5 gives 2560000 / 625 = 4096.
  uint32_t tsym_us = uint32_t(float(uint32_t(10000) << sf) / (10.0f * bw));
  uint32_t sfCoeff1_x4 = (sf == 5 || sf == 6) ? 25 : 17;
  // Counted in quarter symbols to stay in integers: 32 preamble symbols give 17 + 4 * 40 = 177
  // quarters, or 181248 us at 4096 us each.
  uint32_t preamble_us = ((sfCoeff1_x4 + 4 * (uint32_t(preambleSymbols) + 8)) * tsym_us) >> 2;
  uint32_t total_us = uint32_t(_radio->getTimeOnAir(255));
  uint32_t payload_us;
  if (preamble_us < total_us) {
    payload_us = total_us - preamble_us;
  } else {
    // No meaningful difference: never subtract into a wrap.
    payload_us = preamble_us >= 4000 ? total_us : 4000 - preamble_us;
  }
  // Scaled to the slowest coding rate, 4/8.
  if (cr == 5 || cr == 6 || cr == 7) payload_us = payload_us * 8 / cr;
  // Rounded up, so that a limit is not shorter than the computed time: 181248 us becomes 182 ms.
  return PacketMillis{(preamble_us + 999) / 1000, (payload_us + 999) / 1000};
}

void RadioLibWrapper::triggerNoiseFloorCalibrate(int threshold) {
  _threshold = int16_t(threshold);
  // A pass still collecting keeps its samples; a full one starts over.
  if (_num_floor_samples >= NOISE_FLOOR_SAMPLES) {
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
  }
}

void RadioLibWrapper::sampleNoise() {
  // Stays set on both early returns, which makes pollMillis answer 20 instead of 0.
  _sample_refused = true;
  if (isReceivingPacket()) return;
  int rssi = int(getCurrentRSSI());
  // A sample well above the floor is a signal, not noise.
  if (rssi > _noise_floor + NOISE_SAMPLE_MARGIN) return;
  _num_floor_samples++;
  _floor_sample_sum += rssi;
  _sample_refused = false;
}

void RadioLibWrapper::loop() {
  if (_state == RADIO_RECEIVING && _num_floor_samples < NOISE_FLOOR_SAMPLES) {
    sampleNoise();
  } else if (_num_floor_samples >= NOISE_FLOOR_SAMPLES && _floor_sample_sum != 0) {
    int32_t floor = _floor_sample_sum / NOISE_FLOOR_SAMPLES;
    _noise_floor = int16_t(floor < NOISE_FLOOR_MIN ? NOISE_FLOOR_MIN : floor);
    // The pass stays complete until the next trigger.
    _floor_sample_sum = 0;
  }
}

int RadioLibWrapper::pollMillis() {
  if (_num_floor_samples >= NOISE_FLOOR_SAMPLES) return _floor_sample_sum != 0 ? 0 : -1;
  if (_state != RADIO_RECEIVING) return -1;
  return _sample_refused ? 20 : 0;
}

void RadioLibWrapper::resetAGC() {
  if ((_state & RADIO_IRQ_FLAG) || isReceivingPacket()) return;
  doResetAGC();
  _state = RADIO_IDLE;
  _noise_floor = 0;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
}

bool RadioLibWrapper::isReceiving() { return isReceivingPacket() || isChannelActive(); }

bool RadioLibWrapper::isChannelActive() {
  if (_threshold != 0 && getCurrentRSSI() > float(_noise_floor + _threshold)) return true;
  if (!_cad_enabled) return false;
  int16_t result = performChannelScan();
  _state = RADIO_IDLE;
  startRecv();
  // Detected activity and errors alike count as busy.
  return result != RADIOLIB_CHANNEL_FREE;
}

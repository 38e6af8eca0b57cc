#pragma once
// mesh::Radio over a RadioLib PhysicalLayer: continuous reception, packet scoring, airtime,
// noise floor and listen-before-talk.
#include <RadioLib.h>

#include "MainBoard.h"
#include "Radio.h"
#include "RadioControl.h"

/// Radio state shared with the interrupt callback.
constexpr uint8_t RADIO_IDLE = 0;
constexpr uint8_t RADIO_RECEIVING = 1;
constexpr uint8_t RADIO_TX_PENDING = 3;
/// ORed in by the interrupt: a packet was received or sent.
constexpr uint8_t RADIO_IRQ_FLAG = 0x10;

constexpr int NOISE_FLOOR_SAMPLES = 64;
constexpr int NOISE_SAMPLE_MARGIN = 13;
constexpr int NOISE_FLOOR_MIN = -120;

struct PacketMillis {
  uint32_t preambleMillis;
  uint32_t payloadMillis;
};

class RadioLibWrapper : public mesh::Radio, public RadioControl {
 public:
  RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board) : _radio(&radio), _board(&board) {}

  void begin() override;
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len_bytes) override;
  float packetScore(float snr, int packet_len) override { return packetScoreInt(snr, 10, packet_len); }
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  void loop() override;
  int getNoiseFloor() override { return _noise_floor; }
  void triggerNoiseFloorCalibrate(int threshold) override;
  void setCADEnabled(bool enable) override { _cad_enabled = enable; }
  void resetAGC() override;
  bool isInRecvMode() override;
  int pollMillis() override;
  bool isReceiving() override;

  /// A packet is being received right now (preamble or header seen).
  virtual bool isReceivingPacket() = 0;
  virtual void doResetAGC() { _radio->sleep(); }
  virtual void powerOff() { _radio->sleep(); }
  /// Instantaneous RSSI, not tied to a packet.
  virtual float getCurrentRSSI() = 0;
  virtual uint8_t getSpreadingFactor() { return 8; }
  virtual int16_t performChannelScan() { return _radio->scanChannel(); }
  bool setRxBoostedGainMode(bool) override { return false; }
  virtual bool getRxBoostedGainMode() { return false; }
  virtual bool configSideDetectors(const uint8_t*, uint8_t, float) { return false; }

  /// Seed for the fast random source, from the radio's noise.
  uint32_t getRngSeed() { return uint32_t(_radio->random(0x7FFFFFFF)); }
  void setTxPower(int8_t dbm) override { _radio->setOutputPower(dbm); }
  void idle();
  void startRecv();
  bool isChannelActive();
  /// 0 (not decodable) to 1 from the SNR margin over the spreading factor's floor, less for long packets.
  float packetScoreInt(float snr, int sf, int packet_len);
  /// Longest preamble and payload durations with these settings, to time out a stuck reception.
  PacketMillis calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint8_t preambleSymbols);
  static uint16_t preambleLengthForSF(uint8_t sf) { return sf <= 8 ? 32 : 16; }
  void updatePreamble(uint8_t sf);

  uint32_t getPacketsRecv() const override { return n_recv; }
  uint32_t getPacketsRecvErrors() const override { return n_recv_errors; }
  uint32_t getPacketsSent() const override { return n_sent; }

 protected:
  PhysicalLayer* _radio;
  mesh::MainBoard* _board;
  uint32_t n_recv = 0, n_sent = 0, n_recv_errors = 0;
  int16_t _noise_floor = 0;
  int16_t _threshold = 0;
  bool _cad_enabled = false;
  uint16_t _num_floor_samples = 0;
  int32_t _floor_sample_sum = 0;
  bool _sample_refused = false;
  uint8_t _preamble_sf = 0;
  /// Shared with the interrupt callback, which only ORs in RADIO_IRQ_FLAG.
  volatile uint8_t _state = RADIO_IDLE;

 private:
  void sampleNoise();
};

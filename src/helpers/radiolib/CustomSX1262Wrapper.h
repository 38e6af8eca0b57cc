/*
 * Binds the generic RadioLib adapter to the SX1262 driver by forwarding its hooks to that one
 * object, which the base class holds as a plain PhysicalLayer pointer.
 */
#pragma once
// The radio adapter for the node's SX1262.
#include "CustomSX1262.h"
#include "RadioLibWrappers.h"

class CustomSX1262Wrapper : public RadioLibWrapper {
 public:
  CustomSX1262Wrapper(CustomSX1262& radio, mesh::MainBoard& board) : RadioLibWrapper(radio, board) {}

  float packetScore(float snr, int packet_len) override;
  float getLastRSSI() override { return sx().getRSSI(); }
  float getLastSNR() override { return sx().getSNR(); }
  bool isReceivingPacket() override { return sx().isReceiving(); }
  void doResetAGC() override;
  // The chip sleeps without keeping its configuration, so it needs a new set-up before further
  // use.
  void powerOff() override { sx().sleep(false); }
  bool setParams(float freq, float bw, uint8_t sf, uint8_t cr) override;
  float getCurrentRSSI() override { return sx().getRSSI(false); }
  uint8_t getSpreadingFactor() override { return sx().getSpreadingFactor(); }
  bool setRxBoostedGainMode(bool en) override {
    return sx().setRxBoostedGainMode(en, true) == RADIOLIB_ERR_NONE;
  }
  bool getRxBoostedGainMode() override { return sx().getRxBoostedGainMode(); }

 private:
  // The downcast holds because the constructor takes a CustomSX1262 and hands that same object to
  // the base.
  CustomSX1262& sx() { return *static_cast<CustomSX1262*>(_radio); }
};

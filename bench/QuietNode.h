#pragma once
// A companion node for in-process benchmarks: a radio that hears nothing and sends at once, a
// transport that takes every frame and delivers none, and services that reach no hardware.
#include "MyMesh.h"
#include "TamrinBoard.h"
#include "helpers/GetrandomRNG.h"

/// A radio that hears nothing and sends at once.
class QuietRadio : public mesh::Radio {
 public:
  int recvRaw(uint8_t*, int) override { return 0; }
  uint32_t getEstAirtimeFor(int len) override { return uint32_t(len); }
  float packetScore(float, int) override { return 1.0f; }
  bool startSendRaw(const uint8_t*, int) override { return true; }
  bool isSendComplete() override { return true; }
  void onSendFinished() override {}
  bool isInRecvMode() override { return true; }
};

/// A transport that takes every frame and delivers none.
class SinkApp : public BaseSerialInterface {
 public:
  void enable() override {}
  void disable() override {}
  bool isEnabled() const override { return true; }
  bool isConnected() const override { return true; }
  bool isWriteBusy() const override { return false; }
  size_t writeFrame(const uint8_t frame[], size_t len) override {
    last_code = frame[0];
    last_err = frame[0] == RSP_ERROR && len > 1 ? frame[1] : 0;
    return len;
  }
  int last_code = -1, last_err = 0;
  size_t checkRecvFrame(uint8_t[]) override { return 0; }
};

/// Radio settings that reach no driver.
class QuietRadioControl : public RadioControl {
 public:
  bool setParams(float, float, uint8_t, uint8_t) override { return true; }
  void setTxPower(int8_t) override {}
  bool setRxBoostedGainMode(bool) override { return true; }
  uint32_t getPacketsRecv() const override { return 0; }
  uint32_t getPacketsRecvErrors() const override { return 0; }
  uint32_t getPacketsSent() const override { return 0; }
};

/// A board whose restart ends nothing.
class QuietBoard : public TamrinBoard {
 public:
  void reboot() override {}
};

/// The services of a quiet node; the rescue console, unused here, gets a stream that holds nothing.
struct QuietServices {
  QuietBoard board;
  SensorManager sensors;
  QuietRadioControl radio;
  FileStream console;
  GetrandomRNG keys;
  NodeServices of(PortduinoMeshFS& fs) { return NodeServices{board, sensors, radio, console, keys, fs}; }
};

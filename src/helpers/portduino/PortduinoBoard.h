#pragma once
#include "MainBoard.h"

/// The Linux board: fixed battery reading, idle on the wake event, reboot by exit status 0.
class PortduinoBoard : public mesh::MainBoard {
 public:
  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "Portduino"; }
  /// Writes out every buffered output stream, then ends the process with status 0 at once.
  void reboot() override;
  void idle(uint32_t max_ms) override;
  uint8_t getStartupReason() const override { return 0; }

  /// Prints the start-up banner and flushes standard output.
  virtual void begin();
  virtual void printBanner();
};

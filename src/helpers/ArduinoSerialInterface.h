#pragma once
// Companion frames on an ordered byte stream: '<' + 16-bit length in, '>' + 16-bit length out.
#include <Stream.h>

#include "BaseSerialInterface.h"

class ArduinoSerialInterface : public BaseSerialInterface {
 public:
  /// Remembers the stream (not owned); nothing is read or written.
  void begin(Stream& serial) { _serial = &serial; }

  void enable() override;
  void disable() override { _isEnabled = false; }
  bool isEnabled() const override { return _isEnabled; }
  bool isConnected() const override { return true; }
  bool isWriteBusy() const override { return false; }
  size_t writeFrame(const uint8_t src[], size_t len) override;
  size_t checkRecvFrame(uint8_t dest[]) override;

 private:
  enum : uint8_t { WAIT_START = 0, START_SEEN = 1, LEN_LO_SEEN = 2, PAYLOAD = 3 };

  /// Runs one received byte through the receiver; the frame length when it completes one, else 0.
  size_t takeByte(uint8_t c, uint8_t dest[]);
  /// Forgets a half frame when the stream has changed peer since the last byte.
  void followSession();

  bool _isEnabled = false;
  uint8_t _state = WAIT_START;
  uint16_t _frame_len = 0;
  uint16_t rx_len = 0;
  Stream* _serial = nullptr;
  uint32_t _session = 0;
  uint8_t rx_buf[COMPANION_FRAME_MAX];
};

/*
 * Carries companion frames over a byte stream, writing each behind a three-byte header and
 * rebuilding incoming ones byte by byte. checkRecvFrame feeds takeByte, whose state survives
 * between calls, so a frame may arrive in pieces. A new stream session or a call to enable returns
 * the receiver to WAIT_START.
 */
#include "ArduinoSerialInterface.h"

#include <cstring>

namespace {

constexpr uint8_t FRAME_IN_START = '<';
constexpr uint8_t FRAME_OUT_START = '>';

}  // namespace

void ArduinoSerialInterface::enable() {
  _isEnabled = true;
  _state = WAIT_START;
}

size_t ArduinoSerialInterface::writeFrame(const uint8_t src[], size_t len) {
  if (len > COMPANION_FRAME_MAX) return 0;
  const uint8_t header[3] = {FRAME_OUT_START, uint8_t(len & 0xFF), uint8_t(len >> 8)};
  _serial->write(header, sizeof(header));
  return _serial->write(src, len);
}

size_t ArduinoSerialInterface::checkRecvFrame(uint8_t dest[]) {
  while (_serial->available() > 0) {
    int c = _serial->read();
    if (c < 0) break;
    // Must precede takeByte, or a new peer's byte would be counted into the old peer's half frame.
    followSession();
    size_t len = takeByte(uint8_t(c), dest);
    if (len) return len;
  }
  return 0;
}

void ArduinoSerialInterface::followSession() {
  uint32_t session = _serial->session();
  if (session == _session) return;
  _session = session;
  _state = WAIT_START;
}

size_t ArduinoSerialInterface::takeByte(uint8_t c, uint8_t dest[]) {
  switch (_state) {
    case WAIT_START:
      if (c == FRAME_IN_START) _state = START_SEEN;
      return 0;
    case START_SEEN:
      _frame_len = c;
      _state = LEN_LO_SEEN;
      return 0;
    case LEN_LO_SEEN:
      _frame_len |= uint16_t(c << 8);
      rx_len = 0;
      // An empty frame carries nothing to deliver; it is dropped here.
      _state = _frame_len == 0 ? WAIT_START : PAYLOAD;
      return 0;
    default:
      // Bytes beyond the buffer are counted but not stored, so an oversized frame is consumed
      // whole and delivered cut to COMPANION_FRAME_MAX.
      if (rx_len < COMPANION_FRAME_MAX) rx_buf[rx_len] = c;
      rx_len++;
      if (rx_len < _frame_len) return 0;
      _state = WAIT_START;
      size_t len = _frame_len < COMPANION_FRAME_MAX ? _frame_len : COMPANION_FRAME_MAX;
      memcpy(dest, rx_buf, len);
      return len;
  }
}

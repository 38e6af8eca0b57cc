/*
 * Splits one serial stream in two: command frames are run through the hook and answered on the
 * same port, while bytes outside frames reach readers through _pass. begin() decides whether
 * framing is on; without a hook the calls go straight to PosixSerial. With one, the read methods
 * first call pump(), which feeds the state machine in take(), and a complete frame ends in run().
 * Commands are therefore executed only while someone is polling or reading the port.
 */
#include "SimConsole.h"

#include <Arduino.h>
#include <dlfcn.h>

#include <cstring>

namespace {

constexpr char BANNER[] = "serial: framed rpc v1\r\n";
constexpr char OVERLONG_REPLY[] = "rpc: command over 4096 bytes";
constexpr size_t MAGIC_LEN = sizeof(SimConsole::MAGIC_BYTES);

// One command runs at a time, on the main thread, so these are shared.
char line[SimConsole::COMMAND_MAX + 1];
char reply[SimConsole::REPLY_MAX];

SimConsoleHook lookupHook() {
  // dlsym returns null when the program exports no such symbol, and framing then stays off.
  return reinterpret_cast<SimConsoleHook>(dlsym(RTLD_DEFAULT, "simConsoleCommand"));
}

}  // namespace

void SimConsole::begin(unsigned long baud, uint32_t config) {
  if (started()) return;
  PosixSerial::begin(baud, config);
  if (_lookup_hook) _hook = lookupHook();
  _framed = _hook != nullptr;
  if (_framed) PosixSerial::write(reinterpret_cast<const uint8_t*>(BANNER), sizeof(BANNER) - 1);
}

int SimConsole::available() {
  if (!_framed) return PosixSerial::available();
  pump();
  return int(_pass.size());
}

int SimConsole::peek() {
  if (!_framed) return PosixSerial::peek();
  pump();
  return _pass.front();
}

int SimConsole::read() {
  if (!_framed) return PosixSerial::read();
  pump();
  int c = _pass.pop();
  if (c >= 0) noteTaken(1);
  return c;
}

size_t SimConsole::readBytes(uint8_t* buf, size_t len) {
  if (!_framed) return PosixSerial::readBytes(buf, len);
  pump();
  size_t n = 0;
  while (n < len && !_pass.empty()) buf[n++] = uint8_t(_pass.pop());
  noteTaken(n);
  return n;
}

uint32_t SimConsole::idleBound(uint32_t max_ms) {
  uint32_t bound = PosixSerial::idleBound(max_ms);
  if (!_framed || bound == 0 || _state == IDLE) return bound;
  // Wake in time to abandon the half-received frame; the stall is only noticed while reading.
  uint64_t waited = millis() - _last_byte;
  // pump() gives up only when more than STALL_MS have passed, hence the + 1: after 400 ms of
  // silence the wait is 601 ms, ending at 1001.
  uint64_t left = waited > STALL_MS ? 0 : STALL_MS - waited + 1;
  return left < bound ? uint32_t(left) : bound;
}

void SimConsole::pump() {
  if (_state != IDLE && millis() - _last_byte > STALL_MS) {
    // A partly matched marker may be ordinary data, so it is released to the reader; a frame
    // stalled beyond its marker is dropped without a reply.
    if (_state == MAGIC) passHeld();
    _state = IDLE;
  }
  uint8_t buf[READ_CHUNK];
  // Each byte taken adds at most one byte to _pass, plus the held marker bytes when it breaks a
  // marker; keeping that much room means nothing released is ever lost.
  while (_pass.space() > MAGIC_LEN) {
    size_t room = _pass.space() - MAGIC_LEN;
    size_t n = PosixSerial::readBytes(buf, room < sizeof(buf) ? room : sizeof(buf));
    // Done between reading and taking, so that after a session change the new bytes meet an empty
    // filter and cannot complete the previous client's frame.
    followSession();
    if (n == 0) break;
    for (size_t i = 0; i < n; i++) take(buf[i]);
    _last_byte = millis();
  }
}

void SimConsole::followSession() {
  uint32_t session = PosixSerial::session();
  if (session == _pass_session) return;
  _pass_session = session;
  _pass.clear();
  _matched = 0;
  _state = IDLE;
}

void SimConsole::take(uint8_t c) {
  switch (_state) {
    case IDLE: takeIdle(c); break;
    case MAGIC:
      if (c != MAGIC_BYTES[_matched]) {
        // Not a marker after all: what was held is data, and this byte starts afresh.
        passHeld();
        _state = IDLE;
        // The byte may itself open a marker: in F5 54 F5 54 52 01 the second F5 releases F5 54 and
        // starts the real match.
        takeIdle(c);
        break;
      }
      _held[_matched++] = c;
      if (_matched == MAGIC_LEN) {
        _matched = 0;
        _state = ID;
      }
      break;
    case ID:
      _id = c;
      _state = LEN_HI;
      break;
    case LEN_HI:
      _len = uint16_t(c << 8);
      _state = LEN_LO;
      break;
    case LEN_LO:
      _len = uint16_t(_len | c);
      _got = 0;
      _state = PAYLOAD;
      // An empty command has no payload byte to trigger the run, so it happens here.
      if (_len == 0) run();
      break;
    case PAYLOAD:
      // Bytes beyond the buffer are counted but not stored, so an overlong frame is still consumed
      // to its end and the stream stays in step.
      if (_got < COMMAND_MAX) _payload[_got] = c;
      _got++;
      if (_got == _len) run();
      break;
  }
}

void SimConsole::takeIdle(uint8_t c) {
  if (c != MAGIC_BYTES[0]) {
    _pass.push(c);
    return;
  }
  _held[0] = c;
  _matched = 1;
  _state = MAGIC;
}

void SimConsole::passHeld() {
  _pass.push(_held, _matched);
  _matched = 0;
}

void SimConsole::run() {
  _state = IDLE;
  // If the hook writes nothing, the answer is empty instead of the previous command's text.
  reply[0] = 0;
  if (_len > COMMAND_MAX) {
    memcpy(reply, OVERLONG_REPLY, sizeof(OVERLONG_REPLY));
  } else {
    size_t n = _len;
    while (n > 0 && (_payload[n - 1] == '\n' || _payload[n - 1] == '\r')) n--;
    memcpy(line, _payload, n);
    line[n] = 0;
    _hook(line, reply);
  }
  // Bounds the strlen below to REPLY_MAX - 1, which also keeps the reply within the frame buffer.
  reply[REPLY_MAX - 1] = 0;
  writeReply(reply, strlen(reply));
}

void SimConsole::writeReply(const char* text, size_t len) {
  uint8_t frame[MAGIC_LEN + 3 + REPLY_MAX];
  memcpy(frame, MAGIC_BYTES, MAGIC_LEN);
  frame[MAGIC_LEN] = _id;
  // High byte first, as in incoming frames: a length of 300 is sent as 01 2C.
  frame[MAGIC_LEN + 1] = uint8_t(len >> 8);
  frame[MAGIC_LEN + 2] = uint8_t(len & 0xFF);
  memcpy(frame + MAGIC_LEN + 3, text, len);
  PosixSerial::write(frame, MAGIC_LEN + 3 + len);
}

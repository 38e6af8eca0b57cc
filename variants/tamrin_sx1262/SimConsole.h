#pragma once
// The simulator's console port: the companion byte stream, from which console frames of the
// simulator host are filtered out when the host provides its console hook.
#include <cstdint>

#include "helpers/portduino/ByteRing.h"
#include "helpers/portduino/PosixSerial.h"

/// The host's console hook: runs one command line and leaves a zero-terminated reply in reply
/// (REPLY_MAX bytes). Looked up by name ("simConsoleCommand") when the port is opened.
using SimConsoleHook = bool (*)(const char* line, char* reply);

class SimConsole : public PosixSerial {
 public:
  static constexpr uint8_t MAGIC_BYTES[4] = {0xF5, 0x54, 0x52, 0x01};
  static constexpr uint16_t COMMAND_MAX = 4096;
  static constexpr uint32_t STALL_MS = 1000;
  static constexpr size_t REPLY_MAX = 1024;
  /// Bytes released to readers that the filter holds at most; beyond that input waits upstream.
  static constexpr size_t PASS_MAX = 4096;

  /// The hook is looked up in the running program when the port is opened.
  SimConsole(int in, int out) : PosixSerial(in, out), _lookup_hook(true) {}
  /// A host that links the hook in passes it directly (null: no console).
  SimConsole(int in, int out, SimConsoleHook hook) : PosixSerial(in, out), _hook(hook) {}

  using PosixSerial::begin;
  void begin(unsigned long baud, uint32_t config) override;

  int available() override;
  int peek() override;
  int read() override;
  size_t readBytes(uint8_t* buf, size_t len) override;
  using PosixSerial::readBytes;
  uint32_t session() override { return _framed ? _pass_session : PosixSerial::session(); }

  /// Also ends the idle wait when a half-received console frame is due to be abandoned.
  uint32_t idleBound(uint32_t max_ms) override;

 private:
  enum State : uint8_t { IDLE = 0, MAGIC = 1, ID = 2, LEN_HI = 3, LEN_LO = 4, PAYLOAD = 5 };

  /// Moves bytes from the endpoint through the filter into _pass.
  void pump();
  void take(uint8_t c);
  void takeIdle(uint8_t c);
  void passHeld();
  /// Forgets everything a previous client left in the filter.
  void followSession();
  void run();
  void writeReply(const char* text, size_t len);

  bool _lookup_hook = false;
  SimConsoleHook _hook = nullptr;
  bool _framed = false;
  State _state = IDLE;
  uint8_t _matched = 0;
  uint8_t _id = 0;
  uint16_t _len = 0;
  uint16_t _got = 0;
  uint64_t _last_byte = 0;
  /// Marker bytes held back while a possible marker is matched; _matched of them are in use.
  uint8_t _held[sizeof(MAGIC_BYTES)];
  uint8_t _payload[COMMAND_MAX];
  ByteRing<PASS_MAX> _pass;
  uint32_t _pass_session = 0;
};

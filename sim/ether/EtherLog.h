#pragma once
// The ether's JSON-lines log: one object a line for every join, transmission, delivery, link loss,
// malformed datagram and the like. The lines of every transmission are built by hand into one
// buffer and written in blocks, since a busy medium logs a line for every delivery.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "AirMessage.h"

namespace simradio {

class EtherLog {
 public:
  /// out null: no event lines at all.
  explicit EtherLog(FILE* out) : _out(out) {}
  ~EtherLog() { flush(); }

  bool enabled() const { return _out != nullptr; }
  /// Any line, formatted as printf does (for the rarer events).
  void line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void transmission(double t_ms, const AirFrame& frame);
  void delivery(double t_ms, const AirFrame& frame, int32_t to, double rssi, double snr);
  void lost(double t_ms, const AirFrame& frame, int32_t to);
  /// Writes what is buffered.
  void flush();

 private:
  void begin(double t_ms, const char* event);
  /// The sender, receiver and frame number of one link's line.
  void link(const AirFrame& f, int32_t to);
  void text(const char* s);
  void integer(int64_t v);
  /// v with exactly `decimals` digits after the point, as printf's %.Nf writes it.
  void fixed(double v, int decimals);
  void end();

  static constexpr size_t BUFFER_SIZE = 64 * 1024;
  /// Room one line may take (the longest is a transmission, well under this).
  static constexpr size_t LINE_ROOM = 512;

  FILE* _out;
  char _buf[BUFFER_SIZE];
  size_t _used = 0;
};

}  // namespace simradio

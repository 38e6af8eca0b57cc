/*
 * Formats events as JSON lines in a memory buffer and hands them to the output in blocks. A
 * hand-built line starts with begin, which makes room, goes on with fields that bring their own
 * leading comma, and finishes with end. The text and number helpers do not check for space, so
 * they rely on begin having been called. Lines reach the output when the buffer runs short, on
 * flush or on destruction.
 */
#include "EtherLog.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "LoraTiming.h"

namespace simradio {

void EtherLog::line(const char* format, ...) {
  if (!_out) return;
  if (_used + LINE_ROOM > BUFFER_SIZE) flush();
  va_list args;
  va_start(args, format);
  int n = vsnprintf(_buf + _used, BUFFER_SIZE - _used, format, args);
  va_end(args);
  // vsnprintf returns the length it wanted, not what it wrote, so the count is capped at what
  // fitted, without the terminating zero.
  if (n > 0) _used += std::min(size_t(n), BUFFER_SIZE - _used - 1);
}

void EtherLog::transmission(double t_ms, const AirFrame& f) {
  if (!_out) return;
  begin(t_ms, "tx");
  text(",\"from\":");
  integer(f.sender);
  text(",\"seq\":");
  integer(f.seq);
  text(",\"len\":");
  integer(f.len);
  text(",\"freq_hz\":");
  integer(f.freqHz);
  text(",\"sf\":");
  integer(f.lora.sf);
  text(",\"bw_hz\":");
  fixed(bandwidthHz(f.lora.bwCode), 0);
  text(",\"power_dbm\":");
  fixed(f.powerDbm, 1);
  text(",\"airtime_us\":");
  integer(int64_t(timeOnAirNs(f.lora, f.len) / 1000));
  // The first byte tells a reader what went out: a mesh packet's route and payload type.
  text(",\"head\":");
  // -1 marks an empty frame, as no real byte is negative.
  integer(f.len > 0 ? f.payload[0] : -1);
  end();
}

void EtherLog::delivery(double t_ms, const AirFrame& f, int32_t to, double rssi, double snr) {
  if (!_out) return;
  begin(t_ms, "rx");
  link(f, to);
  text(",\"rssi\":");
  fixed(rssi, 1);
  text(",\"snr\":");
  fixed(snr, 1);
  end();
}

void EtherLog::lost(double t_ms, const AirFrame& f, int32_t to) {
  if (!_out) return;
  begin(t_ms, "lost");
  link(f, to);
  end();
}

void EtherLog::link(const AirFrame& f, int32_t to) {
  text(",\"from\":");
  integer(f.sender);
  text(",\"to\":");
  integer(to);
  text(",\"seq\":");
  integer(f.seq);
}

void EtherLog::flush() {
  if (!_out || _used == 0) return;
  fwrite(_buf, 1, _used, _out);
  _used = 0;
  fflush(_out);
}

void EtherLog::begin(double t_ms, const char* event) {
  if (_used + LINE_ROOM > BUFFER_SIZE) flush();
  text("{\"t_ms\":");
  fixed(t_ms, 3);
  text(",\"event\":\"");
  text(event);
  text("\"");
}

void EtherLog::end() {
  _buf[_used++] = '}';
  _buf[_used++] = '\n';
}

void EtherLog::text(const char* s) {
  size_t n = strlen(s);
  memcpy(_buf + _used, s, n);
  _used += n;
}

void EtherLog::integer(int64_t v) {
  char digits[24];
  int n = 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed form.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) _buf[_used++] = '-';
  while (n) _buf[_used++] = digits[--n];
}

void EtherLog::fixed(double v, int decimals) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) {
    text("null");
    return;
  }
  static const double SCALE[] = {1.0, 10.0, 100.0, 1000.0};
  // The scale table limits decimals to 0 to 3. For -87.26 with one decimal, 872.6 rounds to 873,
  // which splits into 87 and 3 and gives "-87.3".
  double scaled = std::fabs(v) * SCALE[decimals];
  double below = std::floor(scaled);
  if (std::fabs(scaled - below - 0.5) < 1e-6 || scaled > 1e15) {
    // Close to a tie, only the exact decimal expansion knows which way printf rounds.
    _used += size_t(snprintf(_buf + _used, LINE_ROOM / 4, "%.*f", decimals, v));
    return;
  }
  scaled = scaled - below > 0.5 ? below + 1.0 : below;
  uint64_t whole = uint64_t(scaled / SCALE[decimals]);
  uint64_t fraction = uint64_t(scaled - double(whole) * SCALE[decimals]);
  if (std::signbit(v)) _buf[_used++] = '-';
  integer(int64_t(whole));
  if (decimals == 0) return;
  _buf[_used++] = '.';
  // Filled from the right so that leading zeros survive: 50 with three decimals becomes "050".
  for (int i = decimals - 1; i >= 0; i--) {
    _buf[_used + size_t(i)] = char('0' + fraction % 10);
    fraction /= 10;
  }
  _used += size_t(decimals);
}

}  // namespace simradio

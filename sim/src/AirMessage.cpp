/*
 * Converts between AirMessage values and the bytes of one datagram. Encoders lay out a header and
 * then the fields through a Writer; decodeAirMessage takes them off in the same order through a
 * Reader, so a change to one side needs the same change on the other. Some messages end in
 * optional fields, whose presence the decoder tells from whether bytes remain. Lengths and values
 * are checked while decoding, whereas encoding trusts the caller's buffer to be large enough.
 */
#include "AirMessage.h"

#include <cmath>
#include <cstring>

namespace simradio {

namespace {

const uint8_t MAGIC[4] = {'S', 'R', 'A', '1'};

// Appends without any bounds check. The longest message is a stamped delivery: 5 bytes of header,
// 8 of link figures, 281 of frame and 13 of stamp make 307, within AIR_DATAGRAM_MAX.
class Writer {
 public:
  explicit Writer(uint8_t* buf) : _buf(buf) {}
  void u8(uint8_t v) { _buf[_n++] = v; }
  // Low byte first by shifting, so the host's own byte order does not matter: 0x1234 goes out as
  // 34 12.
  void u16(uint16_t v) {
    u8(uint8_t(v));
    u8(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void f32(float v) {
    uint32_t bits;
    // Copies the bit pattern; a cast would convert 1.5 to 1.
    memcpy(&bits, &v, sizeof(bits));
    u32(bits);
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void bytes(const uint8_t* p, size_t n) {
    memcpy(_buf + _n, p, n);
    _n += n;
  }
  size_t size() const { return _n; }

 private:
  uint8_t* _buf;
  size_t _n = 0;
};

// Each read checks the remaining length and returns false when it falls short. A multi-byte read
// may have used up some bytes by then, so callers give up at the first failure.
class Reader {
 public:
  Reader(const uint8_t* buf, size_t len) : _buf(buf), _len(len) {}
  bool u8(uint8_t& v) {
    if (_n + 1 > _len) return false;
    v = _buf[_n++];
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t lo, hi;
    if (!u8(lo) || !u8(hi)) return false;
    v = uint16_t(lo | (hi << 8));
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t lo, hi;
    if (!u16(lo) || !u16(hi)) return false;
    v = uint32_t(lo) | (uint32_t(hi) << 16);
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo, hi;
    if (!u32(lo) || !u32(hi)) return false;
    v = uint64_t(lo) | (uint64_t(hi) << 32);
    return true;
  }
  bool i32(int32_t& v) {
    uint32_t u;
    if (!u32(u)) return false;
    // Undoes the cast made when writing, so -1 travels as FFFFFFFF and comes back as -1.
    v = int32_t(u);
    return true;
  }
  bool f32(float& v) {
    uint32_t bits;
    if (!u32(bits)) return false;
    memcpy(&v, &bits, sizeof(v));
    // Refuses NaN and infinities, which would otherwise spread through later arithmetic on power
    // or signal levels.
    return std::isfinite(v);
  }
  bool bytes(uint8_t* p, size_t n) {
    if (_n + n > _len) return false;
    memcpy(p, _buf + _n, n);
    _n += n;
    return true;
  }
  // Serves two purposes: detecting that an optional tail was left out, and refusing surplus bytes
  // after a message.
  bool atEnd() const { return _n == _len; }

 private:
  const uint8_t* _buf;
  size_t _len;
  size_t _n = 0;
};

void writeHeader(Writer& w, AirType type) {
  w.bytes(MAGIC, sizeof(MAGIC));
  w.u8(uint8_t(type));
}

void writeFrame(Writer& w, const AirFrame& f) {
  w.u32(uint32_t(f.sender));
  w.u32(f.seq);
  w.u32(f.freqHz);
  w.u8(f.lora.sf);
  w.u8(f.lora.bwCode);
  w.u8(f.lora.cr);
  w.u8(f.lora.ldro);
  w.u16(f.lora.preamble);
  // Packs three switches into one byte: CRC on with inverted IQ and an explicit header gives 2 + 4
  // = 6.
  w.u8(uint8_t((f.lora.implicitHeader ? 1 : 0) | (f.lora.crcOn ? 2 : 0) | (f.lora.invertIq ? 4 : 0)));
  w.u8(f.syncMsb);
  w.u8(f.syncLsb);
  w.f32(f.powerDbm);
  w.u8(f.len);
  // Only len bytes are sent, so a 10-byte payload makes a frame of 26 + 10 = 36 bytes.
  w.bytes(f.payload, f.len);
}

bool readFrame(Reader& r, AirFrame& f) {
  uint8_t flags;
  // The chain runs left to right, which makes it the wire order; it must match writeFrame. The
  // payload cannot overrun its array, as len is one byte and the array holds 255.
  if (!r.i32(f.sender) || !r.u32(f.seq) || !r.u32(f.freqHz) || !r.u8(f.lora.sf) || !r.u8(f.lora.bwCode) ||
      !r.u8(f.lora.cr) || !r.u8(f.lora.ldro) || !r.u16(f.lora.preamble) || !r.u8(flags) || !r.u8(f.syncMsb) ||
      !r.u8(f.syncLsb) || !r.f32(f.powerDbm) || !r.u8(f.len) || !r.bytes(f.payload, f.len))
    return false;
  // Checked after reading so that later code meets only settings it can compute with; a bandwidth
  // code for which bandwidthHz gives 0 is refused, as are flag bits without a meaning here.
  if ((flags & ~7u) != 0 || !validSpreadingFactor(f.lora.sf) || bandwidthHz(f.lora.bwCode) == 0.0 ||
      f.lora.cr > 7 || f.lora.ldro > 1)
    return false;
  f.lora.implicitHeader = flags & 1;
  f.lora.crcOn = flags & 2;
  f.lora.invertIq = flags & 4;
  return true;
}

}  // namespace

size_t encodeJoin(uint8_t* buf, int32_t station) {
  Writer w(buf);
  writeHeader(w, AirType::Join);
  w.u32(uint32_t(station));
  return w.size();
}

size_t encodeJoinAck(uint8_t* buf, int32_t station, float capture_db, const VirtualStart* start) {
  Writer w(buf);
  writeHeader(w, AirType::JoinAck);
  w.u32(uint32_t(station));
  w.f32(capture_db);
  // The tail itself tells the station that the ether owns time: 13 bytes without it, 37 with it.
  if (start) {
    w.u64(start->nowNs);
    w.u64(start->seed);
    w.u64(uint64_t(start->wallAtZeroUs));
  }
  return w.size();
}

size_t encodeJoinRefused(uint8_t* buf, int32_t station, JoinRefusal why) {
  Writer w(buf);
  writeHeader(w, AirType::JoinRefused);
  w.u32(uint32_t(station));
  w.u8(uint8_t(why));
  return w.size();
}

size_t encodeLeave(uint8_t* buf, int32_t station) {
  Writer w(buf);
  writeHeader(w, AirType::Leave);
  w.u32(uint32_t(station));
  return w.size();
}

const char* joinRefusalText(JoinRefusal why) {
  switch (why) {
    case JoinRefusal::IdTaken: return "another station holds this id";
    case JoinRefusal::TooManyAtAddress: return "too many stations at this address";
    case JoinRefusal::MediumFull: return "the ether has no room for more stations";
  }
  // Reached only by a value outside the enumerators, so the caller still gets a printable text.
  return "refused";
}

size_t encodeTransmit(uint8_t* buf, const AirFrame& frame) {
  Writer w(buf);
  writeHeader(w, AirType::Transmit);
  writeFrame(w, frame);
  return w.size();
}

size_t encodeDeliver(uint8_t* buf, const AirFrame& frame, float rssi, float snr) {
  Writer w(buf);
  writeHeader(w, AirType::Deliver);
  w.f32(rssi);
  w.f32(snr);
  writeFrame(w, frame);
  return w.size();
}

size_t encodeCut(uint8_t* buf, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  Writer w(buf);
  writeHeader(w, AirType::Cut);
  w.u32(uint32_t(sender));
  w.u32(seq);
  w.u64(on_air_ns);
  return w.size();
}

size_t encodeWait(uint8_t* buf, int32_t station, uint32_t step, uint64_t deadline_ns, uint64_t clock_ns) {
  Writer w(buf);
  writeHeader(w, AirType::Wait);
  w.u32(uint32_t(station));
  w.u32(step);
  w.u64(deadline_ns);
  w.u64(clock_ns);
  return w.size();
}

size_t encodeBusy(uint8_t* buf, int32_t station) {
  Writer w(buf);
  writeHeader(w, AirType::Busy);
  w.u32(uint32_t(station));
  return w.size();
}

size_t encodeAdvance(uint8_t* buf, int32_t station, uint32_t step, uint64_t now_ns, bool claimed) {
  Writer w(buf);
  writeHeader(w, AirType::Advance);
  w.u32(uint32_t(station));
  w.u32(step);
  w.u64(now_ns);
  w.u8(claimed ? 1 : 0);
  return w.size();
}

// Writes behind the encoded message, so buf needs up to 13 more bytes. When nothing follows, the
// last byte is omitted and not written as 0, which readStamp would refuse: a Cut of 21 bytes
// becomes 33, or 34 with more.
size_t stampStep(uint8_t* buf, size_t len, uint32_t step, uint64_t now_ns, bool more) {
  Writer w(buf + len);
  w.u32(step);
  w.u64(now_ns);
  if (more) w.u8(1);
  return len + w.size();
}

namespace {

bool readVirtualStart(Reader& r, AirMessage& msg) {
  // No tail is a valid answer from an ether that does not own time, and virtualTime stays false. A
  // tail cut short fails.
  if (r.atEnd()) return true;
  uint64_t wall = 0;
  msg.virtualTime = r.u64(msg.start.nowNs) && r.u64(msg.start.seed) && r.u64(wall);
  msg.start.wallAtZeroUs = int64_t(wall);
  return msg.virtualTime;
}

bool readStamp(Reader& r, AirMessage& msg) {
  if (r.atEnd()) return true;
  msg.stamped = r.u32(msg.step) && r.u64(msg.nowNs);
  // Ends here on a short stamp, which is an error, or on a complete one without the extra byte,
  // which is fine.
  if (!msg.stamped || r.atEnd()) return msg.stamped;
  uint8_t more = 0;
  msg.more = r.u8(more) && more == 1;
  return msg.more;
}

}  // namespace

bool decodeAirMessage(const uint8_t* buf, size_t len, AirMessage& msg) {
  msg = AirMessage();  // a message read before must leave nothing behind (its optional parts)
  Reader r(buf, len);
  uint8_t magic[4], type;
  if (!r.bytes(magic, sizeof(magic)) || memcmp(magic, MAGIC, sizeof(MAGIC)) != 0 || !r.u8(type)) return false;
  // Any byte may be cast, as the enum has a fixed underlying type; an unknown one matches no case
  // and leaves ok false.
  msg.type = AirType(type);
  bool ok = false;
  switch (msg.type) {
    case AirType::Join: ok = r.i32(msg.station); break;
    case AirType::JoinAck: ok = r.i32(msg.station) && r.f32(msg.captureDb) && readVirtualStart(r, msg); break;
    case AirType::JoinRefused: {
      uint8_t why;
      // The limits mirror the enumerators of JoinRefusal, so a new reason must raise the upper
      // one.
      ok = r.i32(msg.station) && r.u8(why) && why >= 1 && why <= 3;
      // why may be unset when a read failed, so it is used only if ok.
      msg.refusal = JoinRefusal(ok ? why : 1);
      break;
    }
    case AirType::Leave: ok = r.i32(msg.station); break;
    case AirType::Transmit: ok = readFrame(r, msg.frame); break;
    case AirType::Deliver:
      ok = r.f32(msg.rssi) && r.f32(msg.snr) && readFrame(r, msg.frame) && readStamp(r, msg);
      break;
    case AirType::Cut:
      ok = r.i32(msg.frame.sender) && r.u32(msg.frame.seq) && r.u64(msg.onAirNs) && readStamp(r, msg);
      break;
    case AirType::Wait:
      // The clock may be left out, and clockNs is then 0; a partial one fails.
      ok = r.i32(msg.station) && r.u32(msg.step) && r.u64(msg.deadlineNs) && (r.atEnd() || r.u64(msg.clockNs));
      break;
    case AirType::Busy: ok = r.i32(msg.station); break;
    case AirType::Advance: {
      uint8_t claimed = 0;
      ok = r.i32(msg.station) && r.u32(msg.step) && r.u64(msg.nowNs) && r.u8(claimed) && claimed <= 1;
      msg.claimed = claimed == 1;
      break;
    }
  }
  // Surplus bytes spoil a message: a Join is exactly 9 bytes, and one of 10 is refused. After
  // false, msg may be partly filled and should not be used.
  return ok && r.atEnd();
}

}  // namespace simradio

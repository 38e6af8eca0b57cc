#pragma once
// The datagrams between stations and the ether: join, join acknowledgement, transmission and
// delivery. Little-endian, versioned by the magic; anything that does not parse exactly is dropped.
#include <cstddef>
#include <cstdint>

#include "LoraTiming.h"

namespace simradio {

constexpr size_t AIR_PAYLOAD_MAX = 255;
/// Largest datagram of the protocol (a delivery of a full frame), with room to spare.
constexpr size_t AIR_DATAGRAM_MAX = 512;

/// One transmission as it leaves the sender's antenna.
struct AirFrame {
  int32_t sender = 0;
  uint32_t seq = 0;
  uint32_t freqHz = 0;
  LoraParams lora;
  uint8_t syncMsb = 0x14;
  uint8_t syncLsb = 0x24;
  /// Radiated power, dBm.
  float powerDbm = 0;
  uint8_t len = 0;
  uint8_t payload[AIR_PAYLOAD_MAX] = {};
};

/// Cut: a transmission stopped before its end (standby, sleep or a timeout during TX); the ether
/// passes it on so that receivers hear the frame end where the sender stopped.
enum class AirType : uint8_t {
  Join = 1,
  JoinAck = 2,
  Transmit = 3,
  Deliver = 4,
  JoinRefused = 5,
  Leave = 6,
  Cut = 7,
  // Virtual time: a station tells the ether it waits; a station woken from outside claims the
  // present instant; the ether moves a station's time on.
  Wait = 8,
  Busy = 9,
  Advance = 10,
};

/// The ether forgets a station that has not renewed its join for this long (stations renew every 5 s).
constexpr uint64_t STATION_EXPIRY_MS = 15000;

/// Why the ether turned a join down.
enum class JoinRefusal : uint8_t {
  IdTaken = 1,  // a live station at another address holds the id
  TooManyAtAddress = 2,
  MediumFull = 3,
};

/// What an ether that owns time tells a station that joins it.
struct VirtualStart {
  uint64_t nowNs = 0;
  /// Seed of the station's random sources, from the ether's seed and the station id.
  uint64_t seed = 0;
  int64_t wallAtZeroUs = 0;
};

struct AirMessage {
  AirType type = AirType::Join;
  int32_t station = 0;                         // Join, JoinAck, JoinRefused, Leave
  JoinRefusal refusal = JoinRefusal::IdTaken;  // JoinRefused
  float captureDb = 0;                         // JoinAck
  float rssi = 0;                              // Deliver
  float snr = 0;                               // Deliver
  uint64_t onAirNs = 0;                        // Cut: how long the frame was on the air
  AirFrame frame;                              // Transmit, Deliver; Cut: sender and seq only
  // Virtual time.
  bool virtualTime = false;  // JoinAck: the ether owns time (start is set)
  VirtualStart start;        // JoinAck
  /// Advance, and Deliver and Cut from an ether that owns time (stamped): the number of the
  /// ether's message to this station; Wait: the last one the station has dealt with.
  uint32_t step = 0;
  bool stamped = false;     // Deliver, Cut
  uint64_t nowNs = 0;       // Advance, stamped Deliver and Cut: the ether's time
  uint64_t deadlineNs = 0;  // Wait: when the station next needs time to move (UINT64_MAX: never)
  uint64_t clockNs = 0;     // Wait: the station's own clock, which may be ahead of the ether's time
  bool claimed = false;     // Advance: the answer to Busy
  /// Stamped Deliver and Cut: another message of the same batch follows at once, so the station
  /// deals with that too before it looks at anything else.
  bool more = false;
};

/// Each returns the datagram length written to buf (AIR_DATAGRAM_MAX bytes).
size_t encodeJoin(uint8_t* buf, int32_t station);
size_t encodeJoinAck(uint8_t* buf, int32_t station, float capture_db, const VirtualStart* start = nullptr);
size_t encodeJoinRefused(uint8_t* buf, int32_t station, JoinRefusal why);
size_t encodeLeave(uint8_t* buf, int32_t station);
size_t encodeTransmit(uint8_t* buf, const AirFrame& frame);
size_t encodeDeliver(uint8_t* buf, const AirFrame& frame, float rssi, float snr);
size_t encodeCut(uint8_t* buf, int32_t sender, uint32_t seq, uint64_t on_air_ns);
size_t encodeWait(uint8_t* buf, int32_t station, uint32_t step, uint64_t deadline_ns, uint64_t clock_ns = 0);
size_t encodeBusy(uint8_t* buf, int32_t station);
size_t encodeAdvance(uint8_t* buf, int32_t station, uint32_t step, uint64_t now_ns, bool claimed);
/// Appends the ether's step and time to an encoded Deliver or Cut of len bytes (and whether more of
/// its batch follows); the new length.
size_t stampStep(uint8_t* buf, size_t len, uint32_t step, uint64_t now_ns, bool more = false);

/// What a refusal means, for messages.
const char* joinRefusalText(JoinRefusal why);

/// Parses one datagram; false when it is not exactly one well-formed message.
bool decodeAirMessage(const uint8_t* buf, size_t len, AirMessage& msg);

}  // namespace simradio

#pragma once
#include <cstddef>
#include <cstdint>

#include "MillisecondClock.h"
#include "Packet.h"
#include "PacketManager.h"
#include "Radio.h"

namespace mesh {

/// What the receive handler wants done with a packet it was given.
typedef uint32_t DispatcherAction;

/// Give the packet back to the pool.
constexpr DispatcherAction DISPATCH_RELEASE = 0;
/// The handler kept the packet; the dispatcher forgets it.
constexpr DispatcherAction DISPATCH_HOLD = 1;
/// Send the same packet again with `priority` (0..254) after `delay_millis` (0..0xFFFFFF).
constexpr DispatcherAction DISPATCH_RETRANSMIT(uint8_t priority, uint32_t delay_millis) {
  return ((uint32_t)(priority + 1) << 24) | (delay_millis & 0xFFFFFF);
}

/// Sticky error bits, cleared only by begin().
constexpr uint16_t ERR_POOL_EMPTY = 0x01;
constexpr uint16_t ERR_CHANNEL_BUSY_TIMEOUT = 0x02;
constexpr uint16_t ERR_RECEIVE_STALLED = 0x04;

/// The radio-facing half of the mesh layer: decodes received frames into pooled packets, holds weak
/// floods back for a score-dependent delay, hands packets to onRecvPacket(), and feeds the outbound
/// queue to the radio under an airtime budget, listen-before-talk and a transmit time-out.
/// Every timing decision is a virtual hook so that the node tunes behaviour, not the algorithm.
class Dispatcher {
 public:
  /// Buffer sizes of one radio frame: reception reads up to 255 bytes into 256, transmission
  /// encodes into 255.
  static constexpr int RX_BUFFER_BYTES = 256;
  static constexpr int MAX_FRAME_BYTES = 255;

  Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr);
  virtual ~Dispatcher() = default;

  void begin();
  void loop();

  /// A free packet with empty path and payload, or null (setting ERR_POOL_EMPTY).
  Packet* obtainNewPacket();
  void releasePacket(Packet* packet);
  /// Queues the packet for transmission; an invalid path length byte or oversized payload releases it.
  void sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis = 0);

  /// Decodes one radio frame into `pkt`; false drops the frame.
  bool tryParsePacket(Packet* pkt, const uint8_t* raw, int len);

  bool millisHasNowPassed(uint64_t timestamp);
  uint64_t futureMillis(int millis_from_now);
  /// Records `at` as a candidate wake-up time for the main loop.
  void noteDue(uint64_t at);
  /// Milliseconds the main loop may idle before work is due, at most `max_millis`; starts a new
  /// round of noteDue().
  uint64_t millisUntilDue(uint64_t max_millis);

  uint64_t getTotalAirTime() const { return total_air_time; }
  uint64_t getReceiveAirTime() const { return rx_air_time; }
  uint32_t getNumSentFlood() const { return n_sent_flood; }
  uint32_t getNumSentDirect() const { return n_sent_direct; }
  uint32_t getNumRecvFlood() const { return n_recv_flood; }
  uint32_t getNumRecvDirect() const { return n_recv_direct; }
  uint16_t getErrFlags() const { return _err_flags; }
  bool isTransmitting() const { return outbound != nullptr; }

 protected:
  virtual DispatcherAction onRecvPacket(Packet* pkt) = 0;

  virtual void logRxRaw(float snr, float rssi, const uint8_t* raw, int len) {
    (void)snr, (void)rssi, (void)raw, (void)len;
  }
  virtual void logRx(Packet* packet, int len, float score) { (void)packet, (void)len, (void)score; }
  virtual void logTx(Packet* packet, int len) { (void)packet, (void)len; }
  virtual void logTxFail(Packet* packet, int len) { (void)packet, (void)len; }
  virtual const char* getLogDateTime() { return ""; }

  virtual float getAirtimeBudgetFactor() const { return 1.0f; }
  /// Milliseconds to hold a received flood back; weaker receptions wait longer.
  virtual int calcRxDelay(float score, uint32_t air_time) const;
  virtual uint32_t getCADFailRetryDelay() const { return 200; }
  virtual uint32_t getCADFailMaxDuration() const { return 4000; }
  virtual int getInterferenceThreshold() const { return 0; }
  virtual bool getCADEnabled() const { return false; }
  virtual int getAGCResetInterval() const { return 0; }
  virtual uint64_t getDutyCycleWindowMs() const { return 3600000; }

  void processRecvPacket(Packet* pkt);

  Packet* outbound;
  uint64_t outbound_expiry;
  uint64_t outbound_start;
  uint64_t total_air_time;
  uint64_t rx_air_time;
  uint64_t next_tx_time;
  uint64_t cad_busy_start;
  uint64_t radio_nonrx_start;
  uint64_t next_floor_calib_time;
  uint64_t next_agc_reset_time;
  bool prev_isrecv_mode;
  bool cad_busy;  // cad_busy_start is valid (the clock may legitimately read 0)
  uint32_t n_sent_flood, n_sent_direct;
  uint32_t n_recv_flood, n_recv_direct;
  uint64_t tx_budget_ms;
  uint64_t last_budget_update;
  uint64_t duty_cycle_window_ms;
  uint64_t due_at;
  bool due_set;
  PacketManager* _mgr;
  Radio* _radio;
  MillisecondClock* _ms;
  uint16_t _err_flags;

 private:
  float dutyFraction() const;
  void updateTxBudget();
  /// Delay until the budget holds `needed_ms` again, bounded so that it always fits futureMillis().
  int millisUntilBudget(uint64_t needed_ms) const;
  void checkRecv();
  void checkSend();
  void checkOutboundProgress();
  void finishOutbound(bool completed);
  /// The low 32 bits the queues keep, and the 64-bit time nearest to now that has them.
  uint32_t queueTime(uint64_t t) const { return (uint32_t)t; }
  uint64_t widenQueueTime(uint32_t t) const;
};

}  // namespace mesh

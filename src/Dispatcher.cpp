/*
 * Moves packets between a half-duplex radio and the packet queues, keeping transmissions within an
 * airtime budget that refills with time. Each loop() pass first settles a transmission in
 * progress, then handles one held-back packet, polls the radio for a frame, and finally tries to
 * send. begin() must run before the first pass, because it fills the budget and starts the clocks.
 * Time checks that fail and deadlines that are set also record when they fall due, and
 * millisUntilDue() turns the earliest of these into the time the caller may sleep.
 */
#include "Dispatcher.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace mesh {

namespace {

// A weak flood is never held back longer than this.
constexpr int MAX_RX_DELAY_MS = 32000;
// Floods whose delay comes out shorter than this are handled at once.
constexpr int MIN_RX_DELAY_MS = 50;
// Budget that must be left after a transmission before the next may start.
constexpr uint64_t MIN_TX_BUDGET_MS = 100;
constexpr uint64_t RECEIVE_STALL_MS = 8000;
constexpr int NOISE_FLOOR_CALIB_INTERVAL_MS = 2000;

// Clamps before the cast, since converting an out-of-range float to int8_t is undefined. The cast
// truncates toward zero: -7.3 dB becomes -29.2 and is stored as -29.
int8_t quarterDb(float snr) {
  float q = snr * 4.0f;
  if (!(q > -128.0f)) return -128;  // also catches NaN
  if (q > 127.0f) return 127;
  return (int8_t)q;
}

// The negated comparison sends NaN to INT_MAX as well, so a meaningless wait becomes the longest
// one and not an undefined conversion.
int clampToInt(double v) {
  if (!(v < (double)INT_MAX)) return INT_MAX;
  if (v < (double)INT_MIN) return INT_MIN;
  return (int)v;
}

// Without the cap, a delay above INT_MAX would turn negative in futureMillis() and fall due at
// once.
int clampDelay(uint64_t millis) { return millis > (uint64_t)INT_MAX ? INT_MAX : (int)millis; }

}  // namespace

Dispatcher::Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr)
    : outbound(nullptr),
      outbound_expiry(0),
      outbound_start(0),
      total_air_time(0),
      rx_air_time(0),
      next_tx_time(0),  // begin() starts the clock-dependent state: globals must not read clocks
      cad_busy_start(0),
      radio_nonrx_start(0),
      next_floor_calib_time(0),
      next_agc_reset_time(0),
      prev_isrecv_mode(true),
      cad_busy(false),
      n_sent_flood(0),
      n_sent_direct(0),
      n_recv_flood(0),
      n_recv_direct(0),
      tx_budget_ms(0),
      last_budget_update(0),
      duty_cycle_window_ms(3600000),
      due_at(0),
      due_set(false),
      _mgr(&mgr),
      _radio(&radio),
      _ms(&ms),
      _err_flags(0) {}

void Dispatcher::begin() {
  n_sent_flood = n_sent_direct = 0;
  n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
  uint64_t now = _ms->getMillis();
  next_tx_time = now;
  radio_nonrx_start = now;
  duty_cycle_window_ms = getDutyCycleWindowMs();
  // With a factor of 1 and a window of 3600000 ms, this starts at 1800000 ms of airtime.
  tx_budget_ms = (uint64_t)((float)duty_cycle_window_ms * dutyFraction());  // start with a full budget
  last_budget_update = now;
  _radio->begin();
  prev_isrecv_mode = _radio->isInRecvMode();
}

// Share of time the node may transmit: factor 0 gives 1, factor 1 gives 0.5, factor 9 gives 0.1.
// An infinite factor gives 0, so callers must check before dividing by it.
float Dispatcher::dutyFraction() const {
  float factor = getAirtimeBudgetFactor();
  if (!(factor >= 0.0f)) factor = 0.0f;  // a negative or NaN factor would make the duty meaningless
  return 1.0f / (1.0f + factor);
}

// Credits airtime for the time since the last credit, up to one window's share. At a duty of 0.5,
// 1 ms yields no whole millisecond and leaves the timestamp alone; at 2 ms one is credited.
void Dispatcher::updateTxBudget() {
  uint64_t now = _ms->getMillis();
  uint64_t elapsed = now - last_budget_update;
  float duty = dutyFraction();
  uint64_t max_budget = (uint64_t)((float)getDutyCycleWindowMs() * duty);
  uint64_t refill = (uint64_t)((float)elapsed * duty);
  if (refill > 0) {  // otherwise let short intervals add up
    tx_budget_ms += refill;
    if (tx_budget_ms > max_budget) tx_budget_ms = max_budget;
    last_budget_update = now;
  }
}

// Works from the stored budget without refilling it, so updateTxBudget() has to run first. With 40
// ms left, 100 needed and a duty of 0.5, the wait is 60 / 0.5 = 120 ms.
int Dispatcher::millisUntilBudget(uint64_t needed_ms) const {
  if (tx_budget_ms >= needed_ms) return 0;
  float duty = dutyFraction();
  double wait = duty > 0.0f ? (double)(needed_ms - tx_budget_ms) / duty : (double)duty_cycle_window_ms;
  // Never wait longer than a whole window: the budget is full again by then.
  if (wait > (double)duty_cycle_window_ms) wait = (double)duty_cycle_window_ms;
  return clampToInt(wait);
}

// The delay grows tenfold for each 1.0 the score drops, scaled by airtime. A score of 0.85 gives
// 0, a higher one a negative result that checkRecv() treats as immediate, and 0.55 with 400 ms of
// airtime gives about 398 ms.
int Dispatcher::calcRxDelay(float score, uint32_t air_time) const {
  return clampToInt(air_time * (std::pow(10.0, (double)(0.85f - score)) - 1.0));
}

// The comparison is strict, so a timestamp equal to the present has not passed yet; hence the
// wake-up is noted one millisecond after it. The signed difference keeps the order right if the
// counter wraps.
bool Dispatcher::millisHasNowPassed(uint64_t timestamp) {
  if ((int64_t)(_ms->getMillis() - timestamp) > 0) return true;
  noteDue(timestamp + 1);
  return false;
}

// Also registers the result as a wake-up time, so a deadline made here cannot be slept through.
uint64_t Dispatcher::futureMillis(int millis_from_now) {
  uint64_t at = _ms->getMillis() + (int64_t)millis_from_now;
  noteDue(at);
  return at;
}

void Dispatcher::noteDue(uint64_t at) {
  if (!due_set || (int64_t)(at - due_at) < 0) {
    due_at = at;
    due_set = true;
  }
}

uint64_t Dispatcher::widenQueueTime(uint32_t t) const {
  // The queues keep the low 32 bits; the nearest 64-bit time with those bits is the one meant,
  // since nothing is ever queued more than 2^31 ms ahead.
  uint64_t now = _ms->getMillis();
  // The signed 32-bit difference works across a wrap of the low half: with now at 0xFFFFFFF0 and t
  // at 0x10, it is 32 and the result is 0x100000010.
  return now + (int64_t)(int32_t)(t - (uint32_t)now);
}

// Call after loop(): it uses up the wake-up times gathered during the pass and clears them, so the
// next pass has to note its own. Returns 0 if something is overdue and max_millis if nothing is
// due sooner.
uint64_t Dispatcher::millisUntilDue(uint64_t max_millis) {
  uint64_t now = _ms->getMillis();
  uint32_t at;
  if (_mgr->getNextOutboundAfter(queueTime(now), at)) noteDue(widenQueueTime(at));
  // Held receptions are not processed while a transmission is on the air, so counting an overdue
  // one would make the wait 0 on each call until the transmission ends.
  if (outbound == nullptr && _mgr->getNextInboundAt(at)) noteDue(widenQueueTime(at));
  int poll = _radio->pollMillis();
  if (poll >= 0) noteDue(now + poll);

  uint64_t result = max_millis;
  if (due_set) {
    int64_t until = (int64_t)(due_at - now);
    if (until <= 0) {
      result = 0;
    } else if ((uint64_t)until < max_millis) {
      result = (uint64_t)until;
    }
  }
  due_set = false;
  return result;
}

// Returns null and raises an error flag when the pool is empty. Otherwise the caller owns the
// packet and must queue or release it; only the fields below are reset here.
Packet* Dispatcher::obtainNewPacket() {
  Packet* pkt = _mgr->allocNew();
  if (pkt == nullptr) {
    _err_flags |= ERR_POOL_EMPTY;
    return nullptr;
  }
  pkt->path_len = 0;
  pkt->payload_len = 0;
  pkt->_snr = 0;
  return pkt;
}

void Dispatcher::releasePacket(Packet* packet) { _mgr->free(packet); }

// Takes over the packet in either case, queued or released, so the caller must not use it
// afterwards.
void Dispatcher::sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (packet->isMarkedDoNotRetransmit() || !Packet::isValidPathLen((uint8_t)packet->path_len) ||
      packet->payload_len > MAX_PAYLOAD_BYTES) {
    releasePacket(packet);
    return;
  }
  _mgr->queueOutbound(packet, priority, queueTime(futureMillis(clampDelay(delay_millis))));
}

// Reads header, optional four bytes of transport codes, path length, path and payload, in that
// order. On false the packet may be partly filled and still belongs to the caller.
bool Dispatcher::tryParsePacket(Packet* pkt, const uint8_t* raw, int len) {
  if (len < 1) return false;
  pkt->header = raw[0];
  if (pkt->getPayloadVer() != 0) return false;

  int i = 1;
  if (pkt->hasTransportCodes()) {
    if (len < 5) return false;
    pkt->transport_codes[0] = (uint16_t)(raw[1] | (raw[2] << 8));
    pkt->transport_codes[1] = (uint16_t)(raw[3] | (raw[4] << 8));
    i = 5;
  } else {
    pkt->transport_codes[0] = pkt->transport_codes[1] = 0;
  }

  if (len <= i) return false;  // no path length byte
  pkt->path_len = raw[i++];
  if ((pkt->path_len >> 6) == 3) return false;  // hash size 4 does not exist
  int path_bytes = pkt->getPathByteLen();
  // Both limits must hold before the copy: the path has to fit the packet's array and lie wholly
  // inside the frame.
  if (path_bytes > MAX_PATH_BYTES || len < i + path_bytes) return false;
  memcpy(pkt->path, &raw[i], path_bytes);
  i += path_bytes;

  // May be zero, when the frame ends right after the path; such a packet is accepted.
  int payload_len = len - i;
  if (payload_len > MAX_PAYLOAD_BYTES) return false;
  pkt->payload_len = (uint16_t)payload_len;
  memcpy(pkt->payload, &raw[i], payload_len);
  return true;
}

void Dispatcher::loop() {
  if (millisHasNowPassed(next_floor_calib_time)) {
    _radio->triggerNoiseFloorCalibrate(getInterferenceThreshold());
    _radio->setCADEnabled(getCADEnabled());
    next_floor_calib_time = futureMillis(NOISE_FLOOR_CALIB_INTERVAL_MS);
  }
  _radio->loop();

  bool is_recv = _radio->isInRecvMode();
  uint64_t now = _ms->getMillis();
  if (is_recv != prev_isrecv_mode) {
    prev_isrecv_mode = is_recv;
    if (!is_recv) radio_nonrx_start = now;
  }
  if (!is_recv && now - radio_nonrx_start > RECEIVE_STALL_MS) _err_flags |= ERR_RECEIVE_STALLED;

  if (outbound != nullptr) {
    if (_radio->isSendComplete()) {
      finishOutbound(true);
    } else if (millisHasNowPassed(outbound_expiry)) {
      finishOutbound(false);
    } else {
      return;  // nothing is received, processed or sent while a transmission is on the air
    }
    // A finished transmission restarts the AGC countdown, so a reset that came due meanwhile waits
    // another full interval.
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  if (getAGCResetInterval() > 0 && millisHasNowPassed(next_agc_reset_time)) {
    _radio->resetAGC();
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  Packet* pkt = _mgr->getNextInbound(queueTime(_ms->getMillis()));
  if (pkt != nullptr) processRecvPacket(pkt);

  checkRecv();
  checkSend();
}

// Charges the measured time on the air only if the send completed; after a timeout the budget and
// next_tx_time stay as they were.
void Dispatcher::finishOutbound(bool completed) {
  if (completed) {
    uint64_t t = _ms->getMillis() - outbound_start;
    total_air_time += t;
    // Refill before charging, because the charge stops at zero. With 300 ms left, 200 to credit
    // and 400 used, this order leaves 100; the reverse would leave 200.
    updateTxBudget();
    tx_budget_ms = tx_budget_ms > t ? tx_budget_ms - t : 0;
    if (tx_budget_ms < MIN_TX_BUDGET_MS) {
      next_tx_time = futureMillis(millisUntilBudget(MIN_TX_BUDGET_MS));
    } else {
      next_tx_time = _ms->getMillis();
    }
  }
  _radio->onSendFinished();
  int len = 2 + outbound->getPathByteLen() + outbound->payload_len;
  if (completed) {
    logTx(outbound, len);
    if (outbound->isRouteFlood()) {
      n_sent_flood++;
    } else {
      n_sent_direct++;
    }
  } else {
    logTxFail(outbound, len);  // not retried
  }
  releasePacket(outbound);
  outbound = nullptr;
}

void Dispatcher::checkRecv() {
  uint8_t raw[RX_BUFFER_BYTES];
  int len = _radio->recvRaw(raw, MAX_FRAME_BYTES);
  if (len <= 0 || len > MAX_FRAME_BYTES) return;

  float snr = _radio->getLastSNR();
  logRxRaw(snr, _radio->getLastRSSI(), raw, len);

  Packet* pkt = _mgr->allocNew();
  if (pkt == nullptr) return;  // pool exhausted: the frame is lost
  if (!tryParsePacket(pkt, raw, len)) {
    _mgr->free(pkt);
    return;
  }

  pkt->_snr = quarterDb(snr);
  float score = _radio->packetScore(snr, len);
  uint32_t air_time = _radio->getEstAirtimeFor(len);
  rx_air_time += air_time;
  logRx(pkt, pkt->getRawLength(), score);

  if (pkt->isRouteFlood()) {
    n_recv_flood++;
    // Hold weaker receptions back, so that the strongest copy of a flood is forwarded first.
    int delay = calcRxDelay(score, air_time);
    if (delay < MIN_RX_DELAY_MS) {
      processRecvPacket(pkt);
    } else {
      if (delay > MAX_RX_DELAY_MS) delay = MAX_RX_DELAY_MS;
      _mgr->queueInbound(pkt, queueTime(futureMillis(delay)));
    }
  } else {
    n_recv_direct++;
    processRecvPacket(pkt);
  }
}

// An action other than release or hold packs priority plus one in the top byte and a delay in
// milliseconds in the low 24 bits: 0x030001F4 means priority 2 after 500 ms. On hold, the packet
// stays with the hook.
void Dispatcher::processRecvPacket(Packet* pkt) {
  DispatcherAction action = onRecvPacket(pkt);
  if (action == DISPATCH_RELEASE) {
    releasePacket(pkt);
  } else if (action != DISPATCH_HOLD) {
    // A hook may have marked the packet meanwhile; such a packet must never go on the air again.
    if (pkt->isMarkedDoNotRetransmit() || !Packet::isValidPathLen((uint8_t)pkt->path_len)) {
      releasePacket(pkt);
      return;
    }
    uint8_t priority = (uint8_t)((action >> 24) - 1);
    _mgr->queueOutbound(pkt, priority, queueTime(futureMillis((int)(action & 0xFFFFFF))));
  }
}

void Dispatcher::checkSend() {
  uint64_t now = _ms->getMillis();
  if (_mgr->getOutboundCount(queueTime(now)) == 0) return;

  updateTxBudget();
  // A new send needs budget for at least half a frame of maximum length, whatever the size of the
  // packet waiting.
  uint64_t half_frame = _radio->getEstAirtimeFor(MAX_FRAME_BYTES) / 2;
  if (tx_budget_ms < half_frame) {
    next_tx_time = futureMillis(millisUntilBudget(half_frame));
    return;
  }
  if (!millisHasNowPassed(next_tx_time)) return;

  if (_radio->isReceiving()) {  // listen before talk
    if (!cad_busy) {
      cad_busy = true;
      cad_busy_start = now;
    }
    if (now - cad_busy_start > getCADFailMaxDuration()) {
      _err_flags |= ERR_CHANNEL_BUSY_TIMEOUT;  // send anyway rather than block forever
    } else {
      next_tx_time = futureMillis(clampDelay(getCADFailRetryDelay()));
      return;
    }
  }
  // Ends the busy spell, so that the next one is timed from its own start.
  cad_busy = false;
  cad_busy_start = 0;

  outbound = _mgr->getNextOutbound(queueTime(now));
  if (outbound == nullptr) return;

  uint8_t raw[MAX_FRAME_BYTES];
  // Must precede writeTo(), which fills a buffer of exactly MAX_FRAME_BYTES.
  if (outbound->getRawLength() > MAX_FRAME_BYTES) {
    releasePacket(outbound);
    outbound = nullptr;
    return;
  }
  int len = outbound->writeTo(raw);
  // Allows half as much again as the estimate, so 200 ms gives 300, before loop() gives the
  // transmission up.
  uint64_t max_airtime = (uint64_t)_radio->getEstAirtimeFor(len) * 3 / 2;
  outbound_start = _ms->getMillis();
  // A refused start drops the packet without charging the budget or trying again.
  if (!_radio->startSendRaw(raw, len)) {
    logTxFail(outbound, outbound->getRawLength());
    releasePacket(outbound);
    outbound = nullptr;
    return;
  }
  outbound_expiry = futureMillis(clampDelay(max_airtime));
}

}  // namespace mesh

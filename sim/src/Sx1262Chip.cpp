/*
 * Simulates an SX1262 LoRa radio at the level of its SPI frames, BUSY and DIO1 pins, and the
 * frames it sends and hears. Entry points that carry a time, such as transfer, arrive and
 * cutShort, first call advance, which runs overdue deadlines in time order, so the result does not
 * depend on how late the caller comes. A command that changes mode only starts a busy period with
 * a Completion; the mode and its activity begin in complete when that period ends. Arriving frames
 * are kept in _air, and one of them at a time may be locked and walked through preamble, sync,
 * header and payload by lockEvent. Results reach the driver through raise and updatePins, and the
 * medium through the ChipHost callbacks.
 */
#include "Sx1262Chip.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "AirPhysics.h"

namespace simradio {

namespace {

namespace op {
constexpr uint8_t NOP = 0x00;  // a 7-byte frame of this opcode is ResetStats
constexpr uint8_t CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t CLEAR_DEVICE_ERRORS = 0x07;
constexpr uint8_t SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t WRITE_REGISTER = 0x0D;
constexpr uint8_t WRITE_BUFFER = 0x0E;
constexpr uint8_t GET_STATS = 0x10;
constexpr uint8_t GET_PACKET_TYPE = 0x11;
constexpr uint8_t GET_IRQ_STATUS = 0x12;
constexpr uint8_t GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t GET_PACKET_STATUS = 0x14;
constexpr uint8_t GET_RSSI_INST = 0x15;
constexpr uint8_t GET_DEVICE_ERRORS = 0x17;
constexpr uint8_t READ_REGISTER = 0x1D;
constexpr uint8_t READ_BUFFER = 0x1E;
constexpr uint8_t SET_STANDBY = 0x80;
constexpr uint8_t SET_RX = 0x82;
constexpr uint8_t SET_TX = 0x83;
constexpr uint8_t SET_SLEEP = 0x84;
constexpr uint8_t SET_RF_FREQUENCY = 0x86;
constexpr uint8_t SET_CAD_PARAMS = 0x88;
constexpr uint8_t CALIBRATE = 0x89;
constexpr uint8_t SET_PACKET_TYPE = 0x8A;
constexpr uint8_t SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t SET_TX_PARAMS = 0x8E;
constexpr uint8_t SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t SET_RX_DUTY_CYCLE = 0x94;
constexpr uint8_t SET_PA_CONFIG = 0x95;
constexpr uint8_t SET_REGULATOR_MODE = 0x96;
constexpr uint8_t SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t CALIBRATE_IMAGE = 0x98;
constexpr uint8_t SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t STOP_TIMER_ON_PREAMBLE = 0x9F;
constexpr uint8_t SET_LORA_SYMB_NUM_TIMEOUT = 0xA0;
constexpr uint8_t GET_STATUS = 0xC0;
constexpr uint8_t SET_FS = 0xC1;
constexpr uint8_t SET_CAD = 0xC5;
constexpr uint8_t SET_TX_CONTINUOUS_WAVE = 0xD1;
constexpr uint8_t SET_TX_INFINITE_PREAMBLE = 0xD2;
}  // namespace op

constexpr size_t RESET_STATS_FRAME_LEN = 7;
constexpr uint8_t PACKET_TYPE_GFSK = 0;
constexpr uint8_t PACKET_TYPE_LORA = 1;
// As an RX timeout this value selects continuous reception. SetTx has no such case: there it is an
// ordinary timeout of 16777215 steps, about 262 s.
constexpr uint32_t RX_CONTINUOUS = 0xFFFFFF;
constexpr uint16_t XOSC_START_ERR = 0x0020;
// The low five error bits, which calibrate clears. XOSC_START_ERR lies just above them and so
// survives a calibration.
constexpr uint16_t CALIBRATION_ERRORS = 0x001F;
constexpr uint8_t OCP_SX1262 = 0x38;
constexpr uint8_t OCP_SX1261 = 0x18;

constexpr uint64_t NS_PER_US = 1000;
/// Timer step of every timeout and period parameter: 15.625 us.
constexpr uint64_t TIMER_STEP_NS = 15625;
/// BUSY time of a command that changes no mode (the chip raises BUSY within 600 ns of NSS rising).
constexpr uint64_t COMMAND_PROCESSING_NS = 2 * NS_PER_US;
/// A busy period at least this long wakes the library's thread at its end even for a driver that
/// polls BUSY: such a wait may be slept through rather than polled.
constexpr uint64_t SIGNALLED_BUSY_NS = 10 * NS_PER_US;
/// Start-up after reset and a cold wake-up, including the automatic calibration.
constexpr uint64_t COLD_START_NS = 3500 * NS_PER_US;
constexpr uint64_t WARM_START_NS = 340 * NS_PER_US;
/// After SetSleep the chip saves its context and ignores SPI.
constexpr uint64_t SLEEP_SAVE_NS = 500 * NS_PER_US;
/// Calibrate with any block selected.
constexpr uint64_t CALIBRATE_NS = 3500 * NS_PER_US;
/// PA ramp time for each SetTxParams ramp code, us.
constexpr uint64_t RAMP_US[8] = {10, 20, 40, 80, 200, 800, 1700, 3400};
/// How long a finished signal is remembered (for scans and packet status that end later).
constexpr uint64_t AIR_MEMORY_NS = 1000000000ull;
// Cap on the remembered signals; arrive drops the oldest one to make room for a new one.
constexpr size_t AIR_SIGNALS_MAX = 1024;
constexpr double GFSK_DEFAULT_BITRATE = 4800.0;
constexpr double XTAL_HZ = 32e6;

/// Mode switching times from NSS rise to BUSY fall, us; 0 where no figure is published.
uint64_t transitionUs(ChipMode from, ChipMode to) {
  switch (from) {
    case ChipMode::StandbyRc:
      return to == ChipMode::StandbyXosc ? 31
             : to == ChipMode::Fs        ? 50
             : to == ChipMode::Rx        ? 83
             : to == ChipMode::Tx        ? 126
                                         : 0;
    case ChipMode::StandbyXosc:
      return to == ChipMode::Fs ? 40 : to == ChipMode::Rx ? 62 : to == ChipMode::Tx ? 105 : 0;
    case ChipMode::Fs: return to == ChipMode::Rx ? 41 : to == ChipMode::Tx ? 76 : 0;
    case ChipMode::Rx: return to == ChipMode::Fs ? 15 : to == ChipMode::Tx ? 92 : 0;
    // Switches out of Tx, Sleep and Starting have no figure here; switchNs turns the 0 into the
    // ordinary 2 us command time.
    default: return 0;
  }
}

uint8_t modeCode(ChipMode m) {
  switch (m) {
    case ChipMode::StandbyRc: return 2;
    case ChipMode::StandbyXosc: return 3;
    case ChipMode::Fs: return 4;
    case ChipMode::Rx: return 5;
    case ChipMode::Tx: return 6;
    // Sleep and Starting land here, but transfer answers 0xFF in both, so this code does not go
    // out as a status.
    default: return 0;
  }
}

/// A power reading as the chip encodes it: -value/2 dBm, 0 .. -127.5 dBm.
uint8_t rssiByte(double dbm) { return uint8_t(std::clamp(std::lround(-2.0 * dbm), 0l, 255l)); }

// Signed quarter decibels in two's complement: -7.5 dB becomes -30, sent as 0xE2. The clamp keeps
// the value within -32 .. 31.75 dB, so that the narrowing cast cannot flip its sign.
uint8_t snrByte(double db) { return uint8_t(int8_t(std::clamp(std::lround(4.0 * db), -128l, 127l))); }

// Big-endian, as the chip takes its timeouts: the bytes 00 01 40 give 320 steps, which is 5 ms.
uint32_t u24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Writes a reply byte only if the driver clocked that far, so a short frame gets a truncated reply
// instead of an overrun.
void put(uint8_t* in, size_t len, size_t at, uint8_t value) {
  if (at < len) in[at] = value;
}

uint64_t symbolNsOf(const LoraParams& p) { return secondsToNanos(symbolSeconds(p)); }

// Length shared by two half-open intervals: 10..50 and 40..90 give 10. Intervals that only touch,
// or lie apart, give 0; the comparison keeps the unsigned subtraction from wrapping.
uint64_t overlapNs(uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) {
  uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
  return hi > lo ? hi - lo : 0;
}

/// Preamble symbols the receiver needs: the detection window, or the whole preamble if shorter.
double detectSymbols(const LoraParams& p) { return std::min(PREAMBLE_DETECT_SYMBOLS, double(p.preamble)); }

/// Start of the part of a frame that must stay clean: the last detection-window preamble symbols on.
uint64_t criticalStart(uint64_t start, const LoraParams& p) {
  // A preamble shorter than the detection window has nothing to spare, so the whole frame is
  // critical; without the lower bound of 0 the start would move before the frame.
  double skip = std::max(0.0, double(p.preamble) - PREAMBLE_DETECT_SYMBOLS);
  return start + secondsToNanos(skip * symbolSeconds(p));
}

// Codes 0 to 4 mean 1, 2, 4, 8 and 16 symbols; the default code 3 thus scans 8.
unsigned cadSymbols(uint8_t code) { return 1u << std::min<uint8_t>(code, 4); }

// The divisor is 2^25, so one step is 32 MHz / 2^25, about 0.95 Hz. The reset word 0x39300000 is
// 915 * 2^20 and gives exactly 915000000.
uint32_t frequencyHz(uint32_t word) { return uint32_t(std::llround(double(word) * XTAL_HZ / 33554432.0)); }

}  // namespace

// The low bit of the seed is forced on because a xorshift generator started at 0 would return 0
// for ever; a seed of 0 becomes 1.
Sx1262Chip::Sx1262Chip(ChipHost& host, uint64_t rng_seed)
    : _host(host), _rng(rng_seed | 1), _captureDb(CAPTURE_DB_DEFAULT) {
  // powerOnState leaves mode and BUSY to its caller. A new chip is put straight into StandbyRc
  // with BUSY low, whereas reset goes through Starting and the boot delay.
  powerOnState(0);
  _mode = ChipMode::StandbyRc;
  _busy = false;
  _reportedBusy = 0;
  _reportedDio1 = 0;
}

// ---------------------------------------------------------------------------------------------
// Transactions

void Sx1262Chip::transfer(uint64_t now, const uint8_t* out, size_t len, uint8_t* in) {
  // The code below reads out[0], so an empty frame has to end here.
  if (len == 0) return;
  // Either buffer may be null: a missing out is clocked as zeros, a missing in goes to a scratch
  // buffer. When both are given they must not overlap, because in is filled before the command in
  // out is read.
  std::vector<uint8_t> zeros, sink;
  if (!out) {
    zeros.assign(len, 0);
    out = zeros.data();
  }
  if (!in) {
    sink.resize(len);
    in = sink.data();
  }
  // Must come before the mode and BUSY checks: a start-up or command that has ended by now has to
  // be completed first, or this frame would be refused wrongly.
  advance(now);
  if (_mode == ChipMode::Starting) {
    memset(in, 0xFF, len);
    return;
  }
  if (_mode == ChipMode::Sleep) {
    memset(in, 0xFF, len);
    // Chip select does not wake the chip while it is still saving its context; it stays asleep and
    // the driver has to try again later.
    if (now - _sleptAt < SLEEP_SAVE_NS) return;
    // Chip select falling wakes the chip; this transaction itself is lost.
    if (_warmSleep) {
      // A warm sleep loses only the registers outside the retention list, while a cold one starts
      // again from power-on values. In both cases the loss is applied here, on waking, and not
      // when the chip goes to sleep.
      _regs.loseUnretained();
    } else {
      powerOnState(now);
    }
    // The old busy period had no end (setSleep set it to NEVER); beginBusy gives it one, after
    // which complete enters StandbyRc.
    _mode = ChipMode::Starting;
    beginBusy(now, _warmSleep ? WARM_START_NS : COLD_START_NS, Completion::Wake);
    return;
  }
  // Unless a read command overwrites them, reply bytes carry the status as it was before this
  // command ran. A refused command therefore still gets a valid status back.
  memset(in, statusByte(), len);
  // A command sent while BUSY is high is not taken, except SetSleep, which drivers send without waiting.
  if (_busy && out[0] != op::SET_SLEEP) return;
  execute(now, out, len, in);
}

void Sx1262Chip::execute(uint64_t now, const uint8_t* out, size_t len, uint8_t* in) {
  // Read commands leave _cmdStatus alone, so a driver can poll flags and buffers without losing
  // the outcome of its last command.
  if (executeRead(out[0], out, len, in)) {
    // Filled in here because the reading depends on the time, which executeRead is not given.
    if (out[0] == op::GET_RSSI_INST) put(in, len, 2, rssiInstByte(now));
  } else {
    CommandStatus st = executeWrite(now, out, len);
    bool leaves_status =
        (out[0] == op::NOP && len != RESET_STATS_FRAME_LEN) || out[0] == op::CLEAR_IRQ_STATUS;
    // A plain NOP or ClearIrqStatus that succeeds keeps the earlier status, for example TxDone,
    // readable. If ClearIrqStatus is malformed, its error is recorded all the same.
    if (!leaves_status || st != CommandStatus::Ok) _cmdStatus = st;
  }
  // Commands that switch modes have already raised BUSY with their own duration and completion,
  // which must not be replaced. The others get the short 2 us period, which leaves the mode and a
  // running reception as they are.
  if (!_busy) beginBusy(now, COMMAND_PROCESSING_NS, Completion::Ready);
}

// Returns false for an opcode that is not a read, and execute then hands the frame to
// executeWrite. Apart from GetStatus and the two block reads, reply data starts at byte 2, after
// the opcode and one status byte.
bool Sx1262Chip::executeRead(uint8_t opcode, const uint8_t* out, size_t len, uint8_t* in) {
  switch (opcode) {
    case op::GET_STATUS:
      // The bytes after the opcode carry the status with its top bit cleared, so StandbyRc
      // contributes 0x20 here against 0xA0 in the default fill.
      for (size_t i = 1; i < len; i++) in[i] = statusByte() & 0x7F;
      return true;
    case op::GET_PACKET_TYPE: put(in, len, 2, _packetType); return true;
    case op::GET_IRQ_STATUS:
      put(in, len, 2, uint8_t(_irq >> 8));
      put(in, len, 3, uint8_t(_irq));
      return true;
    case op::GET_RX_BUFFER_STATUS:
      put(in, len, 2, _rxLength);
      put(in, len, 3, _rxPointer);
      return true;
    case op::GET_PACKET_STATUS:
      if (_packetType == PACKET_TYPE_LORA) {
        put(in, len, 2, _rssiPkt);
        put(in, len, 3, _snrPkt);
        put(in, len, 4, _signalRssiPkt);
      } else {
        for (size_t i = 2; i < 5; i++) put(in, len, i, 0);
      }
      return true;
    case op::GET_RSSI_INST: return true;
    case op::GET_STATS: {
      const uint16_t stats[3] = {_statsRx, _statsCrc, _statsHeader};
      for (int i = 0; i < 3; i++) {
        put(in, len, size_t(2 + 2 * i), uint8_t(stats[i] >> 8));
        put(in, len, size_t(3 + 2 * i), uint8_t(stats[i]));
      }
      return true;
    }
    case op::GET_DEVICE_ERRORS:
      put(in, len, 2, uint8_t(_deviceErrors >> 8));
      put(in, len, 3, uint8_t(_deviceErrors));
      return true;
    case op::READ_REGISTER:
      // Opcode, two address bytes and one status byte come before the data. The length test also
      // keeps the address from being read out of a frame too short to hold it.
      if (len > 4) readRegisters(uint16_t(out[1] << 8 | out[2]), in + 4, len - 4);
      return true;
    case op::READ_BUFFER:
      // The 8-bit index wraps within the 256-byte buffer: four bytes from offset 0xFE come from
      // 0xFE, 0xFF, 0x00 and 0x01.
      for (size_t i = 3; i < len; i++) in[i] = _buffer[uint8_t(out[1] + (i - 3))];
      return true;
    default: return false;
  }
}

void Sx1262Chip::readRegisters(uint16_t addr, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint16_t a = uint16_t(addr + i);
    // The random generator samples the receiver's noise: fresh bits on every read, but only in RX.
    if (a >= reg::RANDOM_NUMBER_0 && a < reg::RANDOM_NUMBER_0 + 4 && _mode == ChipMode::Rx)
      _regs.set(a, uint8_t(random32()));
    dst[i] = _regs.read(a);
  }
}

// Lengths and ranges are checked before anything is stored, so a refused command leaves the
// settings as they were. A malformed frame gives ProcessingError; a well-formed one in the wrong
// mode or packet type gives ExecutionFailure.
CommandStatus Sx1262Chip::executeWrite(uint64_t now, const uint8_t* out, size_t len) {
  const uint8_t* p = out + 1;
  // transfer guarantees len >= 1, so this cannot wrap. With n == 0, p points past the end of the
  // frame, hence each case tests the length before it reads p.
  const size_t n = len - 1;
  auto exactly = [n](size_t want) { return n == want; };
  constexpr CommandStatus BAD = CommandStatus::ProcessingError;
  switch (out[0]) {
    case op::NOP:
      if (len == RESET_STATS_FRAME_LEN) _statsRx = _statsCrc = _statsHeader = 0;
      return CommandStatus::Ok;
    case op::SET_SLEEP: return exactly(1) ? setSleep(now, p[0]) : BAD;
    case op::SET_STANDBY: return exactly(1) ? setStandby(now, p[0]) : BAD;
    case op::SET_FS:
      if (!exactly(0)) return BAD;
      stopActivity(now);
      // switchNs measures from the mode still in force, as stopActivity leaves _mode alone; the
      // chip counts as being in Fs only when complete runs.
      beginBusy(now, switchNs(ChipMode::Fs), Completion::Fs);
      return CommandStatus::Ok;
    case op::SET_TX: return exactly(3) ? setTx(now, u24(p)) : BAD;
    case op::SET_RX: return exactly(3) ? setRx(now, u24(p)) : BAD;
    case op::SET_RX_DUTY_CYCLE: return exactly(6) ? setRx(now, RX_CONTINUOUS) : BAD;
    case op::SET_CAD: return exactly(0) ? setCad(now) : BAD;
    case op::SET_TX_CONTINUOUS_WAVE:
    case op::SET_TX_INFINITE_PREAMBLE:
      if (!exactly(0)) return BAD;
      stopActivity(now);
      beginBusy(now, switchNs(ChipMode::Tx), Completion::StartCarrier);
      return CommandStatus::Ok;
    case op::STOP_TIMER_ON_PREAMBLE:
      if (!exactly(1) || p[0] > 1) return BAD;
      _stopOnPreamble = p[0];
      return CommandStatus::Ok;
    case op::SET_REGULATOR_MODE:
      if (!exactly(1) || p[0] > 1) return BAD;
      _regulator = p[0];
      return CommandStatus::Ok;
    case op::CALIBRATE: return exactly(1) ? calibrate(now, p[0]) : BAD;
    case op::CALIBRATE_IMAGE: return exactly(2) ? CommandStatus::Ok : BAD;
    case op::SET_PA_CONFIG: return exactly(4) ? setPaConfig(p) : BAD;
    case op::SET_RX_TX_FALLBACK_MODE:
      if (!exactly(1)) return BAD;
      if (p[0] == 0x20) {
        _fallback = ChipMode::StandbyRc;
      } else if (p[0] == 0x30) {
        _fallback = ChipMode::StandbyXosc;
      } else if (p[0] == 0x40) {
        _fallback = ChipMode::Fs;
      } else {
        return BAD;
      }
      return CommandStatus::Ok;
    case op::WRITE_REGISTER:
      // The silicon takes data bytes as they come: an address with none writes nothing.
      if (n < 2) return BAD;
      // The address advances with each data byte, so one frame can write a block of neighbouring
      // registers.
      for (size_t i = 2; i < n; i++) _regs.write(uint16_t((p[0] << 8 | p[1]) + (i - 2)), p[i]);
      return CommandStatus::Ok;
    case op::WRITE_BUFFER:
      if (n < 1) return BAD;
      // The offset wraps at 256, as it does when the buffer is read.
      for (size_t i = 1; i < n; i++) _buffer[uint8_t(p[0] + (i - 1))] = p[i];
      return CommandStatus::Ok;
    case op::SET_DIO_IRQ_PARAMS:
      if (!exactly(8)) return BAD;
      _irqMask = uint16_t(p[0] << 8 | p[1]);
      _dio1Mask = uint16_t(p[2] << 8 | p[3]);
      _dio2Mask = uint16_t(p[4] << 8 | p[5]);
      _dio3Mask = uint16_t(p[6] << 8 | p[7]);
      // New masks can raise or drop DIO1 at once for a flag that is already latched.
      updatePins();
      return CommandStatus::Ok;
    case op::CLEAR_IRQ_STATUS:
      if (!exactly(2)) return BAD;
      // Only the bits set in the parameter are cleared. DIO1 falls if no flag routed to it is
      // left, and stays high otherwise.
      _irq &= uint16_t(~(p[0] << 8 | p[1]));
      updatePins();
      return CommandStatus::Ok;
    case op::SET_DIO2_AS_RF_SWITCH_CTRL:
      if (!exactly(1) || p[0] > 1) return BAD;
      _dio2RfSwitch = p[0];
      return CommandStatus::Ok;
    case op::SET_DIO3_AS_TCXO_CTRL:
      if (!exactly(4) || p[0] > 7) return BAD;
      _dio3Tcxo = true;
      return CommandStatus::Ok;
    case op::SET_RF_FREQUENCY:
      if (!exactly(4)) return BAD;
      _frequencyWord = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      return CommandStatus::Ok;
    case op::SET_PACKET_TYPE:
      if (!exactly(1) || p[0] > PACKET_TYPE_LORA) return BAD;
      // The packet type decides how the later parameter frames are parsed, and it can change only
      // in standby.
      if (_mode != ChipMode::StandbyRc && _mode != ChipMode::StandbyXosc)
        return CommandStatus::ExecutionFailure;
      _packetType = p[0];
      return CommandStatus::Ok;
    case op::SET_TX_PARAMS:
      // The ramp code indexes RAMP_US, which has eight entries; this check is what keeps setTx
      // within the table.
      if (!exactly(2) || p[1] > 7) return BAD;
      _txPower = int8_t(p[0]);
      _rampCode = p[1];
      return CommandStatus::Ok;
    case op::SET_MODULATION_PARAMS: return setModulationParams(p, n);
    case op::SET_PACKET_PARAMS: return setPacketParams(p, n);
    case op::SET_CAD_PARAMS:
      if (!exactly(7) || p[0] > 4 || p[3] > 1) return BAD;
      _cadSymbolCode = p[0];
      _cadDetPeak = p[1];
      _cadDetMin = p[2];
      _cadExitMode = p[3];
      _cadTimeout = u24(p + 4);
      return CommandStatus::Ok;
    case op::SET_BUFFER_BASE_ADDRESS:
      if (!exactly(2)) return BAD;
      _txBase = p[0];
      _rxBase = p[1];
      return CommandStatus::Ok;
    case op::SET_LORA_SYMB_NUM_TIMEOUT:
      if (!exactly(1)) return BAD;
      _symbNumTimeout = p[0];
      return CommandStatus::Ok;
    case op::CLEAR_DEVICE_ERRORS:
      if (!exactly(2)) return BAD;
      _deviceErrors = 0;
      return CommandStatus::Ok;
    default: return BAD;
  }
}

CommandStatus Sx1262Chip::setSleep(uint64_t now, uint8_t config) {
  // A frame still being sent is cut, and the medium is told, before the chip goes silent.
  stopActivity(now);
  _mode = ChipMode::Sleep;
  // Bit 2 of the parameter selects the warm start, and the choice is kept until the next wake-up.
  _warmSleep = config & 0x04;
  _sleptAt = now;
  _busy = true;  // held high through the pull-up for the whole sleep
  // With no end to the busy period, advance has nothing to complete; the chip leaves sleep only
  // through transfer or reset.
  _busyUntil = NEVER;
  _completion = Completion::None;
  updatePins();
  // Returning the present status makes execute store it unchanged, so a warm wake-up still shows
  // the status from before the sleep.
  return _cmdStatus;
}

CommandStatus Sx1262Chip::setStandby(uint64_t now, uint8_t config) {
  if (config > 1) return CommandStatus::ProcessingError;
  ChipMode target = config ? ChipMode::StandbyXosc : ChipMode::StandbyRc;
  stopActivity(now);
  beginBusy(now, switchNs(target), config ? Completion::StandbyXosc : Completion::StandbyRc);
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setTx(uint64_t now, uint32_t timeout) {
  // The PA ramp counts as busy time, and the frame starts after it: from StandbyRc with ramp code
  // 4 that is 126 + 200 = 326 us.
  uint64_t switch_ns = switchNs(ChipMode::Tx) + RAMP_US[_rampCode] * NS_PER_US;
  stopActivity(now);
  // Held until startTransmission, because the timeout runs from the start of the frame and not
  // from the command.
  _pendingTimeout = timeout;
  beginBusy(now, switch_ns, Completion::StartTx);
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setRx(uint64_t now, uint32_t timeout) {
  uint64_t switch_ns = switchNs(ChipMode::Rx);
  // Also ends a reception in progress: its lock is dropped and the search starts afresh in
  // startReception.
  stopActivity(now);
  _pendingTimeout = timeout;
  beginBusy(now, switch_ns, Completion::StartRx);
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setCad(uint64_t now) {
  if (_packetType != PACKET_TYPE_LORA) return CommandStatus::ExecutionFailure;
  uint64_t switch_ns = switchNs(ChipMode::Rx);
  stopActivity(now);
  beginBusy(now, switch_ns, Completion::StartCad);
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::calibrate(uint64_t now, uint8_t blocks) {
  if (_mode != ChipMode::StandbyRc) return CommandStatus::ExecutionFailure;
  // Errors of earlier calibrations are cleared, while the oscillator start error keeps its bit
  // until ClearDeviceErrors.
  _deviceErrors &= uint16_t(~CALIBRATION_ERRORS);
  // With no block selected there is nothing to run, so BUSY lasts only the ordinary 2 us.
  beginBusy(now, blocks ? CALIBRATE_NS : COMMAND_PROCESSING_NS, Completion::Ready);
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setModulationParams(const uint8_t* p, size_t n) {
  if (_packetType != PACKET_TYPE_LORA) {
    if (n != sizeof(_gfskModulation)) return CommandStatus::ProcessingError;
    memcpy(_gfskModulation, p, n);
    return CommandStatus::Ok;
  }
  // LoRa uses the first four of the eight parameter bytes; drivers may clock the rest as padding.
  if (n < 4 || n > 8) return CommandStatus::ProcessingError;
  // A bandwidth code the physics table does not know gives 0 Hz. It has to be refused here, since
  // symbol times are worked out from the stored parameters.
  if (!validSpreadingFactor(p[0]) || bandwidthHz(p[1]) == 0.0 || p[2] > 7 || p[3] > 1)
    return CommandStatus::ProcessingError;
  _lora.sf = p[0];
  _lora.bwCode = p[1];
  _lora.cr = p[2];
  _lora.ldro = p[3];
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setPacketParams(const uint8_t* p, size_t n) {
  if (_packetType != PACKET_TYPE_LORA) {
    if (n != sizeof(_gfskPacket)) return CommandStatus::ProcessingError;
    memcpy(_gfskPacket, p, n);
    // The GFSK frame carries the payload length in byte 6, the LoRa frame in byte 3; both end up
    // in the same field.
    _payloadLen = p[6];
    return CommandStatus::Ok;
  }
  // LoRa uses the first six of the nine parameter bytes, and up to three more are accepted and
  // ignored.
  if (n < 6 || n > 9) return CommandStatus::ProcessingError;
  if (p[2] > 1 || p[4] > 1 || p[5] > 1) return CommandStatus::ProcessingError;
  _lora.preamble = uint16_t(p[0] << 8 | p[1]);
  _lora.implicitHeader = p[2];
  _payloadLen = p[3];
  _lora.crcOn = p[4];
  _lora.invertIq = p[5];
  return CommandStatus::Ok;
}

CommandStatus Sx1262Chip::setPaConfig(const uint8_t* p) {
  if (p[2] > 1) return CommandStatus::ProcessingError;
  _paDuty = p[0];
  _paHpMax = p[1];
  _paDeviceSel = p[2];
  // Each SetPaConfig sets the current limit again, so a driver that wants another limit must write
  // the register after this command.
  _regs.set(reg::OCP, _paDeviceSel == 0 ? OCP_SX1262 : OCP_SX1261);
  return CommandStatus::Ok;
}

// ---------------------------------------------------------------------------------------------
// Time, modes and operations

void Sx1262Chip::beginBusy(uint64_t now, uint64_t duration_ns, Completion then) {
  _busy = true;
  // The start is kept so that nextWake can tell a short busy period from a long one.
  _busyFrom = now;
  _busyUntil = now + std::max<uint64_t>(duration_ns, COMMAND_PROCESSING_NS);
  // There is one completion slot, so starting a new period replaces whatever the previous one
  // would have led to.
  _completion = then;
  updatePins();
}

uint64_t Sx1262Chip::switchNs(ChipMode to) const {
  uint64_t us = transitionUs(_mode, to);
  return us ? us * NS_PER_US : COMMAND_PROCESSING_NS;
}

uint64_t Sx1262Chip::nextEvent() const {
  // Idle deadlines hold NEVER and so lose every comparison. The lock's time counts only while a
  // lock is active.
  uint64_t t = std::min({_busyUntil, _txEndAt, _txTimeoutAt, _rxTimeoutAt, _cadEndAt});
  return _lock.active ? std::min(t, _lock.nextAt) : t;
}

uint64_t Sx1262Chip::nextWake(bool busy_polled) const {
  uint64_t besides_busy = nextWakeBesidesBusy();
  // What a command's end starts runs at its own time whenever the chip is next used, so a driver
  // polling BUSY needs no wake-up for it, except when a frame leaves for the air then.
  // A long busy period is signalled all the same: a driver may wait for it asleep.
  bool polled_end = busy_polled && _completion != Completion::StartTx && _busyUntil - _busyFrom < SIGNALLED_BUSY_NS;
  // For a driver that polls BUSY, a 2 us command needs no wake-up, but the 83 us switch from
  // StandbyRc to Rx does, being longer than 10 us.
  return polled_end ? besides_busy : std::min(_busyUntil, besides_busy);
}

uint64_t Sx1262Chip::nextWakeBesidesBusy() const {
  uint64_t rx_timeout = _rxTimeoutAt;
  // Must run before the minimum is taken: rx_timeout goes in by reference and becomes NEVER if the
  // walk finds that the frame will stop the RX timer first.
  uint64_t lock_at = _lock.active ? nextNoticedLockEvent(rx_timeout) : NEVER;
  return std::min({_txEndAt, _txTimeoutAt, _cadEndAt, rx_timeout, lock_at});
}

/// Walks the locked frame's remaining phases as lockEvent will run them, passing over those that
/// change nothing outside (and the RX timer stops they make), up to the first that may: a flag on
/// DIO1, a dropped lock (the modem may lock onto another frame) or the end of the frame.
uint64_t Sx1262Chip::nextNoticedLockEvent(uint64_t& rx_timeout) const {
  const Signal& s = _lock.sig;
  LockPhase phase = _lock.phase;
  uint64_t at = _lock.nextAt;
  // The comparison is strict because advance runs the RX timeout before a lock event that falls on
  // the same instant.
  while (at < rx_timeout) {
    switch (phase) {
      case LockPhase::Preamble:
        if (s.airEnd < at || drivesDio1(irq::PREAMBLE_DETECTED)) return at;
        // Only the caller's copy is changed; the real timer stops when lockEvent reaches this
        // phase. The two functions must keep the same rules, or wake-ups would be missed.
        if (_stopOnPreamble) rx_timeout = NEVER;
        phase = LockPhase::Sync;
        at = s.start + syncEndNs(s.frame.lora);
        break;
      case LockPhase::Sync:
        if (s.airEnd < at || !syncWordMatches(s.frame)) return at;
        rx_timeout = NEVER;
        phase = _lora.implicitHeader ? LockPhase::Payload : LockPhase::Header;
        at = _lora.implicitHeader ? s.end : s.start + headerEndNs(s.frame.lora);
        break;
      case LockPhase::Header:
        // The failure is judged for the future instant at, from the interference known so far. A
        // signal that arrives later can change the answer, so it has to be asked again after an
        // arrival.
        if (headerFails(at) || drivesDio1(irq::HEADER_VALID)) return at;
        phase = LockPhase::Payload;
        at = s.end;
        break;
      // The end of the frame is always reported: RX_DONE is raised then and the buffer changes.
      case LockPhase::Payload: return at;
    }
  }
  return NEVER;  // the RX timer ends the reception first
}

void Sx1262Chip::advance(uint64_t now) {
  for (;;) {
    // Asked afresh on each pass, because one event can set up the next: the end of a busy period
    // may start a frame whose own end is also due. The loop ends only because each handler clears
    // or moves the deadline it served.
    uint64_t t = nextEvent();
    if (t > now) break;
    // The order decides ties. A frame that ends at the very instant of its timeout counts as sent,
    // and an RX timeout beats a lock event. Each handler gets its own time t, not now, so a late
    // call does not shift what follows.
    if (t == _busyUntil) {
      complete(t);
    } else if (t == _txEndAt) {
      finishTransmission(t);
    } else if (t == _txTimeoutAt) {
      transmitTimeout(t);
    } else if (t == _rxTimeoutAt) {
      receiveTimeout(t);
    } else if (_lock.active && t == _lock.nextAt) {
      lockEvent(t);
    } else {
      finishScan(t);
    }
  }
  // Old signals go only after the overdue events have run, since scans and packet status look back
  // at them.
  purgeAir(now);
}

void Sx1262Chip::complete(uint64_t t) {
  // Copied first, because the slot is cleared before the handlers run.
  Completion c = _completion;
  _busy = false;
  _busyUntil = NEVER;
  _completion = Completion::None;
  switch (c) {
    case Completion::Boot:
      // The first command after start-up shows a failed command (seen on real chips; drivers retry).
      _mode = ChipMode::StandbyRc;
      _cmdStatus = CommandStatus::ExecutionFailure;
      break;
    case Completion::Wake:
      // A cold wake-up is a start-up, configuration lost: its first command fails the same way.
      _mode = ChipMode::StandbyRc;
      // After a warm wake-up the earlier status stays, as the configuration did.
      if (!_warmSleep) _cmdStatus = CommandStatus::ExecutionFailure;
      break;
    case Completion::StandbyRc: _mode = ChipMode::StandbyRc; break;
    case Completion::StandbyXosc: _mode = ChipMode::StandbyXosc; break;
    case Completion::Fs: _mode = ChipMode::Fs; break;
    case Completion::StartTx: startTransmission(t); break;
    case Completion::StartRx: startReception(t); break;
    case Completion::StartCad: startScan(t); break;
    case Completion::StartCarrier:
      _mode = ChipMode::Tx;
      _activity = Activity::Carrier;
      break;
    case Completion::None:
    case Completion::Ready: break;
  }
  // BUSY falls for the host only here, when the new mode is already in force, so a driver that
  // reacts to the edge finds the chip ready.
  updatePins();
}

// Ends whatever is running and clears its deadlines, but leaves mode, BUSY and the flags to the
// caller. When the frame has run to its end, t equals _txEndAt and no cut is reported.
void Sx1262Chip::stopActivity(uint64_t t) {
  // A frame stopped before its last symbol: the medium learns how much of it got out.
  if (_radiatingSince != NEVER && t < _txEndAt) _host.onTransmitCut(_txSeq, t - _radiatingSince);
  // Set only for LoRa frames, so a GFSK transmission that stops early reports no cut. Clearing it
  // keeps a second call from reporting the same frame twice.
  _radiatingSince = NEVER;
  _activity = Activity::None;
  _txEndAt = _txTimeoutAt = _rxTimeoutAt = _cadEndAt = NEVER;
  _lock.active = false;
  _lock.nextAt = NEVER;
}

void Sx1262Chip::enterFallback(uint64_t t) {
  stopActivity(t);
  // The chip is in the fallback mode at once; this automatic change has no busy period.
  _mode = _fallback;
}

// Shared by the constructor, reset and the cold wake-up. The signals in _air, the frame counter
// _txSeq and the generator state are kept: other stations go on sending while this chip restarts,
// and sequence numbers are not used again.
void Sx1262Chip::powerOnState(uint64_t t) {
  stopActivity(t);
  _regs.reset();
  memset(_buffer, 0, sizeof(_buffer));
  _packetType = PACKET_TYPE_GFSK;
  _lora = LoraParams();
  // The largest limit, so that headerFails turns no frame away for its length until a driver sets
  // a lower one.
  _payloadLen = 0xFF;
  memset(_gfskModulation, 0, sizeof(_gfskModulation));
  memset(_gfskPacket, 0, sizeof(_gfskPacket));
  _frequencyWord = 0x39300000;  // 915 MHz
  _txPower = 0;
  _rampCode = 0;
  _paDuty = 4;
  _paHpMax = 7;
  _paDeviceSel = 0;
  _fallback = ChipMode::StandbyRc;
  _regulator = 0;
  _dio2RfSwitch = false;
  _dio3Tcxo = false;
  _irqMask = _dio1Mask = _dio2Mask = _dio3Mask = 0;
  _irq = 0;
  _txBase = _rxBase = 0;
  // Reset values are not published; these are the first parameters drivers write (8 symbols, 22, 10).
  _cadSymbolCode = 3;
  _cadDetPeak = 22;
  _cadDetMin = CAD_REFERENCE_MIN;
  _cadExitMode = 0;
  _cadTimeout = 0;
  _stopOnPreamble = false;
  _symbNumTimeout = 0;
  // The simulated module has a TCXO, which is not powered until the driver configures DIO3.
  _deviceErrors = XOSC_START_ERR;
  _statsRx = _statsCrc = _statsHeader = 0;
  _rxLength = _rxPointer = 0;
  _rssiPkt = _snrPkt = _signalRssiPkt = 0;
  _pendingTimeout = 0;
  _rxContinuous = false;
}

void Sx1262Chip::reset(uint64_t now) {
  // What was due before the reset still happens, for example the TX_DONE of a frame that has
  // already ended.
  advance(now);
  powerOnState(now);
  _mode = ChipMode::Starting;
  beginBusy(now, COLD_START_NS, Completion::Boot);
}

void Sx1262Chip::startTransmission(uint64_t t) {
  _mode = ChipMode::Tx;
  _activity = Activity::Tx;
  if (_packetType == PACKET_TYPE_LORA) {
    AirFrame f;
    // A later onTransmitCut names the frame by this number.
    f.seq = ++_txSeq;
    f.freqHz = frequencyHz(_frequencyWord);
    f.lora = _lora;
    f.syncMsb = _regs.read(reg::SYNC_WORD_MSB);
    f.syncLsb = _regs.read(reg::SYNC_WORD_LSB);
    f.powerDbm = float(radiatedPowerDbm(_paDuty, _paHpMax, _paDeviceSel, _txPower));
    f.len = _payloadLen;
    // The payload wraps around the buffer's end: with base 0x80 and 200 bytes, the last 72 come
    // from offsets 0 to 71.
    for (unsigned i = 0; i < f.len; i++) f.payload[i] = _buffer[uint8_t(_txBase + i)];
    _host.onTransmit(f);
    _radiatingSince = t;
    _txEndAt = t + timeOnAirNs(_lora, f.len);
  } else {
    // GFSK is timed but not put on the air: the medium carries LoRa only.
    uint32_t br_word = u24(_gfskModulation);
    // The word is 32 * 32 MHz / bit rate, so 20480 means 50 kbit/s. A word of 0, as after reset,
    // falls back to the default rate instead of dividing by zero.
    double bitrate = br_word ? 32.0 * XTAL_HZ / br_word : GFSK_DEFAULT_BITRATE;
    // Eight bytes are added for what surrounds the payload: 20 bytes at 50 kbit/s take 8 * 28 /
    // 50000 s = 4.48 ms.
    _txEndAt = t + secondsToNanos(8.0 * (_payloadLen + 8) / bitrate);
  }
  // 0 means no timeout; 64 steps are 1 ms. The multiplication is done in 64 bits, as large
  // timeouts would overflow 32.
  _txTimeoutAt = _pendingTimeout ? t + _pendingTimeout * TIMER_STEP_NS : NEVER;
}

void Sx1262Chip::finishTransmission(uint64_t t) {
  // Mode and status are settled before the flag is raised, because raise may call the host through
  // DIO1.
  enterFallback(t);
  _cmdStatus = CommandStatus::TxDone;
  raise(irq::TX_DONE);
}

void Sx1262Chip::transmitTimeout(uint64_t t) {
  // When the timeout comes before the last symbol, this also reports the cut to the medium.
  enterFallback(t);
  _cmdStatus = CommandStatus::Timeout;
  raise(irq::TIMEOUT);
}

void Sx1262Chip::startReception(uint64_t t) {
  _mode = ChipMode::Rx;
  _activity = Activity::Rx;
  _rxContinuous = _pendingTimeout == RX_CONTINUOUS;
  // 0 waits without limit for a single frame, RX_CONTINUOUS waits without limit and stays in Rx
  // after each frame, and other values count timer steps.
  _rxTimeoutAt = (_pendingTimeout && !_rxContinuous) ? t + _pendingTimeout * TIMER_STEP_NS : NEVER;
  // A frame that began before the receiver did can still be caught if enough of its preamble is
  // left.
  tryLock(t);
}

void Sx1262Chip::receiveTimeout(uint64_t t) {
  // Drops a lock that has not passed its sync word; later phases have already stopped the timer.
  enterFallback(t);
  _cmdStatus = CommandStatus::Timeout;
  raise(irq::TIMEOUT);
}

void Sx1262Chip::startScan(uint64_t t) {
  _mode = ChipMode::Rx;
  // The status shows Rx, but the separate activity keeps arrive and tryLock from locking onto a
  // frame during the scan.
  _activity = Activity::Cad;
  _cadStart = t;
  _cadEndAt = t + cadNs(_lora, cadSymbols(_cadSymbolCode));
}

void Sx1262Chip::finishScan(uint64_t t) {
  uint32_t rx_hz = frequencyHz(_frequencyWord);
  uint64_t symbol = symbolNs();
  bool detected = false;
  // The scan is judged in one go at its end, from the signals remembered in _air. A signal counts
  // if it was on the air for at least one symbol of the scan window. Header type, IQ polarity and
  // sync word play no part.
  for (const Signal& s : _air) {
    if (s.frame.lora.sf == _lora.sf && s.frame.lora.bwCode == _lora.bwCode &&
        sameChannel(s.frame.freqHz, rx_hz, bandwidth()) &&
        s.snr >= cadRequiredSnrDb(_lora.sf, _cadDetPeak, _cadDetMin) &&
        overlapNs(s.start, s.airEnd, _cadStart, t) >= symbol) {
      detected = true;
      break;
    }
  }
  stopActivity(t);
  // Exit mode 1 goes on to receive, but only when something was found; otherwise the chip goes to
  // StandbyRc, whatever the fallback mode is.
  if (detected && _cadExitMode == 1) {
    _mode = ChipMode::Rx;
    _activity = Activity::Rx;
    _rxContinuous = false;
    _rxTimeoutAt = _cadTimeout ? t + _cadTimeout * TIMER_STEP_NS : NEVER;
    tryLock(t);
  } else {
    _mode = ChipMode::StandbyRc;
  }
  // Both flags are raised in one call, so a driver that reads them on the DIO1 edge sees the
  // result together with the end of the scan.
  raise(uint16_t(irq::CAD_DONE | (detected ? irq::CAD_DETECTED : 0)));
}

// ---------------------------------------------------------------------------------------------
// Reception

uint64_t Sx1262Chip::symbolNs() const { return symbolNsOf(_lora); }

// Tests what the modem needs to follow a frame at all. A difference in low data rate optimisation
// does not prevent a lock, but finishReception treats such a frame as corrupt.
bool Sx1262Chip::demodulates(const Signal& s) const {
  const LoraParams& l = s.frame.lora;
  return _packetType == PACKET_TYPE_LORA && l.sf == _lora.sf && l.bwCode == _lora.bwCode &&
         l.invertIq == _lora.invertIq && l.implicitHeader == _lora.implicitHeader &&
         sameChannel(s.frame.freqHz, frequencyHz(_frequencyWord), bandwidth()) && s.snr >= demodFloorDb(l.sf);
}

bool Sx1262Chip::lockable(const Signal& s, uint64_t t) const {
  if (!demodulates(s) || s.airEnd <= t) return false;
  double tsym = symbolSeconds(s.frame.lora);
  // Detection takes a full window, counted from when both the signal and the receiver are there.
  // With a preamble of p symbols and a window of d, the receiver may be at most p - d symbols
  // late; a preamble no longer than the window must be heard from its start.
  uint64_t detect_at = std::max(t, s.start) + secondsToNanos(detectSymbols(s.frame.lora) * tsym);
  return detect_at <= std::min(s.airEnd, s.start + secondsToNanos(s.frame.lora.preamble * tsym));
}

void Sx1262Chip::tryLock(uint64_t t) {
  if (_activity != Activity::Rx || _lock.active) return;
  const Signal* best = nullptr;
  for (const Signal& s : _air) {
    // Among several frames that could be caught the strongest wins, and on equal strength the one
    // remembered first.
    if (lockable(s, t) && (!best || s.rssi > best->rssi)) best = &s;
  }
  if (best) lockOnto(Signal(*best), t);
}

void Sx1262Chip::lockOnto(const Signal& s, uint64_t t) {
  _lock.active = true;
  // The lock holds its own copy, so dropping old entries from _air cannot leave it without its
  // frame. Changes to the entry must be carried over, as cutShort does.
  _lock.sig = s;
  _lock.phase = LockPhase::Preamble;
  _lock.nextAt =
      std::max(t, s.start) + secondsToNanos(detectSymbols(s.frame.lora) * symbolSeconds(s.frame.lora));
  reckonCorruption();
}

// Works out the first moment of damage from scratch. This is needed after a cut, because an
// interferer that stops early may turn out to do no harm, and noteInterferer alone can only move
// that moment earlier.
void Sx1262Chip::reckonCorruption() {
  // Where the wanted frame stopped radiating, the receiver demodulates noise.
  _lock.corruptAt = _lock.sig.airEnd < _lock.sig.end ? _lock.sig.airEnd : NEVER;
  for (const Signal& other : _air) noteInterferer(other);
}

void Sx1262Chip::dropLock(uint64_t t) {
  _lock.active = false;
  _lock.nextAt = NEVER;
  // Another frame may be in its preamble just now. The dropped one is not chosen again, as it is
  // off the air or past its preamble.
  tryLock(t);
}

void Sx1262Chip::noteInterferer(const Signal& i) {
  const Signal& w = _lock.sig;
  if (!_lock.active || i.id == w.id || i.frame.lora.bwCode != w.frame.lora.bwCode) return;
  if (!sameChannel(i.frame.freqHz, w.frame.freqHz, bandwidthHz(w.frame.lora.bwCode))) return;
  // Energy that ends before the critical part of the preamble does no harm, since the receiver can
  // still detect the rest.
  uint64_t critical = criticalStart(w.start, w.frame.lora);
  if (i.airEnd <= critical || i.start >= w.end) return;
  // The margin asked for depends on both spreading factors; a wanted frame that exceeds the
  // interferer by that much is undamaged.
  if (w.rssi - i.rssi >= requiredSirDb(w.frame.lora.sf, i.frame.lora.sf, _captureDb)) return;
  // The earliest damage is kept: interferers from 50 ms and from 30 ms give 30 ms. Where it falls
  // decides whether the header fails or only the payload.
  _lock.corruptAt = std::min(_lock.corruptAt, std::max(critical, i.start));
}

void Sx1262Chip::lockEvent(uint64_t t) {
  const Signal& s = _lock.sig;
  switch (_lock.phase) {
    case LockPhase::Preamble:
      if (s.airEnd < t) {
        dropLock(t);  // gone before the modem could detect it
        break;
      }
      raise(irq::PREAMBLE_DETECTED);
      if (_stopOnPreamble) _rxTimeoutAt = NEVER;
      _lock.phase = LockPhase::Sync;
      // Phase times are counted from the start of the frame, so a receiver that joined late in the
      // preamble still reaches sync, header and end on time.
      _lock.nextAt = s.start + syncEndNs(s.frame.lora);
      break;
    case LockPhase::Sync:
      if (s.airEnd < t || !syncWordMatches(s.frame)) {
        dropLock(t);  // no sync word, or another network's: the modem goes back to searching
      } else if (_lora.implicitHeader) {
        _rxTimeoutAt = NEVER;  // a valid sync word stops the RX timer (or the preamble did already)
        _lock.phase = LockPhase::Payload;
        _lock.nextAt = s.end;
      } else {
        _rxTimeoutAt = NEVER;
        _lock.phase = LockPhase::Header;
        _lock.nextAt = s.start + headerEndNs(s.frame.lora);
      }
      break;
    case LockPhase::Header:
      if (headerFails(t)) {
        _statsHeader++;
        // The flag is raised while the chip stays in Rx; dropLock then lets it look for the next
        // frame.
        raise(irq::HEADER_ERR);
        dropLock(t);
      } else {
        raise(irq::HEADER_VALID);
        _lock.phase = LockPhase::Payload;
        _lock.nextAt = s.end;
      }
      break;
    case LockPhase::Payload: finishReception(t); break;
  }
}

bool Sx1262Chip::syncWordMatches(const AirFrame& f) const {
  // Read from the registers when the sync word ends, so a write during the preamble still takes
  // effect.
  return f.syncMsb == _regs.read(reg::SYNC_WORD_MSB) && f.syncLsb == _regs.read(reg::SYNC_WORD_LSB);
}

bool Sx1262Chip::headerFails(uint64_t t) const {
  // A frame longer than the configured payload length is refused as a header error: with a limit
  // of 32, a frame of 40 bytes fails. Damage counts only if it began before t, the end of the
  // header.
  return _lock.corruptAt < t || _lock.sig.frame.len > _payloadLen;
}

void Sx1262Chip::finishReception(uint64_t t) {
  const Signal s = _lock.sig;
  bool corrupt = _lock.corruptAt < s.end || s.frame.lora.ldro != _lora.ldro;
  // The lock is released first, as tryLock does nothing while one is active.
  _lock.active = false;
  _lock.nextAt = NEVER;
  unsigned len = s.frame.len;
  bool crc = s.frame.lora.crcOn;
  if (_lora.implicitHeader) {
    // Without a header the receiver must already know length, coding rate and CRC.
    len = _payloadLen;
    crc = _lora.crcOn;
    // Any disagreement with the sender's real settings garbles the payload.
    corrupt = corrupt || len != s.frame.len || crc != s.frame.lora.crcOn || _lora.cr != s.frame.lora.cr;
  }
  for (unsigned i = 0; i < len; i++) {
    uint8_t b = i < s.frame.len ? s.frame.payload[i] : 0;
    // The mask is odd, so each byte of a corrupt frame differs from the one sent in at least its
    // lowest bit.
    if (corrupt) b ^= uint8_t(random32() | 1);
    // Frames are stored from _rxBase each time, so in continuous mode the next one overwrites this
    // one unless the driver has read it.
    _buffer[uint8_t(_rxBase + i)] = b;
  }
  _rxLength = uint8_t(len);
  _rxPointer = _rxBase;
  writePacketStatus(s);
  _statsRx++;
  uint16_t flags = irq::RX_DONE;
  // Without a CRC the receiver cannot notice the damage: the driver gets RX_DONE and garbled
  // bytes, with no error flag.
  if (corrupt && crc) {
    flags |= irq::CRC_ERR;
    _statsCrc++;
  }
  _cmdStatus = CommandStatus::DataAvailable;
  if (_rxContinuous) {
    tryLock(t);
  } else {
    enterFallback(t);
  }
  // Raised last, because the DIO1 edge may bring the driver in at once; buffer, length, packet
  // status and mode must be in place by then.
  raise(flags);
}

void Sx1262Chip::writePacketStatus(const Signal& s) {
  double signal_mw = dbmToMilliwatts(s.rssi);
  // The noise follows from the two given figures: a signal of -100 dBm at 10 dB SNR means noise of
  // -110 dBm.
  double noise_mw = signal_mw / dbmToMilliwatts(s.snr);
  double interference_mw = 0;
  uint64_t duration = std::max<uint64_t>(s.end - s.start, 1);
  for (const Signal& i : _air) {
    if (i.id == s.id || !sameChannel(i.frame.freqHz, s.frame.freqHz, bandwidthHz(s.frame.lora.bwCode)))
      continue;
    // An interferer is weighted by the share of the frame it covers: one present for a quarter of
    // the time adds a quarter of its power.
    interference_mw +=
        dbmToMilliwatts(i.rssi) * double(overlapNs(i.start, i.airEnd, s.start, s.end)) / double(duration);
  }
  _signalRssiPkt = rssiByte(s.rssi);
  _rssiPkt = rssiByte(milliwattsToDbm(signal_mw + noise_mw + interference_mw));
  // Interference counts as noise here, so a collision lowers the reported SNR even when the frame
  // survives.
  _snrPkt = snrByte(milliwattsToDbm(signal_mw / (noise_mw + interference_mw)));
}

double Sx1262Chip::onChannelPowerMw(uint64_t t) const {
  uint32_t rx_hz = frequencyHz(_frequencyWord);
  // Powers are summed in milliwatts, as decibels cannot be added: two signals of -100 dBm make
  // about -97 dBm. The noise floor is the least this returns, so an empty channel still has a
  // reading.
  double mw = dbmToMilliwatts(noiseFloorDbm(bandwidth()));
  for (const Signal& s : _air) {
    if (s.start <= t && t < s.airEnd && sameChannel(s.frame.freqHz, rx_hz, bandwidth()))
      mw += dbmToMilliwatts(s.rssi);
  }
  return mw;
}

uint8_t Sx1262Chip::rssiInstByte(uint64_t t) const { return rssiByte(milliwattsToDbm(onChannelPowerMw(t))); }

void Sx1262Chip::arrive(uint64_t now, const AirFrame& frame, double rssi_dbm, double snr_db) {
  advance(now);
  uint64_t end = now + timeOnAirNs(frame.lora, frame.len);
  Signal s{_nextSignalId++, frame, rssi_dbm, snr_db, now, end, end};
  if (_air.size() >= AIR_SIGNALS_MAX) _air.erase(_air.begin());
  _air.push_back(s);
  // The signal was stored first all the same: scans, RSSI readings and a reception that starts
  // later need it.
  if (_activity != Activity::Rx) return;  // transmitting (half duplex), scanning or idle
  if (!_lock.active) {
    tryLock(now);
  } else if (demodulates(s) && s.rssi - _lock.sig.rssi >= _captureDb && lockable(s, now)) {
    lockOnto(s, now);  // the demodulator moves to a frame stronger by the capture margin
  } else {
    // A frame that cannot take over the lock may still damage the locked one.
    noteInterferer(s);
  }
}

void Sx1262Chip::cutShort(uint64_t now, int32_t sender, uint32_t seq, uint64_t on_air_ns) {
  advance(now);
  for (Signal& s : _air) {
    if (s.frame.sender != sender || s.frame.seq != seq) continue;
    // A cut can only shorten a signal. The planned end stays as it is, so a receiver locked past
    // the sync word still runs to that time and gets a corrupt frame.
    s.airEnd = std::min(s.airEnd, s.start + on_air_ns);
    if (_lock.active) {
      // The lock's copy must follow the entry in _air before the damage is worked out again, since
      // reckonCorruption reads the copy.
      if (_lock.sig.id == s.id) _lock.sig.airEnd = s.airEnd;
      reckonCorruption();
    }
    return;
  }
}

void Sx1262Chip::clearAir() {
  _air.clear();
  // The lock goes without any flag, and a running reception stays on with its timer.
  _lock.active = false;
  _lock.nextAt = NEVER;
}

void Sx1262Chip::purgeAir(uint64_t now) {
  // Counted from the planned end, so a frame that was cut short is kept as long as a whole one.
  _air.erase(std::remove_if(_air.begin(), _air.end(),
                            [now](const Signal& s) { return s.end + AIR_MEMORY_NS < now; }),
             _air.end());
}

// ---------------------------------------------------------------------------------------------
// IRQs and pins

void Sx1262Chip::raise(uint16_t flags) {
  // Flags outside the mask are lost, not held back: enabling them later does not bring them up.
  _irq |= uint16_t(flags & _irqMask);
  updatePins();
}

void Sx1262Chip::updatePins() {
  int busy = _busy ? 1 : 0;
  // A flag must pass both masks, so taking it out of the general mask lowers DIO1 even though it
  // stays latched.
  int dio1 = (_irq & _irqMask & _dio1Mask) ? 1 : 0;
  if (busy != _reportedBusy) {
    // Recorded before the callback, so that pin already returns the new level if the host asks
    // from inside it. Unchanged levels are not reported.
    _reportedBusy = busy;
    _host.onPinChange(PIN_BUSY, busy);
  }
  if (dio1 != _reportedDio1) {
    _reportedDio1 = dio1;
    _host.onPinChange(PIN_DIO1, dio1);
  }
}

int Sx1262Chip::pin(int which) const {
  if (which == PIN_BUSY) return _reportedBusy;
  if (which == PIN_DIO1) return _reportedDio1;
  return 0;
}

uint8_t Sx1262Chip::statusByte() const {
  // The mode goes in from bit 4 and the command status from bit 1: StandbyRc is code 2, which
  // gives 0x80 | 0x20 = 0xA0 before the status bits.
  return uint8_t(0x80 | modeCode(_mode) << 4 | uint8_t(_cmdStatus) << 1);
}

uint32_t Sx1262Chip::random32() {
  // xorshift64*: plenty for noise samples and garbling.
  _rng ^= _rng >> 12;
  _rng ^= _rng << 25;
  _rng ^= _rng >> 27;
  // The upper half of the product is used, as its bits are better mixed than the lower ones.
  return uint32_t((_rng * 0x2545F4914F6CDD1Dull) >> 32);
}

}  // namespace simradio

#pragma once
// An SX1262 at the command level: one call per SPI transaction, time passed in explicitly so the
// model is deterministic; the caller reads the clock, runs due events and reports pin changes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "AirMessage.h"
#include "RegisterFile.h"

namespace simradio {

constexpr int PIN_DIO1 = 1;
constexpr int PIN_BUSY = 2;
constexpr uint64_t NEVER = UINT64_MAX;

namespace irq {
constexpr uint16_t TX_DONE = 0x0001;
constexpr uint16_t RX_DONE = 0x0002;
constexpr uint16_t PREAMBLE_DETECTED = 0x0004;
constexpr uint16_t SYNC_WORD_VALID = 0x0008;
constexpr uint16_t HEADER_VALID = 0x0010;
constexpr uint16_t HEADER_ERR = 0x0020;
constexpr uint16_t CRC_ERR = 0x0040;
constexpr uint16_t CAD_DONE = 0x0080;
constexpr uint16_t CAD_DETECTED = 0x0100;
constexpr uint16_t TIMEOUT = 0x0200;
}  // namespace irq

/// Status byte bits 3:1.
enum class CommandStatus : uint8_t {
  Ok = 1,
  DataAvailable = 2,
  Timeout = 3,
  ProcessingError = 4,
  ExecutionFailure = 5,
  TxDone = 6,
};

enum class ChipMode : uint8_t { Starting, Sleep, StandbyRc, StandbyXosc, Fs, Rx, Tx };

/// What the chip needs from its surroundings.
class ChipHost {
 public:
  virtual ~ChipHost() = default;
  virtual void onPinChange(int pin, int level) = 0;
  /// A transmission starts now.
  virtual void onTransmit(const AirFrame& frame) = 0;
  /// The transmission numbered seq stops now, on_air_ns after it started and before its end.
  virtual void onTransmitCut(uint32_t seq, uint64_t on_air_ns) = 0;
};

class Sx1262Chip {
 public:
  Sx1262Chip(ChipHost& host, uint64_t rng_seed);

  /// One SPI transaction (chip select low, len bytes each way, chip select high) at time now.
  void transfer(uint64_t now, const uint8_t* out, size_t len, uint8_t* in);
  /// The release of a reset pulse: power-on state, then the start-up calibration.
  void reset(uint64_t now);
  /// Runs every event due at or before now, each at its own time.
  void advance(uint64_t now);
  /// Time of the next pending event, or NEVER.
  uint64_t nextEvent() const;
  /// Time of the next event anyone outside can notice without asking (a pin change, a frame put on
  /// the air, the end of an operation), or NEVER. The receiver's phases before it only latch IRQ
  /// flags that do not drive DIO1; they run when the chip is next used, each at its own time, so
  /// status and IRQ reads see them exactly as if they had run on time.
  /// With busy_polled (the driver reads BUSY until it falls, as drivers do), the end of a command
  /// is left to that read unless it puts a frame on the air.
  uint64_t nextWake(bool busy_polled = false) const;
  /// A frame from another station starts arriving now with the link's RSSI and SNR.
  void arrive(uint64_t now, const AirFrame& frame, double rssi_dbm, double snr_db);
  /// That frame of sender's stopped on_air_ns after it began: its sender cut it short.
  void cutShort(uint64_t now, int32_t sender, uint32_t seq, uint64_t on_air_ns);
  void setCaptureDb(double db) { _captureDb = db; }
  /// Forgets everything on the air (the station left its medium).
  void clearAir();

  int pin(int which) const;
  /// When BUSY falls at the end of the running command, or NEVER.
  uint64_t busyEnd() const { return _busyUntil; }
  ChipMode mode() const { return _mode; }

 private:
  struct Signal {
    uint64_t id;
    AirFrame frame;
    double rssi, snr;
    /// end is where the header says the frame ends; airEnd is where it stopped radiating (earlier
    /// when it was cut short).
    uint64_t start, end, airEnd;
  };
  enum class Activity : uint8_t { None, Tx, Rx, Cad, Carrier };
  enum class Completion : uint8_t {
    None,
    Boot,
    Wake,
    Ready,
    StandbyRc,
    StandbyXosc,
    Fs,
    StartTx,
    StartRx,
    StartCad,
    StartCarrier,
  };
  enum class LockPhase : uint8_t { Preamble, Sync, Header, Payload };
  struct Lock {
    bool active = false;
    Signal sig{};
    LockPhase phase = LockPhase::Preamble;
    uint64_t nextAt = NEVER;
    uint64_t corruptAt = NEVER;
  };

  // Commands.
  void execute(uint64_t now, const uint8_t* out, size_t len, uint8_t* in);
  bool executeRead(uint8_t op, const uint8_t* out, size_t len, uint8_t* in);
  CommandStatus executeWrite(uint64_t now, const uint8_t* out, size_t len);
  CommandStatus setSleep(uint64_t now, uint8_t config);
  CommandStatus setStandby(uint64_t now, uint8_t config);
  CommandStatus setTx(uint64_t now, uint32_t timeout);
  CommandStatus setRx(uint64_t now, uint32_t timeout);
  CommandStatus setCad(uint64_t now);
  CommandStatus calibrate(uint64_t now, uint8_t blocks);
  CommandStatus setModulationParams(const uint8_t* p, size_t n);
  CommandStatus setPacketParams(const uint8_t* p, size_t n);
  CommandStatus setPaConfig(const uint8_t* p);
  void readRegisters(uint16_t addr, uint8_t* dst, size_t n);

  // Time and modes.
  void beginBusy(uint64_t now, uint64_t duration_ns, Completion then);
  void complete(uint64_t t);
  uint64_t switchNs(ChipMode to) const;
  void enterMode(ChipMode m);
  void enterFallback(uint64_t t);
  void stopActivity(uint64_t t);
  void powerOnState(uint64_t t);
  void startTransmission(uint64_t t);
  void startReception(uint64_t t);
  void startScan(uint64_t t);
  void finishTransmission(uint64_t t);
  void transmitTimeout(uint64_t t);
  void receiveTimeout(uint64_t t);
  void finishScan(uint64_t t);

  // Reception.
  bool demodulates(const Signal& s) const;
  bool lockable(const Signal& s, uint64_t t) const;
  void tryLock(uint64_t t);
  void lockOnto(const Signal& s, uint64_t t);
  void dropLock(uint64_t t);
  void noteInterferer(const Signal& i);
  void reckonCorruption();
  void lockEvent(uint64_t t);
  uint64_t nextNoticedLockEvent(uint64_t& rx_timeout) const;
  uint64_t nextWakeBesidesBusy() const;
  bool syncWordMatches(const AirFrame& f) const;
  bool headerFails(uint64_t t) const;
  bool drivesDio1(uint16_t flags) const { return (flags & _irqMask & _dio1Mask) != 0; }
  void finishReception(uint64_t t);
  void writePacketStatus(const Signal& s);
  double onChannelPowerMw(uint64_t t) const;
  uint8_t rssiInstByte(uint64_t t) const;
  void purgeAir(uint64_t now);

  // IRQs and pins.
  void raise(uint16_t flags);
  void updatePins();
  uint8_t statusByte() const;
  uint32_t random32();

  double bandwidth() const { return bandwidthHz(_lora.bwCode); }
  uint64_t symbolNs() const;

  ChipHost& _host;
  uint64_t _rng;
  RegisterFile _regs;
  uint8_t _buffer[256] = {};

  ChipMode _mode = ChipMode::Starting;
  CommandStatus _cmdStatus = CommandStatus::Ok;
  bool _busy = true;
  uint64_t _busyFrom = 0;
  uint64_t _busyUntil = NEVER;
  Completion _completion = Completion::None;
  uint64_t _sleptAt = 0;
  bool _warmSleep = false;
  int _reportedBusy = -1;
  int _reportedDio1 = -1;

  // Configuration.
  uint8_t _packetType = 0;
  LoraParams _lora;
  uint8_t _payloadLen = 0xFF;
  uint8_t _gfskModulation[8] = {};
  uint8_t _gfskPacket[9] = {};
  uint32_t _frequencyWord = 0;
  int8_t _txPower = 0;
  uint8_t _rampCode = 0;
  uint8_t _paDuty = 4, _paHpMax = 7, _paDeviceSel = 0;
  ChipMode _fallback = ChipMode::StandbyRc;
  uint8_t _regulator = 0;
  bool _dio2RfSwitch = false;
  bool _dio3Tcxo = false;
  uint16_t _irqMask = 0, _dio1Mask = 0, _dio2Mask = 0, _dio3Mask = 0;
  uint16_t _irq = 0;
  uint8_t _txBase = 0, _rxBase = 0;
  uint8_t _cadSymbolCode = 3, _cadDetPeak = 0, _cadDetMin = 0, _cadExitMode = 0;
  uint32_t _cadTimeout = 0;
  bool _stopOnPreamble = false;
  uint8_t _symbNumTimeout = 0;
  uint16_t _deviceErrors = 0;
  uint16_t _statsRx = 0, _statsCrc = 0, _statsHeader = 0;

  // Last reception.
  uint8_t _rxLength = 0, _rxPointer = 0;
  uint8_t _rssiPkt = 0, _snrPkt = 0, _signalRssiPkt = 0;

  // Running operation.
  Activity _activity = Activity::None;
  uint32_t _pendingTimeout = 0;
  uint64_t _txEndAt = NEVER, _txTimeoutAt = NEVER, _rxTimeoutAt = NEVER, _cadEndAt = NEVER;
  uint64_t _cadStart = 0;
  uint64_t _radiatingSince = NEVER;  // start of the LoRa frame on the air, if one is
  bool _rxContinuous = false;
  uint32_t _txSeq = 0;

  // The air around the antenna.
  std::vector<Signal> _air;
  uint64_t _nextSignalId = 1;
  Lock _lock;
  double _captureDb;
};

}  // namespace simradio

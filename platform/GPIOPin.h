#pragma once
#include <cstdint>
#include <memory>

using pin_size_t = uint8_t;

enum PinStatus : uint8_t { LOW = 0, HIGH = 1 };
enum PinMode : uint8_t { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
/// Interrupt trigger modes, numbered as on Arduino cores.
enum PinEdge : uint8_t { EDGE_LOW = 0, EDGE_HIGH = 1, CHANGE = 2, FALLING = 3, RISING = 4 };

using voidFuncPtr = void (*)();

constexpr int NUM_GPIOS = 64;
constexpr uint32_t NOT_AN_INTERRUPT = 0xFFFFFFFFu;

/// One simulated GPIO line. Subclasses bound to a device override readPinHardware (inputs) or
/// writePin (outputs); the platform polls pins with interrupt handlers and fires them on edges.
class GPIOPin {
 public:
  GPIOPin(pin_size_t num, const char* name);
  virtual ~GPIOPin() = default;

  pin_size_t getPinNum() const { return _num; }
  const char* getName() const { return _name; }
  PinMode getPinMode() const { return _mode; }
  bool isSilent() const { return _silent; }
  void setSilent(bool silent = true) { _silent = silent; }

  virtual void setPinMode(PinMode mode) { _mode = mode; }
  /// Reads the line from its device and returns it.
  PinStatus readPin();
  virtual void writePin(PinStatus level);

  /// Through the bank (GpioBank::attach, or the Arduino function) only: its polls look at the pins it
  /// gave handlers.
  void attachInterrupt(voidFuncPtr handler, PinEdge edge);
  void detachInterrupt();
  bool hasInterrupt() const { return _handler != nullptr; }

  /// Reads the line and calls the interrupt handler when the configured edge occurred.
  void refreshIfNeeded();

 protected:
  /// The level the device drives; the default is the level last written.
  virtual PinStatus readPinHardware() { return _status; }
  PinStatus _status = LOW;

 private:
  bool edgeFires(PinStatus before, PinStatus now) const;

  pin_size_t _num;
  const char* _name;
  PinMode _mode = INPUT;
  bool _silent = false;
  voidFuncPtr _handler = nullptr;
  PinEdge _edge = RISING;
};

/// A node's pins: plain ones until a device pin is bound under a number.
class GpioBank {
 public:
  GpioBank() = default;
  GpioBank(const GpioBank&) = delete;
  GpioBank& operator=(const GpioBank&) = delete;

  void init(int count);
  void bind(GPIOPin* pin);
  bool isBound() const { return _bound; }
  /// Sets the pin's interrupt handler; the first edge is judged from the level at this time.
  void attach(pin_size_t num, voidFuncPtr handler, PinEdge edge);
  void detach(pin_size_t num);
  /// Polls every pin that has an interrupt handler and fires handlers on their edges.
  void poll();
  bool hasHandlers() const;
  GPIOPin* pin(pin_size_t num);

 private:
  std::unique_ptr<GPIOPin> _plain[NUM_GPIOS];
  GPIOPin* _pins[NUM_GPIOS] = {};   // plain or bound; bound ones belong to their device
  /// The numbers that were given a handler since last detached: the pins a poll looks at (the main
  /// loop polls after every pass and the radio driver on every wait, and a node has one or two).
  uint64_t _handled = 0;
  int _count = 0;
  bool _bound = false;
};

// The Arduino pin functions, on the current node's pins.

/// Creates the simulated pins 0..count-1 (plain, unbound).
void gpioInit(int count = NUM_GPIOS);
/// Registers a device pin under its number, replacing the plain one; the bus is then "bound". The pin
/// stays its owner's and must outlive the node's use of it.
void gpioBind(GPIOPin* pin);
/// Whether any pin has been bound to a device.
bool gpioIsBound();
/// Polls every pin that has an interrupt handler and fires handlers on their edges.
void gpioIdle();
/// Whether any pin has an interrupt handler, i.e. whether polling can fire anything.
bool gpioHasHandlers();
/// The pin with this number, or null.
GPIOPin* gpioPin(pin_size_t num);

void pinMode(pin_size_t pin, PinMode mode);
void digitalWrite(pin_size_t pin, PinStatus level);
PinStatus digitalRead(pin_size_t pin);
void attachInterrupt(uint32_t pin, voidFuncPtr handler, PinEdge edge);
void detachInterrupt(uint32_t pin);
inline uint32_t digitalPinToInterrupt(uint32_t pin) { return pin; }

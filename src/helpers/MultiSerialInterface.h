#pragma once
// A fan-in of up to four frame transports that the companion node sees as one.
#include "BaseSerialInterface.h"

/// The kind of link a transport runs over; recorded at registration only.
enum class InterfaceType : uint8_t {
  NONE = 0,
  Bluetooth = 1,
  USB = 2,
  WiFi = 3,
  Ethernet = 4,
  HardwareSerial = 5
};

class MultiSerialInterface : public BaseSerialInterface {
 public:
  static constexpr int MAX_INTERFACES = 4;

  /// Takes the first free slot; false for a null instance or when all slots are taken.
  bool addInterface(InterfaceType type, BaseSerialInterface* instance);

  void enable() override;
  void disable() override;
  bool isEnabled() const override { return _enabled; }
  bool isConnected() const override;
  void loop() override;
  bool isWriteBusy() const override;
  size_t writeFrame(const uint8_t src[], size_t len) override;
  size_t checkRecvFrame(uint8_t dest[]) override;

 private:
  struct Slot {
    InterfaceType type = InterfaceType::NONE;
    BaseSerialInterface* instance = nullptr;
  };

  bool _enabled = false;
  Slot _interfaces[MAX_INTERFACES];
};

/*
 * Declares the interface through which the mesh code reaches the hardware it runs on. A board must
 * supply the battery reading, manufacturer name, reboot, idling and start-up reason; the other
 * services have defaults that do nothing or report a fixed value, so a board overrides just what
 * it has.
 */
#pragma once
#include <cmath>
#include <cstdint>

namespace mesh {

/// Board services the mesh layer needs: power, identity of the hardware, idling and reboot.
class MainBoard {
 public:
  virtual ~MainBoard() = default;
  virtual uint16_t getBattMilliVolts() = 0;
  // NaN compares unequal to everything, itself included, so a caller detects a missing reading
  // with isnan, not with ==.
  virtual float getMCUTemperature() { return NAN; }
  virtual bool setAdcMultiplier(float) { return false; }
  virtual float getAdcMultiplier() const { return 0.0f; }
  virtual const char* getManufacturerName() const = 0;
  virtual void onBeforeTransmit() {}
  virtual void onAfterTransmit() {}
  virtual void reboot() = 0;
  virtual void powerOff() {}
  virtual void onBootComplete() {}
  virtual uint32_t getIRQGpio() { return 0xFFFFFFFFu; }
  virtual void sleep(uint32_t) {}
  virtual void idle(uint32_t max_ms) = 0;
  virtual uint32_t getGpio() { return 0; }
  virtual void setGpio(uint32_t) {}
  virtual uint8_t getStartupReason() const = 0;
  virtual bool getBootloaderVersion(char*, size_t) { return false; }
  virtual bool startOTAUpdate(const char*, char*) { return false; }
  virtual bool setLoRaFemLnaEnabled(bool) { return false; }
  virtual bool canControlLoRaFemLna() const { return false; }
  virtual bool isLoRaFemLnaEnabled() const { return false; }
  virtual bool setLoRaFemPaGainEnabled(bool) { return false; }
  virtual bool canControlLoRaFemPaGain() const { return false; }
  virtual bool isLoRaFemPaGainEnabled() const { return false; }
  virtual bool isExternalPowered() { return false; }
  virtual uint16_t getBootVoltage() { return 0; }
  virtual uint32_t getResetReason() const { return 0; }
  // The default is a string literal: printable as it is and not to be freed.
  virtual const char* getResetReasonString(uint32_t) { return "Not available"; }
  virtual uint8_t getShutdownReason() const { return 0; }
  virtual const char* getShutdownReasonString(uint8_t) { return "Not available"; }
};

}  // namespace mesh

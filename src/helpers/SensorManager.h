#pragma once
#include <cstdint>

class CayenneLPP;
class LocationProvider;

/// Sensor service. This node has no sensors; it holds the node's current position.
class SensorManager {
 public:
  virtual ~SensorManager() = default;
  double node_lat = 0.0;
  double node_lon = 0.0;
  double node_altitude = 0.0;

  virtual bool begin() { return false; }
  virtual bool querySensors(uint8_t /*requester_permissions*/, CayenneLPP& /*telemetry*/) { return false; }
  virtual void loop() {}
  virtual int getNumSettings() const { return 0; }
  virtual const char* getSettingName(int) const { return nullptr; }
  virtual const char* getSettingValue(int) const { return nullptr; }
  virtual bool setSettingValue(const char*, const char*) { return false; }
  virtual LocationProvider* getLocationProvider() { return nullptr; }
};

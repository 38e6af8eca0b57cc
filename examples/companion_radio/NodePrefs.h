#pragma once
#include <helpers/ConfigSerializer.h>

#include <cstdint>

class NodePrefs;

/// The radio settings, stored as the object "radio".
class RadioPrefs : public ConfigSerializer {
 public:
  explicit RadioPrefs(NodePrefs* parent) : _parent(parent) {}
  RadioPrefs(const RadioPrefs&) = delete;
  // The enclosing record stays the one this object was built in.
  RadioPrefs& operator=(const RadioPrefs&) { return *this; }

 protected:
  void structure() override;

 private:
  NodePrefs* _parent;
};

/// The position-source settings, stored as the object "gps".
class GPSPrefs : public ConfigSerializer {
 public:
  explicit GPSPrefs(NodePrefs* parent) : _parent(parent) {}
  GPSPrefs(const GPSPrefs&) = delete;
  GPSPrefs& operator=(const GPSPrefs&) { return *this; }

 protected:
  void structure() override;

 private:
  NodePrefs* _parent;
};

/// The forwarding switch, stored as the object "repeat".
class RepeatPrefs : public ConfigSerializer {
 public:
  uint8_t disable_fwd = 1;  // not 0: other nodes' packets are not forwarded

 protected:
  void structure() override;
};

/// The companion-application settings, stored as the object "comp".
class CompanionPrefs : public ConfigSerializer {
 public:
  explicit CompanionPrefs(NodePrefs* parent) : _parent(parent) {}
  CompanionPrefs(const CompanionPrefs&) = delete;
  CompanionPrefs& operator=(const CompanionPrefs&) { return *this; }

 protected:
  void structure() override;

 private:
  NodePrefs* _parent;
};

/// The node's preferences, stored in "/prefs.json".
class NodePrefs : public ConfigSerializer {
 public:
  NodePrefs() = default;
  NodePrefs(const NodePrefs& other) : NodePrefs() { *this = other; }
  NodePrefs& operator=(const NodePrefs&) = default;

  bool isRepeatEn() const { return repeat.disable_fwd == 0; }
  void setRepeatEn(bool on) { repeat.disable_fwd = on ? 0 : 1; }

  float airtime_factor = 0.0f;
  char node_name[32] = {};
  double node_lat = 0.0;
  double node_lon = 0.0;
  float freq = 0.0f;  // MHz
  uint8_t sf = 0;
  uint8_t cr = 0;
  uint8_t multi_acks = 0;
  uint8_t manual_add_contacts = 0;
  float bw = 0.0f;  // kHz
  int8_t tx_power_dbm = 0;
  uint8_t telemetry_mode_base = 0;
  uint8_t telemetry_mode_loc = 0;
  uint8_t telemetry_mode_env = 0;
  float rx_delay_base = 0.0f;
  uint32_t ble_pin = 0;
  uint8_t advert_loc_policy = 0;
  uint8_t buzzer_quiet = 0;
  uint8_t vibe_quiet = 0;
  uint8_t gps_enabled = 0;
  uint32_t gps_interval = 0;  // seconds
  uint8_t autoadd_config = 0;
  uint8_t rx_boosted_gain = 0;
  uint8_t radio_fem_rxgain = 0;  // not stored
  uint8_t radio_fem_txgain = 0;  // not stored
  uint8_t _client_repeat = 0;    // only read from the older binary record
  uint8_t path_hash_mode = 0;
  uint8_t autoadd_max_hops = 0;
  char default_scope_name[31] = {};
  uint8_t default_scope_key[16] = {};
  RadioPrefs radio{this};
  GPSPrefs gps{this};
  RepeatPrefs repeat;
  CompanionPrefs companion{this};

 protected:
  void structure() override;
};

/*
 * Binds short stored names to the preference fields, one structure() for each stored object. The
 * top level nests the four groups; radio, gps and comp keep no values of their own but reach
 * through _parent into the enclosing record, so other code works with flat fields.
 */
#include "NodePrefs.h"

void NodePrefs::structure() {
  def("name", node_name, sizeof(node_name));
  def("lat", node_lat);
  def("lon", node_lon);
  def("radio", radio);
  def("gps", gps);
  def("repeat", repeat);
  def("comp", companion);
}

void RadioPrefs::structure() {
  def("freq", _parent->freq);
  def("bw", _parent->bw);
  def("sf", _parent->sf);
  def("cr", _parent->cr);
  def("rxgain", _parent->rx_boosted_gain);
  def("tx", _parent->tx_power_dbm);
  def("af", _parent->airtime_factor);
  def("rxdelay", _parent->rx_delay_base);
  def("hash_mode", _parent->path_hash_mode);
  def("multi_ack", _parent->multi_acks);
}

void GPSPrefs::structure() {
  def("en", _parent->gps_enabled);
  def("int", _parent->gps_interval);
  def("adv_loc", _parent->advert_loc_policy);
}

// This group holds its own value, and in the inverted sense: setRepeatEn(true) stores 0, and the
// default 1 means no forwarding.
void RepeatPrefs::structure() { def("disable", disable_fwd); }

void CompanionPrefs::structure() {
  def("auto_max", _parent->autoadd_max_hops);
  def("defs_nm", _parent->default_scope_name, sizeof(_parent->default_scope_name));
  def("defs_key", _parent->default_scope_key, sizeof(_parent->default_scope_key));
  def("pin", _parent->ble_pin);
  def("buzz_q", _parent->buzzer_quiet);
  def("vibe_q", _parent->vibe_quiet);
  def("auto_add", _parent->autoadd_config);
  def("man_add", _parent->manual_add_contacts);
  def("tel_base", _parent->telemetry_mode_base);
  def("tel_loc", _parent->telemetry_mode_loc);
  def("tel_env", _parent->telemetry_mode_env);
}

// Device, radio and settings commands: adverts, name and position, radio parameters, timing,
// device information, the stored settings, keys, restart and wipe.
#include <Arduino.h>

#include <cstring>

#include "MyMesh.h"
#include "helpers/FirmwareVersion.h"
#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

namespace {

constexpr uint8_t PROTOCOL_LEVEL = 13;

/// Byte 1 of CMD_ADVERT_SEND asking for a flood instead of a zero-hop advert.
constexpr uint8_t ADVERT_FLOOD = 1;

constexpr int8_t MIN_TX_POWER_DBM = -9;
constexpr int8_t MAX_TX_POWER_DBM = 22;

constexpr uint32_t MIN_FREQ_KHZ = 150000;
constexpr uint32_t MAX_FREQ_KHZ = 2500000;
constexpr uint32_t MIN_BW_HZ = 7000;
constexpr uint32_t MAX_BW_HZ = 500000;
constexpr uint8_t MIN_SF = 5;
constexpr uint8_t MAX_SF = 12;
constexpr uint8_t MIN_CR = 5;
constexpr uint8_t MAX_CR = 8;

constexpr int32_t MAX_LAT_E6 = 90000000;
constexpr int32_t MAX_LON_E6 = 180000000;

constexpr uint32_t MIN_PIN = 100000;
constexpr uint32_t MAX_PIN = 999999;

constexpr uint8_t MAX_AUTOADD_HOPS = 64;
constexpr uint8_t MAX_PATH_HASH_MODE = 2;

/// CMD_DEFAULT_SCOPE_SET: code, 31 name bytes, 16 key bytes.
constexpr size_t DEFAULT_SCOPE_FRAME_BYTES = 48;
/// CMD_SCOPE_SET: code, sub-code, 16 key bytes.
constexpr size_t SCOPE_FRAME_BYTES = 18;
constexpr uint8_t SCOPE_SET_KEY = 0;
constexpr uint8_t SCOPE_SET_UNSCOPED = 1;

/// RSP_VARS stops adding entries once this much text is written.
constexpr size_t VARS_TEXT_BOUND = 139;

constexpr uint8_t RSP_DEVICE_INFO_BYTES = 82;
constexpr uint8_t DEVICE_INFO_DATE_BYTES = 12;
constexpr uint8_t DEVICE_INFO_MAKER_BYTES = 40;
constexpr uint8_t DEVICE_INFO_VERSION_BYTES = 20;

constexpr uint32_t WIPE_REBOOT_DELAY_MS = 1000;

/// A timing value as the application reads it back: thousandths, truncated, within 32 bits.
uint32_t thousandths(float v) {
  double scaled = double(v) * 1000.0;
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(scaled);
}

bool validPin(uint32_t pin) { return pin == 0 || (pin >= MIN_PIN && pin <= MAX_PIN); }

bool validRadioParams(uint32_t freq_khz, uint32_t bw_hz, uint8_t sf, uint8_t cr) {
  return freq_khz >= MIN_FREQ_KHZ && freq_khz <= MAX_FREQ_KHZ && bw_hz >= MIN_BW_HZ && bw_hz <= MAX_BW_HZ &&
         sf >= MIN_SF && sf <= MAX_SF && cr >= MIN_CR && cr <= MAX_CR;
}

}  // namespace

// ---- adverts, name and position ----

void MyMesh::handleAdvertSend(size_t len) {
  mesh::Packet* pkt = _prefs.advert_loc_policy != 0
                          ? createSelfAdvert(_prefs.node_name, _services.sensors.node_lat, _services.sensors.node_lon)
                          : createSelfAdvert(_prefs.node_name);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (len >= 2 && cmd_frame[1] == ADVERT_FLOOD) {
    // The node's own advert goes under the stored default scope only, whatever the application chose.
    TransportKey scope{};
    memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
    sendFloodScoped(scope, pkt, 0);
  } else {
    sendZeroHop(pkt);
  }
  writeOKFrame();
}

void MyMesh::handleNameSet(size_t len) {
  const NodePrefs before(_prefs);
  cmd_frame[len] = 0;
  const char* name = reinterpret_cast<const char*>(&cmd_frame[1]);
  size_t n = StrHelper::fittingLength(name, sizeof(_prefs.node_name) - 1);
  memcpy(_prefs.node_name, name, n);
  _prefs.node_name[n] = 0;
  replyPrefsSaved(before);
}

void MyMesh::handlePositionSet(size_t len) {
  const NodePrefs before(_prefs);
  (void)len;  // an altitude after the longitude is ignored
  int32_t lat = int32_t(getLE32(&cmd_frame[1]));
  int32_t lon = int32_t(getLE32(&cmd_frame[5]));
  if (lat < -MAX_LAT_E6 || lat > MAX_LAT_E6 || lon < -MAX_LON_E6 || lon > MAX_LON_E6) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _services.sensors.node_lat = double(lat) / 1000000.0;
  _services.sensors.node_lon = double(lon) / 1000000.0;
  replyPrefsSaved(before);
}

// ---- radio ----

void MyMesh::handleRadioSet(size_t len) {
  const NodePrefs before(_prefs);
  uint32_t freq_khz = getLE32(&cmd_frame[1]);
  uint32_t bw_hz = getLE32(&cmd_frame[5]);
  uint8_t sf = cmd_frame[9];
  uint8_t cr = cmd_frame[10];
  bool repeat = len >= 12 && cmd_frame[11] != 0;
  if ((repeat && !isValidClientRepeatFreq(freq_khz)) || !validRadioParams(freq_khz, bw_hz, sf, cr)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  float freq = float(double(freq_khz) / 1000.0);
  float bw = float(double(bw_hz) / 1000.0);
  // The radio goes first: a value its driver refuses must not be stored or reported as set.
  if (!_services.radio.setParams(freq, bw, sf, cr)) {
    _services.radio.setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _prefs.freq = freq;
  _prefs.bw = bw;
  _prefs.sf = sf;
  _prefs.cr = cr;
  _prefs.setRepeatEn(repeat);
  replyPrefsSaved(before);
}

void MyMesh::handleTxPowerSet(size_t len) {
  (void)len;
  int8_t dbm = int8_t(cmd_frame[1]);
  if (dbm < MIN_TX_POWER_DBM || dbm > MAX_TX_POWER_DBM) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  const NodePrefs before(_prefs);
  _prefs.tx_power_dbm = dbm;
  _services.radio.setTxPower(dbm);
  replyPrefsSaved(before);
}

void MyMesh::handleRepeatBandsGet(size_t len) {
  (void)len;
  size_t count = 0;
  const FreqRange* ranges = repeatFreqRanges(count);
  out_frame[0] = RSP_REPEAT_BANDS;
  size_t n = 1;
  for (size_t i = 0; i < count && n + 8 <= COMPANION_FRAME_MAX; i++, n += 8) {
    putLE32(&out_frame[n], ranges[i].lower_freq);
    putLE32(&out_frame[n + 4], ranges[i].upper_freq);
  }
  writeReply(n);
}

// ---- timing ----

void MyMesh::handleTimingSet(size_t len) {
  const NodePrefs before(_prefs);
  (void)len;
  // Stored as given; the policy hooks bound what they use.
  _prefs.rx_delay_base = float(double(getLE32(&cmd_frame[1])) / 1000.0);
  _prefs.airtime_factor = float(double(getLE32(&cmd_frame[5])) / 1000.0);
  replyPrefsSaved(before);
}

void MyMesh::handleTimingGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_TIMING;
  putLE32(&out_frame[1], thousandths(_prefs.rx_delay_base));
  putLE32(&out_frame[5], thousandths(_prefs.airtime_factor));
  writeReply(9);
}

// ---- device information, power and storage ----

void MyMesh::handleDeviceInfo(size_t len) {
  (void)len;
  app_target_ver = cmd_frame[1];
  memset(out_frame, 0, RSP_DEVICE_INFO_BYTES);
  out_frame[0] = RSP_DEVICE_INFO;
  out_frame[1] = PROTOCOL_LEVEL;
  out_frame[2] = uint8_t((CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS) / 2);
  out_frame[3] = MAX_GROUP_CHANNELS;
  putLE32(&out_frame[4], _prefs.ble_pin);
  StrHelper::strzcpy(reinterpret_cast<char*>(&out_frame[8]), FirmwareVersion::BUILD_DATE,
                     DEVICE_INFO_DATE_BYTES);
  StrHelper::strzcpy(reinterpret_cast<char*>(&out_frame[20]), _services.board.getManufacturerName(),
                     DEVICE_INFO_MAKER_BYTES);
  StrHelper::strzcpy(reinterpret_cast<char*>(&out_frame[60]), FirmwareVersion::VERSION,
                     DEVICE_INFO_VERSION_BYTES);
  out_frame[80] = _prefs.isRepeatEn() ? 1 : 0;
  out_frame[81] = _prefs.path_hash_mode;
  writeReply(RSP_DEVICE_INFO_BYTES);
}

void MyMesh::handlePowerStorageGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_POWER_STORAGE;
  putLE16(&out_frame[1], _services.board.getBattMilliVolts());
  putLE32(&out_frame[3], _store->getStorageUsedKb());
  putLE32(&out_frame[7], _store->getStorageTotalKb());
  writeReply(11);
}

// ---- stored settings ----

void MyMesh::handlePinSet(size_t len) {
  const NodePrefs before(_prefs);
  (void)len;
  uint32_t pin = getLE32(&cmd_frame[1]);
  if (!validPin(pin)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _prefs.ble_pin = pin;
  replyPrefsSaved(before);
}

void MyMesh::handleMiscSet(size_t len) {
  const NodePrefs before(_prefs);
  // Any value is stored as given; the policy hooks bound the extra acknowledgements they send.
  _prefs.manual_add_contacts = cmd_frame[1];
  if (len >= 3) {
    _prefs.telemetry_mode_base = cmd_frame[2] & 0x03;
    _prefs.telemetry_mode_loc = (cmd_frame[2] >> 2) & 0x03;
    _prefs.telemetry_mode_env = (cmd_frame[2] >> 4) & 0x03;
  }
  if (len >= 4) _prefs.advert_loc_policy = cmd_frame[3];
  if (len >= 5) _prefs.multi_acks = cmd_frame[4];
  replyPrefsSaved(before);
}

void MyMesh::handleAutoAddSet(size_t len) {
  const NodePrefs before(_prefs);
  _prefs.autoadd_config = cmd_frame[1];
  if (len >= 3) _prefs.autoadd_max_hops = cmd_frame[2] > MAX_AUTOADD_HOPS ? MAX_AUTOADD_HOPS : cmd_frame[2];
  replyPrefsSaved(before);
}

void MyMesh::handleAutoAddGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_AUTOADD;
  out_frame[1] = _prefs.autoadd_config;
  out_frame[2] = _prefs.autoadd_max_hops;
  writeReply(3);
}

void MyMesh::handlePathHashSet(size_t len) {
  const NodePrefs before(_prefs);
  (void)len;
  if (cmd_frame[1] != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  if (cmd_frame[2] > MAX_PATH_HASH_MODE) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _prefs.path_hash_mode = cmd_frame[2];
  replyPrefsSaved(before);
}

// ---- flood scopes ----

void MyMesh::handleScopeSet(size_t len) {
  switch (cmd_frame[1]) {
    case SCOPE_SET_KEY:
      memset(send_scope.key, 0, sizeof(send_scope.key));
      if (len >= SCOPE_FRAME_BYTES) memcpy(send_scope.key, &cmd_frame[2], sizeof(send_scope.key));
      send_unscoped = false;
      break;
    case SCOPE_SET_UNSCOPED: send_unscoped = true; break;
    default: writeErrFrame(ERR_UNSUPPORTED); return;
  }
  writeOKFrame();
}

void MyMesh::handleDefaultScopeSet(size_t len) {
  const NodePrefs before(_prefs);
  char* name = _prefs.default_scope_name;
  if (len < DEFAULT_SCOPE_FRAME_BYTES) {
    memset(name, 0, sizeof(_prefs.default_scope_name));
    memset(_prefs.default_scope_key, 0, sizeof(_prefs.default_scope_key));
  } else {
    const char* given = reinterpret_cast<const char*>(&cmd_frame[1]);
    size_t name_len = strnlen(given, sizeof(_prefs.default_scope_name));
    if (name_len == 0 || name_len == sizeof(_prefs.default_scope_name)) {
      writeErrFrame(ERR_BAD_ARGUMENT);
      return;
    }
    StrHelper::strzcpy(name, given, sizeof(_prefs.default_scope_name));
    memcpy(_prefs.default_scope_key, &cmd_frame[1 + sizeof(_prefs.default_scope_name)],
           sizeof(_prefs.default_scope_key));
  }
  replyPrefsSaved(before);
}

void MyMesh::handleDefaultScopeGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_DEFAULT_SCOPE;
  if (_prefs.default_scope_name[0] == 0) {
    writeReply(1);
    return;
  }
  memcpy(&out_frame[1], _prefs.default_scope_name, sizeof(_prefs.default_scope_name));
  memcpy(&out_frame[1 + sizeof(_prefs.default_scope_name)], _prefs.default_scope_key,
         sizeof(_prefs.default_scope_key));
  writeReply(DEFAULT_SCOPE_FRAME_BYTES);
}

// ---- custom sensor variables ----

void MyMesh::handleVarsGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_VARS;
  size_t n = 1;
  for (int i = 0; i < _services.sensors.getNumSettings() && n - 1 <= VARS_TEXT_BOUND; i++) {
    const char* name = _services.sensors.getSettingName(i);
    const char* value = _services.sensors.getSettingValue(i);
    if (name == nullptr || value == nullptr) continue;
    size_t sep = n > 1 ? 1 : 0;
    size_t name_len = strlen(name), value_len = strlen(value);
    // An entry is sent whole or not at all; the first that does not fit ends the list.
    if (n + sep + name_len + 1 + value_len > COMPANION_FRAME_MAX) break;
    if (sep) out_frame[n++] = ',';
    memcpy(&out_frame[n], name, name_len);
    n += name_len;
    out_frame[n++] = ':';
    memcpy(&out_frame[n], value, value_len);
    n += value_len;
  }
  writeReply(n);
}

void MyMesh::handleVarSet(size_t len) {
  cmd_frame[len] = 0;
  char* name = reinterpret_cast<char*>(&cmd_frame[1]);
  char* colon = strchr(name, ':');
  if (colon == nullptr) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  *colon = 0;
  if (_services.sensors.setSettingValue(name, colon + 1))
    writeOKFrame();
  else
    writeErrFrame(ERR_BAD_ARGUMENT);
}

// ---- the node's key ----

void MyMesh::handleKeyExport(size_t len) {
  (void)len;
  out_frame[0] = RSP_KEY;
  self_id.writeTo(&out_frame[1], PRIVATE_KEY_BYTES);
  writeReply(1 + PRIVATE_KEY_BYTES);
}

void MyMesh::handleKeyImport(size_t len) {
  (void)len;
  const uint8_t* prv = &cmd_frame[1];
  mesh::LocalIdentity imported;
  if (!mesh::LocalIdentity::validatePrivateKey(prv) || !imported.readFrom(prv, PRIVATE_KEY_BYTES)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  if (!_store->saveMainIdentity(imported)) {
    writeErrFrame(ERR_STORAGE);
    return;
  }
  writePendingContacts();
  self_id = imported;
  // Every cached shared secret was derived from the old key. They are dropped in place rather than by
  // reloading the contact file, so that neither transient contacts nor a change whose write failed
  // are lost; each is derived afresh with the new key on first use.
  for (int i = 0; i < num_contacts; i++) contacts[i].shared_secret_valid = false;
  writeOKFrame();
}

// ---- restart and wipe ----

void MyMesh::handleRestart(size_t len) {
  (void)len;
  if (memcmp(&cmd_frame[1], "reboot", 6) != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  writePendingContacts();
  _services.board.reboot();
}

void MyMesh::handleWipe(size_t len) {
  (void)len;
  if (memcmp(&cmd_frame[1], "reset", 5) != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  if (_serial != nullptr) _serial->disable();
  if (!_store->formatFileSystem()) {
    // The application must be able to reach the node again to learn that the wipe failed.
    if (_serial != nullptr) _serial->enable();
    writeErrFrame(ERR_STORAGE);
    return;
  }
  // Nothing of the old state may be written back into the empty tree.
  dirty_contacts_expiry = 0;
  writeOKFrame();
  delay(WIPE_REBOOT_DELAY_MS);
  _services.board.reboot();
}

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

constexpr uint8_t SCOPE_SET_KEY = 0;
constexpr uint8_t SCOPE_SET_UNSCOPED = 1;

/// RSP_VARS stops adding entries once this much text is written.
constexpr size_t VARS_TEXT_BOUND = 139;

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

void MyMesh::handleAdvertSend(FrameReader& in) {
  bool flood = in.remaining() >= 1 && in.u8() == ADVERT_FLOOD;
  mesh::Packet* pkt = _prefs.advert_loc_policy != 0
                          ? createSelfAdvert(_prefs.node_name, _services.sensors.node_lat, _services.sensors.node_lon)
                          : createSelfAdvert(_prefs.node_name);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (flood) {
    // The node's own advert goes under the stored default scope only, whatever the application chose.
    TransportKey scope{};
    memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
    sendFloodScoped(scope, pkt, 0);
  } else {
    sendZeroHop(pkt);
  }
  writeOKFrame();
}

void MyMesh::handleNameSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  const char* name = in.restAsText();
  size_t n = StrHelper::fittingLength(name, sizeof(_prefs.node_name) - 1);
  memcpy(_prefs.node_name, name, n);
  _prefs.node_name[n] = 0;
  replyPrefsSaved(before);
}

void MyMesh::handlePositionSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  int32_t lat = in.i32();
  int32_t lon = in.i32();  // an altitude after the longitude is ignored
  if (lat < -MAX_LAT_E6 || lat > MAX_LAT_E6 || lon < -MAX_LON_E6 || lon > MAX_LON_E6) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _services.sensors.node_lat = double(lat) / 1000000.0;
  _services.sensors.node_lon = double(lon) / 1000000.0;
  replyPrefsSaved(before);
}

// ---- radio ----

void MyMesh::handleRadioSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  uint32_t freq_khz = in.u32();
  uint32_t bw_hz = in.u32();
  uint8_t sf = in.u8();
  uint8_t cr = in.u8();
  bool repeat = in.remaining() >= 1 && in.u8() != 0;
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

void MyMesh::handleTxPowerSet(FrameReader& in) {
  int8_t dbm = in.i8();
  if (dbm < MIN_TX_POWER_DBM || dbm > MAX_TX_POWER_DBM) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  const NodePrefs before(_prefs);
  _prefs.tx_power_dbm = dbm;
  _services.radio.setTxPower(dbm);
  replyPrefsSaved(before);
}

void MyMesh::handleRepeatBandsGet(FrameReader& in) {
  (void)in;
  size_t count = 0;
  const FreqRange* ranges = repeatFreqRanges(count);
  FrameWriter out = startFrame(RSP_REPEAT_BANDS);
  constexpr size_t BAND_BYTES = 8;
  for (size_t i = 0; i < count && out.room() >= BAND_BYTES; i++) out.u32(ranges[i].lower_freq).u32(ranges[i].upper_freq);
  writeReply(out);
}

// ---- timing ----

void MyMesh::handleTimingSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  // Stored as given; the policy hooks bound what they use.
  _prefs.rx_delay_base = float(double(in.u32()) / 1000.0);
  _prefs.airtime_factor = float(double(in.u32()) / 1000.0);
  replyPrefsSaved(before);
}

void MyMesh::handleTimingGet(FrameReader& in) {
  (void)in;
  writeReply(startFrame(RSP_TIMING).u32(thousandths(_prefs.rx_delay_base)).u32(thousandths(_prefs.airtime_factor)));
}

// ---- device information, power and storage ----

void MyMesh::handleDeviceInfo(FrameReader& in) {
  app_target_ver = in.u8();
  FrameWriter out = startFrame(RSP_DEVICE_INFO);
  out.u8(PROTOCOL_LEVEL).u8(uint8_t((CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS) / 2)).u8(MAX_GROUP_CHANNELS);
  out.u32(_prefs.ble_pin);
  out.fixedText(FirmwareVersion::BUILD_DATE, DEVICE_INFO_DATE_BYTES);
  out.fixedText(_services.board.getManufacturerName(), DEVICE_INFO_MAKER_BYTES);
  out.fixedText(FirmwareVersion::VERSION, DEVICE_INFO_VERSION_BYTES);
  out.u8(_prefs.isRepeatEn() ? 1 : 0).u8(_prefs.path_hash_mode);
  writeReply(out);
}

void MyMesh::handlePowerStorageGet(FrameReader& in) {
  (void)in;
  FrameWriter out = startFrame(RSP_POWER_STORAGE);
  out.u16(_services.board.getBattMilliVolts()).u32(_store->getStorageUsedKb()).u32(_store->getStorageTotalKb());
  writeReply(out);
}

// ---- stored settings ----

void MyMesh::handlePinSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  uint32_t pin = in.u32();
  if (!validPin(pin)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _prefs.ble_pin = pin;
  replyPrefsSaved(before);
}

void MyMesh::handleMiscSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  // Any value is stored as given; the policy hooks bound the extra acknowledgements they send.
  _prefs.manual_add_contacts = in.u8();
  if (in.remaining() >= 1) {
    uint8_t modes = in.u8();
    _prefs.telemetry_mode_base = modes & 0x03;
    _prefs.telemetry_mode_loc = (modes >> 2) & 0x03;
    _prefs.telemetry_mode_env = (modes >> 4) & 0x03;
  }
  if (in.remaining() >= 1) _prefs.advert_loc_policy = in.u8();
  if (in.remaining() >= 1) _prefs.multi_acks = in.u8();
  replyPrefsSaved(before);
}

void MyMesh::handleAutoAddSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  _prefs.autoadd_config = in.u8();
  if (in.remaining() >= 1) {
    uint8_t hops = in.u8();
    _prefs.autoadd_max_hops = hops > MAX_AUTOADD_HOPS ? MAX_AUTOADD_HOPS : hops;
  }
  replyPrefsSaved(before);
}

void MyMesh::handleAutoAddGet(FrameReader& in) {
  (void)in;
  writeReply(startFrame(RSP_AUTOADD).u8(_prefs.autoadd_config).u8(_prefs.autoadd_max_hops));
}

void MyMesh::handlePathHashSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  if (in.u8() != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  uint8_t mode = in.u8();
  if (mode > MAX_PATH_HASH_MODE) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  _prefs.path_hash_mode = mode;
  replyPrefsSaved(before);
}

// ---- flood scopes ----

void MyMesh::handleScopeSet(FrameReader& in) {
  switch (in.u8()) {
    case SCOPE_SET_KEY:
      // A frame without the whole key clears the scope.
      if (in.remaining() >= sizeof(send_scope.key))
        in.bytesInto(send_scope.key, sizeof(send_scope.key));
      else
        memset(send_scope.key, 0, sizeof(send_scope.key));
      send_unscoped = false;
      break;
    case SCOPE_SET_UNSCOPED: send_unscoped = true; break;
    default: writeErrFrame(ERR_UNSUPPORTED); return;
  }
  writeOKFrame();
}

void MyMesh::handleDefaultScopeSet(FrameReader& in) {
  const NodePrefs before(_prefs);
  char* name = _prefs.default_scope_name;
  if (in.remaining() < sizeof(_prefs.default_scope_name) + sizeof(_prefs.default_scope_key)) {
    memset(name, 0, sizeof(_prefs.default_scope_name));
    memset(_prefs.default_scope_key, 0, sizeof(_prefs.default_scope_key));
  } else {
    const char* given = reinterpret_cast<const char*>(in.bytes(sizeof(_prefs.default_scope_name)));
    size_t name_len = strnlen(given, sizeof(_prefs.default_scope_name));
    if (name_len == 0 || name_len == sizeof(_prefs.default_scope_name)) {
      writeErrFrame(ERR_BAD_ARGUMENT);
      return;
    }
    StrHelper::strzcpy(name, given, sizeof(_prefs.default_scope_name));
    in.bytesInto(_prefs.default_scope_key, sizeof(_prefs.default_scope_key));
  }
  replyPrefsSaved(before);
}

void MyMesh::handleDefaultScopeGet(FrameReader& in) {
  (void)in;
  FrameWriter out = startFrame(RSP_DEFAULT_SCOPE);
  // No default scope: the code alone.
  if (_prefs.default_scope_name[0] != 0)
    out.bytes(_prefs.default_scope_name, sizeof(_prefs.default_scope_name))
        .bytes(_prefs.default_scope_key, sizeof(_prefs.default_scope_key));
  writeReply(out);
}

// ---- custom sensor variables ----

void MyMesh::handleVarsGet(FrameReader& in) {
  (void)in;
  FrameWriter out = startFrame(RSP_VARS);
  size_t text_len = 0;
  for (int i = 0; i < _services.sensors.getNumSettings() && text_len <= VARS_TEXT_BOUND; i++) {
    const char* name = _services.sensors.getSettingName(i);
    const char* value = _services.sensors.getSettingValue(i);
    if (name == nullptr || value == nullptr) continue;
    size_t sep = text_len > 0 ? 1 : 0;
    size_t name_len = strlen(name), value_len = strlen(value);
    size_t entry_len = sep + name_len + 1 + value_len;
    // An entry is sent whole or not at all; the first that does not fit ends the list.
    if (entry_len > out.room()) break;
    if (sep) out.u8(',');
    out.bytes(name, name_len).u8(':').bytes(value, value_len);
    text_len += entry_len;
  }
  writeReply(out);
}

void MyMesh::handleVarSet(FrameReader& in) {
  // "name:value"; the setting is found by name, so the text is split in place.
  char* name = const_cast<char*>(in.restAsText());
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

void MyMesh::handleKeyExport(FrameReader& in) {
  (void)in;
  FrameWriter out = startFrame(RSP_KEY);
  uint8_t* key = out.reserve(PRIVATE_KEY_BYTES);
  if (key != nullptr) self_id.writeTo(key, PRIVATE_KEY_BYTES);
  writeReply(out);
}

void MyMesh::handleKeyImport(FrameReader& in) {
  const uint8_t* prv = in.bytes(PRIVATE_KEY_BYTES);
  mesh::LocalIdentity imported;
  if (prv == nullptr || !mesh::LocalIdentity::validatePrivateKey(prv) ||
      !imported.readFrom(prv, PRIVATE_KEY_BYTES)) {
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

void MyMesh::handleRestart(FrameReader& in) {
  if (!in.takeWord("reboot")) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  writePendingContacts();
  _services.board.reboot();
}

void MyMesh::handleWipe(FrameReader& in) {
  if (!in.takeWord("reset")) {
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

#include "MyMesh.h"

#include <Log.h>
#include <Utils.h>

#include <cmath>
#include <cstring>

#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

namespace {

constexpr const char* PUBLIC_CHANNEL_NAME = "Public";
// The well-known key of the shared public channel: every peer has it, it protects nothing.
constexpr const char* PUBLIC_CHANNEL_PSK = "Qb7TfLw2pVn9Xs4kRd8mHg==";
/// Key pairs tried at most for a first key byte other than 0x00 and 0xFF (those are reserved).
constexpr int IDENTITY_ATTEMPTS = 11;

bool reservedFirstKeyByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

template <typename T>
T clampTo(T v, T lo, T hi) {
  // A NaN fails both comparisons and would pass through unchanged, which is why the floating-point
  // helpers below test for it first.
  return v < lo ? lo : (v > hi ? hi : v);
}

/// A NaN read from a damaged file falls back to the default; other values are clamped.
float clampFloat(float v, float lo, float hi, float fallback) {
  if (std::isnan(v)) return fallback;
  return clampTo(v, lo, hi);
}

double clampDegrees(double v, double limit) {
  if (std::isnan(v)) return 0.0;
  return clampTo(v, -limit, limit);
}

}  // namespace

// Tells addToOfflineQueue which frames may be dropped when the queue is full. The first byte of a
// queued frame is its reply code.
bool MyMesh::Frame::isChannelMsg() const {
  return buf[0] == RSP_CHANNEL_TEXT || buf[0] == RSP_CHANNEL_TEXT_V3 || buf[0] == RSP_CHANNEL_DATA;
}

// ---- construction and start ----

MyMesh::MyMesh(mesh::Radio& radio, mesh::RNG& rng, mesh::RTCClock& rtc, SimpleMeshTables& tables,
               DataStore& store, const NodeServices& services, AbstractUITask* ui)
    : MyMesh(OwnedMeshParts{std::make_unique<ArduinoMillis>(),
                            std::make_unique<StaticPoolPacketManager>(COMPANION_PACKET_POOL_SIZE)},
             radio, nullptr, rng, rtc, nullptr, tables, store, services, ui) {}

MyMesh::MyMesh(mesh::Radio& radio, mesh::MillisecondClock& ms, mesh::RNG& rng, mesh::RTCClock& rtc,
               mesh::PacketManager& mgr, SimpleMeshTables& tables, DataStore& store, const NodeServices& services,
               AbstractUITask* ui)
    : MyMesh(OwnedMeshParts{}, radio, &ms, rng, rtc, &mgr, tables, store, services, ui) {}

MyMesh::MyMesh(OwnedMeshParts owned, mesh::Radio& radio, mesh::MillisecondClock* ms, mesh::RNG& rng,
               mesh::RTCClock& rtc, mesh::PacketManager* mgr, SimpleMeshTables& tables, DataStore& store,
               const NodeServices& services, AbstractUITask* ui)
    : OwnedMeshParts(std::move(owned)),
      BaseChatMesh(radio, ms ? *ms : *own_clock, rng, rtc, mgr ? *mgr : *own_pool, tables),
      _services(services),
      _store(&store),
      pending_login(0),
      pending_status(0),
      pending_telemetry(0),
      pending_discovery(0),
      pending_req(0),
      _serial(nullptr),
      _ui(ui),
      _iter_filter_since(0),
      _most_recent_lastmod(0),
      _active_ble_pin(0),
      _iter_started(false),
      _cli_rescue(false),
      send_unscoped(false),
      cli_command{},
      app_target_ver(0),
      sign_data(nullptr),
      sign_data_len(0),
      dirty_contacts_expiry(0),
      send_scope{},
      cmd_frame{},
      out_frame{},
      telemetry(TELEMETRY_BUFFER_BYTES),
      offline_queue_len(0),
      offline_queue{},
      expected_ack_table{},
      next_ack_idx(0),
      advert_paths{} {
  _prefs.airtime_factor = 1.0f;
  StrHelper::strncpy(_prefs.node_name, "NONAME", sizeof(_prefs.node_name));
  _prefs.freq = 869.618f;
  _prefs.sf = 8;
  _prefs.bw = 62.5f;
  _prefs.cr = 5;
  _prefs.tx_power_dbm = 22;
  _prefs.gps_enabled = 0;
  _prefs.gps_interval = 0;
  _prefs.radio_fem_rxgain = 1;
  _prefs.radio_fem_txgain = 0;
  _prefs.setRepeatEn(false);
  _prefs.rx_boosted_gain = 1;
}

void MyMesh::begin(bool has_display) {
  (void)has_display;
  Mesh::begin();
  loadOrCreateIdentity();

  mesh::Utils::toHex(_prefs.node_name, self_id.pub_key, 4);
  _store->loadPrefs(_prefs);
  clampLoadedPrefs();
  _services.sensors.node_lat = _prefs.node_lat;
  _services.sensors.node_lon = _prefs.node_lon;
  _active_ble_pin = 0;

  resetContacts();
  _store->loadContacts(*this);
  bootstrapRTCfromContacts();

  addChannel(PUBLIC_CHANNEL_NAME, PUBLIC_CHANNEL_PSK);
  _store->loadChannels(*this);

  applyRadioPrefs();
}

void MyMesh::loadOrCreateIdentity() {
  // A key file that exists but cannot be read is moved aside by the store, never overwritten.
  if (_store->loadMainIdentity(self_id)) return;
  self_id = mesh::LocalIdentity(&_services.keys);
  for (int attempt = 1; attempt < IDENTITY_ATTEMPTS && reservedFirstKeyByte(self_id.pub_key[0]); attempt++)
    self_id = mesh::LocalIdentity(&_services.keys);
  _store->saveMainIdentity(self_id);
}

void MyMesh::clampLoadedPrefs() {
  NodePrefs defaults;  // the record's own defaults, for values a damaged file leaves as NaN
  _prefs.rx_delay_base = clampFloat(_prefs.rx_delay_base, 0.0f, 20.0f, defaults.rx_delay_base);
  _prefs.airtime_factor = clampFloat(_prefs.airtime_factor, 0.0f, 9.0f, 1.0f);
  _prefs.freq = clampFloat(_prefs.freq, 150.0f, 2500.0f, 869.618f);
  _prefs.bw = clampFloat(_prefs.bw, 7.8f, 500.0f, 62.5f);
  // The type is named because the limits are int literals and could not be deduced together with a
  // uint8_t. A stored 0 becomes 5 and a 200 becomes 12.
  _prefs.sf = clampTo<uint8_t>(_prefs.sf, 5, 12);
  _prefs.cr = clampTo<uint8_t>(_prefs.cr, 5, 8);
  _prefs.tx_power_dbm = clampTo<int8_t>(_prefs.tx_power_dbm, -9, 22);
  _prefs.gps_enabled = _prefs.gps_enabled ? 1 : 0;
  if (_prefs.gps_interval > 86400) _prefs.gps_interval = 86400;
  // Floods carry path hashes of path_hash_mode + 1 bytes, at most 3.
  if (_prefs.path_hash_mode > 2) _prefs.path_hash_mode = 0;
  _prefs.node_lat = clampDegrees(_prefs.node_lat, 90.0);
  _prefs.node_lon = clampDegrees(_prefs.node_lon, 180.0);
}

void MyMesh::applyRadioPrefs() {
  _services.radio.setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  _services.radio.setTxPower(_prefs.tx_power_dbm);
  if (_prefs.rx_boosted_gain) _services.radio.setRxBoostedGainMode(true);
  if (_prefs.radio_fem_rxgain != 0) _services.board.setLoRaFemLnaEnabled(true);
  if (_prefs.radio_fem_txgain != 0) _services.board.setLoRaFemPaGainEnabled(true);
}

// Until this has run, _serial is null: no commands are read, and replies and pushes are dropped.
void MyMesh::startInterface(BaseSerialInterface& serial) {
  _serial = &serial;
  serial.enable();
}

// ---- the loop pass ----

void MyMesh::loop() {
  BaseChatMesh::loop();
  if (_cli_rescue)
    checkCLIRescueCmd();
  else
    checkSerialInterface();

  // An expiry of 0 means that no save is scheduled, so it is tested before the time comparison.
  if (dirty_contacts_expiry != 0 && millisHasNowPassed(dirty_contacts_expiry)) writePendingContacts();
}

void MyMesh::checkSerialInterface() {
  if (_serial == nullptr) return;
  size_t len = _serial->checkRecvFrame(cmd_frame);
  // A command goes before the contact list, which waits for a pass without one and for an
  // interface that can take more output.
  if (len > 0) {
    handleCmdFrame(len);
  } else if (_iter_started && !_serial->isWriteBusy()) {
    streamNextContact();
  }
}

void MyMesh::streamNextContact() {
  ContactInfo contact;
  if (!_iter.hasNext(this, contact)) {
    writeReply(startFrame(RSP_CONTACT_LIST_END).u32(_most_recent_lastmod));
    _iter_started = false;
    return;
  }
  if (contact.lastmod <= _iter_filter_since) return;  // filtered out; costs the pass
  writeContactRespFrame(RSP_CONTACT, contact);
  if (contact.lastmod > _most_recent_lastmod) _most_recent_lastmod = contact.lastmod;
}

uint32_t MyMesh::idleBound(uint32_t max_millis) {
  // A running contact stream and a frame that waits are work due now.
  if (_iter_started) return 0;
  uint64_t due = millisUntilDue(max_millis);
  if (dirty_contacts_expiry != 0) {
    // The passed test comes first because the difference is unsigned and would wrap to a huge wait
    // once the time is over. If the mesh is due in 500 ms and the save in 200 ms, the result is
    // 200; an overdue save gives 0.
    uint64_t save_in = millisHasNowPassed(dirty_contacts_expiry) ? 0 : dirty_contacts_expiry - _ms->getMillis();
    if (save_in < due) due = save_in;
  }
  return uint32_t(due);
}

// A contact save that is scheduled but not yet due counts as pending too.
bool MyMesh::hasPendingWork() const { return _mgr->getOutboundTotal() > 0 || dirty_contacts_expiry != 0; }

// ---- persistence ----

bool MyMesh::savePrefs() {
  _prefs.node_lat = _services.sensors.node_lat;
  _prefs.node_lon = _services.sensors.node_lon;
  return _store->savePrefs(_prefs);
}

bool MyMesh::saveContacts() {
  return _store->saveContacts(*this, [](const ContactInfo& c) { return c.type != 0; });
}

bool MyMesh::saveChannels() { return _store->saveChannels(*this); }

// Each change restarts the delay, so a burst of changes costs one write after the last of them.
void MyMesh::markContactsDirty() { dirty_contacts_expiry = futureMillis(CONTACT_SAVE_DELAY_MS); }

void MyMesh::writePendingContacts() {
  if (dirty_contacts_expiry == 0) return;
  if (saveContacts()) {
    if (contacts_save_failing) log_i("MyMesh: contacts saved again");
    contacts_save_failing = false;
    dirty_contacts_expiry = 0;
    return;
  }
  if (!contacts_save_failing)
    log_w("MyMesh: cannot save %s; the contacts stay in memory and the save is retried",
          _store->saveFailure());
  contacts_save_failing = true;
  markContactsDirty();
}

void MyMesh::replyContactsSaved() {
  writePendingContacts();
  if (dirty_contacts_expiry == 0)
    writeOKFrame();
  else
    writeErrFrame(ERR_STORAGE);
}

void MyMesh::replyPrefsSaved(const NodePrefs& before) {
  if (savePrefs()) {
    writeOKFrame();
    return;
  }
  log_w("MyMesh: cannot save %s; the settings stay as they were", _store->saveFailure());
  bool radio_changed = _prefs.freq != before.freq || _prefs.bw != before.bw || _prefs.sf != before.sf ||
                       _prefs.cr != before.cr;
  bool power_changed = _prefs.tx_power_dbm != before.tx_power_dbm;
  _prefs = before;
  _services.sensors.node_lat = before.node_lat;
  _services.sensors.node_lon = before.node_lon;
  if (radio_changed) _services.radio.setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  if (power_changed) _services.radio.setTxPower(_prefs.tx_power_dbm);
  writeErrFrame(ERR_STORAGE);
}

// False, when the contact cannot be added, makes the store stop loading.
bool MyMesh::onContactLoaded(const ContactInfo& contact) { return addContact(contact); }

bool MyMesh::getContactForSave(uint32_t idx, ContactInfo& contact) { return getContactByIdx(idx, contact); }

bool MyMesh::onChannelLoaded(uint8_t channel_idx, const ChannelDetails& ch) { return setChannel(channel_idx, ch); }

bool MyMesh::getChannelForSave(uint8_t channel_idx, ChannelDetails& ch) { return getChannel(channel_idx, ch); }

int MyMesh::getBlobByKey(const uint8_t* key, int key_len, uint8_t* dest_buf) {
  return _store->getBlobByKey(key, key_len, dest_buf);
}

bool MyMesh::putBlobByKey(const uint8_t* key, int key_len, const uint8_t* src_buf, int len) {
  // The range is checked before the cast to one byte, which would turn a length of 256 into 0.
  if (len < 0 || len > int(DataStore::MAX_BLOB_SIZE)) return false;
  return _store->putBlobByKey(key, key_len, src_buf, uint8_t(len));
}

// ---- replies and pushes ----

FrameWriter MyMesh::startFrame(uint8_t code) {
  FrameWriter frame(out_frame, COMPANION_FRAME_MAX);
  frame.u8(code);
  frame.followLayout(code < EVT_ADVERT_KNOWN ? FrameRole::Reply : FrameRole::Push, code);
  return frame;
}

void MyMesh::writeReply(const FrameWriter& frame) {
  if (frame.overflowed()) {
    writeErrFrame(ERR_NO_RESOURCE);  // the command still gets its one reply
    return;
  }
  frame.checkComplete();
  if (_serial != nullptr) _serial->writeFrame(frame.data(), frame.length());
}

void MyMesh::writePush(const FrameWriter& frame, bool always) {
  if (_serial == nullptr || frame.overflowed()) return;
  frame.checkComplete();
  if (!always && !_serial->isConnected()) return;
  _serial->writeFrame(frame.data(), frame.length());
}

void MyMesh::writeOKFrame() { writeReply(startFrame(RSP_OK)); }

void MyMesh::writeErrFrame(uint8_t err_code) { writeReply(startFrame(RSP_ERROR).u8(err_code)); }

// ---- offline queue ----

void MyMesh::addToOfflineQueue(const uint8_t frame[], int len) {
  if (len <= 0 || len > int(COMPANION_FRAME_MAX)) return;
  if (offline_queue_len == OFFLINE_QUEUE_SLOTS) {
    // When the queue is full, the oldest channel frame makes room, and direct messages are never
    // evicted. With direct, channel, direct, channel queued, the frame at index 1 goes.
    int victim = 0;
    while (victim < offline_queue_len && !offline_queue[victim].isChannelMsg()) victim++;
    if (victim == offline_queue_len) return;  // all direct messages: the new one is lost
    // Closes the gap and keeps the order of arrival. With 4 frames and victim 1, the 4 - 1 - 1 = 2
    // frames behind it move down.
    memmove(&offline_queue[victim], &offline_queue[victim + 1],
            sizeof(Frame) * size_t(offline_queue_len - victim - 1));
    offline_queue_len--;
  }
  Frame& slot = offline_queue[offline_queue_len++];
  slot.len = uint8_t(len);
  memcpy(slot.buf, frame, size_t(len));
}

int MyMesh::getFromOfflineQueue(uint8_t dest[]) {
  if (offline_queue_len == 0) return 0;
  // Takes the oldest frame; dest must have room for the longest one that can be queued. The length
  // is kept first, since the move below overwrites slot 0.
  int len = offline_queue[0].len;
  memcpy(dest, offline_queue[0].buf, size_t(len));
  offline_queue_len--;
  memmove(&offline_queue[0], &offline_queue[1], sizeof(Frame) * size_t(offline_queue_len));
  return len;
}

// ---- acknowledgements ----

void MyMesh::expectAck(uint32_t ack, const ContactInfo& recipient) {
  AckTableEntry& e = expected_ack_table[next_ack_idx];
  e.msg_sent = (unsigned long)_ms->getMillis();
  e.ack = ack;
  memcpy(e.contact_key, recipient.id.pub_key, PUBLIC_KEY_BYTES);
  // The table is a ring: once it has gone round, the next message replaces the oldest entry, even
  // if that one is still unacknowledged. An acknowledgement arriving after that is no longer
  // reported as a delivery here.
  next_ack_idx = (next_ack_idx + 1) % ACK_TABLE_SLOTS;
}

ContactInfo* MyMesh::processAck(const uint8_t* data) {
  uint32_t code = getLE32(data);
  // A code of 0 would match every free entry: no message of ours expects it.
  for (int i = 0; code != 0 && i < ACK_TABLE_SLOTS; i++) {
    AckTableEntry& e = expected_ack_table[i];
    if (e.ack != code) continue;
    writePush(startFrame(EVT_DELIVERED).bytes(data, 4).u32(uint32_t(_ms->getMillis() - e.msg_sent)), true);
    e.ack = 0;
    // The contact is looked up now: it may have moved or gone since the message was sent.
    return lookupContactByPubKey(e.contact_key, PUBLIC_KEY_BYTES);
  }
  return checkConnectionsAck(data);
}

void MyMesh::clearPendingReqs() {
  pending_login = pending_status = pending_telemetry = pending_discovery = pending_req = 0;
}

// ---- heard paths ----

void MyMesh::recordHeardPath(const ContactInfo& contact, uint8_t path_len, const uint8_t* path) {
  // Tested before any entry is touched, so an invalid path cannot push out a good one.
  if (path == nullptr || !mesh::Packet::isValidPathLen(path_len)) return;
  AdvertPath* slot = nullptr;
  for (AdvertPath& p : advert_paths) {
    // Entries are matched by key prefix only, so a contact heard again refreshes its own entry and
    // does not take a second one.
    if (memcmp(p.pubkey_prefix, contact.id.pub_key, sizeof(p.pubkey_prefix)) == 0) {
      slot = &p;
      break;
    }
  }
  if (slot == nullptr) {
    // A new contact takes the entry with the smallest receive time: unused entries with time 0 go
    // first, then the one heard longest ago.
    slot = &advert_paths[0];
    for (AdvertPath& p : advert_paths)
      if (p.recv_timestamp < slot->recv_timestamp) slot = &p;
  }
  memcpy(slot->pubkey_prefix, contact.id.pub_key, sizeof(slot->pubkey_prefix));
  StrHelper::strncpy(slot->name, contact.name, sizeof(slot->name));
  slot->recv_timestamp = getRTCClock()->getCurrentTime();
  slot->path_len = mesh::Packet::copyPath(slot->path, path, path_len);
}

// ---- command dispatch ----

// Codes and handlers; sub-codes and exact lengths are checked by the handlers themselves.
const MyMesh::CmdSpec MyMesh::COMMANDS[] = {
    command(CMD_HELLO, &MyMesh::handleHello),
    command(CMD_DM_SEND, &MyMesh::handleDmSend),
    command(CMD_CHANNEL_TEXT_SEND, &MyMesh::handleChannelTextSend),
    command(CMD_CONTACT_LIST, &MyMesh::handleContactList),
    command(CMD_CLOCK_GET, &MyMesh::handleClockGet),
    command(CMD_CLOCK_SET, &MyMesh::handleClockSet),
    command(CMD_ADVERT_SEND, &MyMesh::handleAdvertSend),
    command(CMD_NAME_SET, &MyMesh::handleNameSet),
    command(CMD_CONTACT_PUT, &MyMesh::handleContactPut),
    command(CMD_INBOX_NEXT, &MyMesh::handleInboxNext),
    command(CMD_RADIO_SET, &MyMesh::handleRadioSet),
    command(CMD_TXPOWER_SET, &MyMesh::handleTxPowerSet),
    command(CMD_PATH_FORGET, &MyMesh::handlePathForget),
    command(CMD_POSITION_SET, &MyMesh::handlePositionSet),
    command(CMD_CONTACT_DELETE, &MyMesh::handleContactDelete),
    command(CMD_CONTACT_SHARE, &MyMesh::handleContactShare),
    command(CMD_CONTACT_EXPORT, &MyMesh::handleContactExport),
    command(CMD_CONTACT_IMPORT, &MyMesh::handleContactImport),
    command(CMD_RESTART, &MyMesh::handleRestart),
    command(CMD_POWER_STORAGE_GET, &MyMesh::handlePowerStorageGet),
    command(CMD_TIMING_SET, &MyMesh::handleTimingSet),
    command(CMD_DEVICE_INFO, &MyMesh::handleDeviceInfo),
    command(CMD_KEY_EXPORT, &MyMesh::handleKeyExport),
    command(CMD_KEY_IMPORT, &MyMesh::handleKeyImport),
    command(CMD_RAW_SEND, &MyMesh::handleRawSend),
    command(CMD_LOGIN_SEND, &MyMesh::handleLoginSend),
    command(CMD_STATUS_ASK, &MyMesh::handleStatusAsk),
    command(CMD_CONNECTION_CHECK, &MyMesh::handleConnectionCheck),
    command(CMD_CONNECTION_END, &MyMesh::handleConnectionEnd),
    command(CMD_CONTACT_GET, &MyMesh::handleContactGet),
    command(CMD_CHANNEL_GET, &MyMesh::handleChannelGet),
    command(CMD_CHANNEL_PUT, &MyMesh::handleChannelPut),
    command(CMD_SIGN_BEGIN, &MyMesh::handleSignBegin),
    command(CMD_SIGN_APPEND, &MyMesh::handleSignAppend),
    command(CMD_SIGN_END, &MyMesh::handleSignEnd),
    command(CMD_TRACE_SEND, &MyMesh::handleTraceSend),
    command(CMD_PIN_SET, &MyMesh::handlePinSet),
    command(CMD_MISC_SET, &MyMesh::handleMiscSet),
    command(CMD_TELEMETRY_ASK, &MyMesh::handleTelemetryAsk),
    command(CMD_VARS_GET, &MyMesh::handleVarsGet),
    command(CMD_VAR_SET, &MyMesh::handleVarSet),
    command(CMD_HEARD_PATH_GET, &MyMesh::handleHeardPathGet),
    command(CMD_TIMING_GET, &MyMesh::handleTimingGet),
    command(CMD_BINARY_ASK, &MyMesh::handleBinaryAsk),
    command(CMD_WIPE, &MyMesh::handleWipe),
    command(CMD_PATH_PROBE, &MyMesh::handlePathProbe),
    command(CMD_SCOPE_SET, &MyMesh::handleScopeSet),
    command(CMD_CONTROL_SEND, &MyMesh::handleControlSend),
    command(CMD_STATS_GET, &MyMesh::handleStatsGet),
    command(CMD_ANON_ASK, &MyMesh::handleAnonAsk),
    command(CMD_AUTOADD_SET, &MyMesh::handleAutoAddSet),
    command(CMD_AUTOADD_GET, &MyMesh::handleAutoAddGet),
    command(CMD_REPEAT_BANDS_GET, &MyMesh::handleRepeatBandsGet),
    command(CMD_PATH_HASH_SET, &MyMesh::handlePathHashSet),
    // A too-short channel data frame is a malformed argument rather than an unsupported one.
    command(CMD_CHANNEL_DATA_SEND, &MyMesh::handleChannelDataSend, ERR_BAD_ARGUMENT),
    command(CMD_DEFAULT_SCOPE_SET, &MyMesh::handleDefaultScopeSet),
    command(CMD_DEFAULT_SCOPE_GET, &MyMesh::handleDefaultScopeGet),
    command(CMD_PACKET_INJECT, &MyMesh::handlePacketInject),
};

// Searches the table because the codes have gaps, such as 44 to 49 and 53, and cannot serve as
// indexes into it.
const MyMesh::CmdSpec* MyMesh::findCommand(uint8_t code) {
  for (const CmdSpec& spec : COMMANDS)
    if (spec.code == code) return &spec;
  return nullptr;
}

void MyMesh::handleCmdFrame(size_t len) {
  if (len == 0) return;
  if (len > COMPANION_FRAME_MAX) len = COMPANION_FRAME_MAX;
  FrameReader in(cmd_frame, len, sizeof(cmd_frame));
  const CmdSpec* spec = findCommand(in.code());
  if (spec == nullptr) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  if (len < spec->min_len) {
    writeErrFrame(spec->short_error);
    return;
  }
  in.followLayout();
  (this->*spec->handler)(in);
}

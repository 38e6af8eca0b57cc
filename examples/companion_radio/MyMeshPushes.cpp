// What the node does with what the mesh delivers: pushes to the application, and answers to
// requests from contacts.
#include <cmath>
#include <cstring>

#include "MyMesh.h"
#include "SignalBytes.h"
#include "helpers/LittleEndian.h"

namespace {

constexpr int KEY_PREFIX_BYTES = 6;
/// How many bytes of a login response EVT_LOGIN_OK forwards as the responder's tag.
constexpr int LOGIN_TAG_BYTES = 4;
constexpr uint8_t RAW_PATH_BYTE = 0xFF;
// Keep-alive periods in a login response are counted in units of 16 seconds.
constexpr uint16_t KEEP_ALIVE_UNIT_SECS = 16;

/// A response byte; bytes at or beyond the response's length read as 0.
uint8_t responseByte(const uint8_t* data, uint8_t len, int i) { return i < len ? data[i] : 0; }

uint32_t keyTag(const uint8_t* pub_key) { return getLE32(pub_key); }

/// What a telemetry mode grants of one permission bit, given the bits the contact's flags hold.
uint8_t grantedBy(uint8_t mode, uint8_t bit, uint8_t contact_bits) {
  if (mode == TELEM_MODE_ALL) return bit;
  if (mode == TELEM_MODE_FLAGGED) return contact_bits & bit;
  return 0;
}

}  // namespace

// ---- the radio's received frames, raw and control data, traces ----

void MyMesh::logRxRaw(float snr, float rssi, const uint8_t* raw, int len) {
  if (len < 0 || !appConnected()) return;
  FrameWriter out = startFrame(EVT_RX_LOG);
  writePush(out.i8(snrToQuarterDb(snr)).i8(rssiToInt8(rssi)).bytes(raw, size_t(len)), false);
}

void MyMesh::onRawDataRecv(mesh::Packet* packet) { pushSignalFrame(EVT_RAW_RX, RAW_PATH_BYTE, *packet); }

void MyMesh::onControlDataRecv(mesh::Packet* packet) {
  pushSignalFrame(EVT_CONTROL_RX, uint8_t(packet->path_len), *packet);
}

void MyMesh::pushSignalFrame(uint8_t code, uint8_t path_byte, const mesh::Packet& packet) {
  if (!appConnected()) return;
  FrameWriter out = startFrame(code);
  out.i8(snrToQuarterDb(_radio->getLastSNR())).i8(rssiToInt8(_radio->getLastRSSI())).u8(path_byte);
  writePush(out.bytes(packet.payload, packet.payload_len), false);
}

void MyMesh::onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                         const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
  size_t n_snrs = size_t(path_len) >> (flags & 3);
  // The SNR bytes are the packet's path: never more than it recorded.
  if (n_snrs > packet->path_len || !appConnected()) return;
  FrameWriter out = startFrame(EVT_TRACE);
  out.u8(0).u8(path_len).u8(flags).u32(tag).u32(auth_code);
  out.bytes(path_hashes, path_len).bytes(path_snrs, n_snrs).i8(packet->_snr);
  writePush(out, false);
}

// ---- contacts ----

void MyMesh::onContactsFull() { writePush(startFrame(EVT_CONTACTS_FULL), false); }

void MyMesh::onContactOverwrite(const uint8_t* pub_key) {
  _store->deleteBlobByKey(pub_key, PUBLIC_KEY_BYTES);
  pushWithKey(EVT_CONTACT_EVICTED, pub_key, false);
}

void MyMesh::onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) {
  // A node left out of the table exists only in this frame: the application may add it itself.
  if (is_new)
    writeContactRespFrame(EVT_ADVERT_NEW, contact);
  else
    pushWithKey(EVT_ADVERT_KNOWN, contact.id.pub_key, false);
  recordHeardPath(contact, path_len, path);
  if (!is_new) markContactsDirty();
}

void MyMesh::onContactPathUpdated(const ContactInfo& contact) {
  pushWithKey(EVT_PATH_CHANGED, contact.id.pub_key, true);
  markContactsDirty();
}

void MyMesh::pushWithKey(uint8_t code, const uint8_t* pub_key, bool always) {
  writePush(startFrame(code).bytes(pub_key, PUBLIC_KEY_BYTES), always);
}

bool MyMesh::appConnected() const { return _serial != nullptr && _serial->isConnected(); }

// ---- path returns ----

bool MyMesh::onContactPathRecv(ContactInfo& from, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                               uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  bool probe_answer = extra_type == PAYLOAD_RESPONSE && extra_len >= 5 && pending_discovery != 0 &&
                      getLE32(extra) == pending_discovery;
  if (!probe_answer) {
    return BaseChatMesh::onContactPathRecv(from, in_path, in_path_len, out_path, out_path_len, extra_type,
                                           extra, extra_len);
  }
  // A probe's answer reports the paths; the contact keeps the path it had and none is sent back.
  pending_discovery = 0;
  if (mesh::Packet::isValidPathLen(out_path_len) && mesh::Packet::isValidPathLen(in_path_len))
    pushPathProbeResult(from, out_path, out_path_len, in_path, in_path_len);
  return false;
}

void MyMesh::pushPathProbeResult(const ContactInfo& contact, const uint8_t* out_path, uint8_t out_path_len,
                                 const uint8_t* in_path, uint8_t in_path_len) {
  FrameWriter out = startFrame(EVT_PATH_PROBE_RESULT);
  out.u8(0).bytes(contact.id.pub_key, KEY_PREFIX_BYTES);
  out.u8(out_path_len).bytes(out_path, size_t(mesh::Packet::pathByteLen(out_path_len)));
  out.u8(in_path_len).bytes(in_path, size_t(mesh::Packet::pathByteLen(in_path_len)));
  writePush(out, true);
}

// ---- requests from contacts: telemetry ----

uint8_t MyMesh::onContactRequest(const ContactInfo& from, uint32_t sender_timestamp, const uint8_t* data,
                                 uint8_t len, uint8_t* reply) {
  if (len < 1 || data[0] != REQ_TYPE_TELEMETRY) return 0;
  uint8_t declined = len >= 2 ? data[1] : 0;
  uint8_t permissions = telemetryPermissions(from) & uint8_t(~declined);
  if ((permissions & TELEM_BASE) == 0) return 0;

  telemetry.reset();
  telemetry.addVoltage(TELEMETRY_CHANNEL, float(_services.board.getBattMilliVolts()) / 1000.0f);
  _services.sensors.querySensors(permissions, telemetry);
  float celsius = _services.board.getMCUTemperature();
  if (!std::isnan(celsius)) telemetry.addTemperature(TELEMETRY_CHANNEL, celsius);

  putLE32(reply, sender_timestamp);
  memcpy(&reply[4], telemetry.getBuffer(), telemetry.getSize());
  return uint8_t(4 + telemetry.getSize());
}

uint8_t MyMesh::telemetryPermissions(const ContactInfo& contact) const {
  // Bits 1..3 of a contact's flags grant it base, location and environment telemetry.
  uint8_t contact_bits = uint8_t(contact.flags >> 1);
  return grantedBy(_prefs.telemetry_mode_base, TELEM_BASE, contact_bits) |
         grantedBy(_prefs.telemetry_mode_loc, TELEM_LOCATION, contact_bits) |
         grantedBy(_prefs.telemetry_mode_env, TELEM_ENVIRONMENT, contact_bits);
}

// ---- responses to this node's own requests ----

void MyMesh::onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) {
  uint32_t sender = keyTag(from.id.pub_key);
  if (pending_login != 0 && pending_login == sender) {
    pending_login = 0;
    onLoginResponse(from, data, len);
    return;
  }
  if (len <= 4) return;
  uint32_t tag = getLE32(data);
  if (pending_status != 0 && pending_status == sender) {
    pending_status = 0;
    pushKeyedData(EVT_STATUS, from, &data[4], len - 4);
  } else if (pending_telemetry != 0 && tag == pending_telemetry) {
    pending_telemetry = 0;
    pushKeyedData(EVT_TELEMETRY, from, &data[4], len - 4);
  } else if (pending_req != 0 && tag == pending_req) {
    pending_req = 0;
    pushBinaryResponse(tag, &data[4], len - 4);
  }
}

void MyMesh::onLoginResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) {
  auto byte = [&](int i) { return responseByte(data, len, i); };
  if (byte(4) == 'O' && byte(5) == 'K') {
    writePush(startFrame(EVT_LOGIN_OK).u8(0).bytes(from.id.pub_key, KEY_PREFIX_BYTES), true);
  } else if (byte(4) == 0) {
    if (byte(5) != 0) startConnection(from, uint16_t(byte(5) * KEEP_ALIVE_UNIT_SECS));
    uint8_t tag[LOGIN_TAG_BYTES];  // the responder's tag
    for (int i = 0; i < LOGIN_TAG_BYTES; i++) tag[i] = byte(i);
    FrameWriter out = startFrame(EVT_LOGIN_OK);
    out.u8(byte(6)).bytes(from.id.pub_key, KEY_PREFIX_BYTES).bytes(tag, sizeof(tag));
    writePush(out.u8(byte(7)).u8(byte(12)), true);
  } else {
    writePush(startFrame(EVT_LOGIN_FAILED).u8(0).bytes(from.id.pub_key, KEY_PREFIX_BYTES), true);
  }
}

void MyMesh::pushKeyedData(uint8_t code, const ContactInfo& from, const uint8_t* data, size_t n) {
  writePush(startFrame(code).u8(0).bytes(from.id.pub_key, KEY_PREFIX_BYTES).bytes(data, n), true);
}

void MyMesh::pushBinaryResponse(uint32_t tag, const uint8_t* data, size_t n) {
  writePush(startFrame(EVT_BINARY).u8(0).u32(tag).bytes(data, n), true);
}

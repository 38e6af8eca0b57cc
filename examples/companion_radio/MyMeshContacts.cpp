// Contact commands: the contact list stream, one contact by key, put, delete, path forget, share,
// export and import, and the 148-byte contact record.
#include <cstring>

#include "MyMesh.h"
#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

namespace {

// Offsets in the contact record.
constexpr size_t REC_KEY = 1;
constexpr size_t REC_TYPE = 33;
constexpr size_t REC_FLAGS = 34;
constexpr size_t REC_OUT_PATH_LEN = 35;
constexpr size_t REC_OUT_PATH = 36;
constexpr size_t REC_NAME = 100;
constexpr size_t REC_ADVERT_TIMESTAMP = 132;
constexpr size_t REC_GPS_LAT = 136;
constexpr size_t REC_GPS_LON = 140;
constexpr size_t REC_LASTMOD = 144;

constexpr size_t NAME_FIELD_BYTES = 32;
constexpr size_t PATH_FIELD_BYTES = MAX_PATH_BYTES;
/// Frames naming a contact carry its key in bytes 1..32.
constexpr size_t KEYED_FRAME_BYTES = 1 + PUBLIC_KEY_BYTES;

/// True when the frame of `len` bytes carries the whole field at `offset`.
bool hasField(size_t len, size_t offset, size_t width) { return len >= offset + width; }

/// The all-zero key marks an empty slot of the contact table: no peer has it.
bool isEmptySlotKey(const uint8_t* key) {
  static const uint8_t EMPTY_KEY[PUBLIC_KEY_BYTES] = {};
  return memcmp(key, EMPTY_KEY, PUBLIC_KEY_BYTES) == 0;
}

}  // namespace

// ---- the contact record ----

void MyMesh::writeContactRespFrame(uint8_t code, const ContactInfo& contact) {
  out_frame[0] = code;
  memcpy(&out_frame[REC_KEY], contact.id.pub_key, PUBLIC_KEY_BYTES);
  out_frame[REC_TYPE] = contact.type;
  out_frame[REC_FLAGS] = contact.flags;
  out_frame[REC_OUT_PATH_LEN] = contact.out_path_len;
  memcpy(&out_frame[REC_OUT_PATH], contact.out_path, PATH_FIELD_BYTES);
  StrHelper::strzcpy(reinterpret_cast<char*>(&out_frame[REC_NAME]), contact.name, NAME_FIELD_BYTES);
  putLE32(&out_frame[REC_ADVERT_TIMESTAMP], contact.last_advert_timestamp);
  putLE32(&out_frame[REC_GPS_LAT], uint32_t(contact.gps_lat));
  putLE32(&out_frame[REC_GPS_LON], uint32_t(contact.gps_lon));
  putLE32(&out_frame[REC_LASTMOD], contact.lastmod);
  // Replies go out regardless of the link; pushes (EVT_ADVERT_NEW) only to a connected application.
  if (code < EVT_ADVERT_KNOWN)
    writeReply(CONTACT_RECORD_BYTES);
  else
    writePush(CONTACT_RECORD_BYTES, false);
}

void MyMesh::updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, const uint8_t* frame,
                                    size_t len) {
  // Each field is taken only when the frame holds all of it; the direct path travels as one unit
  // (length byte and the 64-byte field), so a short frame never pairs a new length with old hops.
  if (hasField(len, REC_KEY, PUBLIC_KEY_BYTES)) memcpy(contact.id.pub_key, &frame[REC_KEY], PUBLIC_KEY_BYTES);
  if (hasField(len, REC_TYPE, 1)) contact.type = frame[REC_TYPE];
  if (hasField(len, REC_FLAGS, 1)) contact.flags = frame[REC_FLAGS];
  if (hasField(len, REC_OUT_PATH, PATH_FIELD_BYTES)) {
    contact.out_path_len = frame[REC_OUT_PATH_LEN];
    memcpy(contact.out_path, &frame[REC_OUT_PATH], PATH_FIELD_BYTES);
  }
  if (hasField(len, REC_NAME, NAME_FIELD_BYTES))  // a name without a terminator keeps 31 characters
    StrHelper::strzcpy(contact.name, reinterpret_cast<const char*>(&frame[REC_NAME]), sizeof(contact.name));
  if (hasField(len, REC_ADVERT_TIMESTAMP, 4))
    contact.last_advert_timestamp = getLE32(&frame[REC_ADVERT_TIMESTAMP]);
  if (hasField(len, REC_GPS_LON, 4)) {
    contact.gps_lat = int32_t(getLE32(&frame[REC_GPS_LAT]));
    contact.gps_lon = int32_t(getLE32(&frame[REC_GPS_LON]));
  }
  if (hasField(len, REC_LASTMOD, 4)) last_mod = getLE32(&frame[REC_LASTMOD]);
}

// ---- commands ----

void MyMesh::handleContactList(size_t len) {
  if (_iter_started) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  _iter_filter_since = len >= 5 ? getLE32(&cmd_frame[1]) : 0;
  out_frame[0] = RSP_CONTACT_LIST_BEGIN;
  putLE32(&out_frame[1], uint32_t(getNumContacts()));
  writeReply(5);
  _iter = startContactsIterator();
  _iter_started = true;
  _most_recent_lastmod = 0;
}

void MyMesh::handleContactGet(size_t len) {
  (void)len;
  ContactInfo* contact = lookupContactByPubKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  writeContactRespFrame(RSP_CONTACT, *contact);
}

void MyMesh::handleContactPut(size_t len) {
  if (isEmptySlotKey(&cmd_frame[REC_KEY])) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  // A path length byte that is neither "no path" nor a real path would be saved and then make every
  // direct send to the contact fail.
  bool has_path = len >= REC_OUT_PATH + PATH_FIELD_BYTES;
  uint8_t out_path_len = cmd_frame[REC_OUT_PATH_LEN];
  if (has_path && out_path_len != OUT_PATH_UNKNOWN && !mesh::Packet::isValidPathLen(out_path_len)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  uint32_t last_mod = getRTCClock()->getCurrentTime();
  ContactInfo* found = lookupContactByPubKey(&cmd_frame[REC_KEY], PUBLIC_KEY_BYTES);
  bool transient_slot = found != nullptr && found < &contacts[TRANSIENT_CONTACT_SLOTS];
  if (found != nullptr && !(transient_slot && cmd_frame[REC_TYPE] != ADV_TYPE_NONE)) {
    updateContactFromFrame(*found, last_mod, cmd_frame, len);
    found->lastmod = last_mod;
    markContactsDirty();
    replyContactsSaved();
    return;
  }

  ContactInfo contact;
  contact.out_path_len = OUT_PATH_UNKNOWN;  // no path until one is learned or given in full
  if (transient_slot) contact = *found;     // a transient contact becomes a regular one
  updateContactFromFrame(contact, last_mod, cmd_frame, len);
  contact.lastmod = last_mod;
  contact.sync_since = 0;
  if (!addContact(contact)) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (transient_slot) removeContact(*found);  // the transient slot is found first and emptied in place
  markContactsDirty();
  replyContactsSaved();
}

void MyMesh::handleContactDelete(size_t len) {
  (void)len;
  ContactInfo* contact = lookupContactByPubKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  if (contact == nullptr || !removeContact(*contact)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  _store->deleteBlobByKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  markContactsDirty();
  writeOKFrame();
}

void MyMesh::handlePathForget(size_t len) {
  (void)len;
  ContactInfo* contact = lookupContactByPubKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  resetPathTo(*contact);
  markContactsDirty();
  writeOKFrame();
}

void MyMesh::handleContactShare(size_t len) {
  (void)len;
  ContactInfo* contact = lookupContactByPubKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  if (!shareContactZeroHop(*contact)) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  writeOKFrame();
}

void MyMesh::handleContactExport(size_t len) {
  if (len >= KEYED_FRAME_BYTES)
    exportStoredAdvert();
  else
    exportSelfAdvert();
}

void MyMesh::exportStoredAdvert() {
  ContactInfo* contact = lookupContactByPubKey(&cmd_frame[1], PUBLIC_KEY_BYTES);
  uint8_t advert[DataStore::MAX_BLOB_SIZE];
  uint8_t advert_len = contact != nullptr ? exportContact(*contact, advert) : 0;
  if (advert_len == 0) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  // An advert that came by flood over many hops can be longer than one frame can carry.
  if (1 + size_t(advert_len) > COMPANION_FRAME_MAX) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  out_frame[0] = RSP_CONTACT_BLOB;
  memcpy(&out_frame[1], advert, advert_len);
  writeReply(1 + size_t(advert_len));
}

void MyMesh::exportSelfAdvert() {
  mesh::Packet* pkt = _prefs.advert_loc_policy != 0
                          ? createSelfAdvert(_prefs.node_name, _services.sensors.node_lat, _services.sensors.node_lon)
                          : createSelfAdvert(_prefs.node_name);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  pkt->header = uint8_t((pkt->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD);
  size_t n = 0;
  if (1 + size_t(pkt->getRawLength()) <= COMPANION_FRAME_MAX) n = pkt->writeTo(&out_frame[1]);
  releasePacket(pkt);
  if (n == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  out_frame[0] = RSP_CONTACT_BLOB;
  writeReply(1 + n);
}

void MyMesh::handleContactImport(size_t len) {
  if (!importContact(&cmd_frame[1], uint8_t(len - 1))) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  writeOKFrame();
}

// Contact commands: the contact list stream, one contact by key, put, delete, path forget, share,
// export and import, and the 148-byte contact record.
#include <cstring>

#include "MyMesh.h"
#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

namespace {

constexpr size_t NAME_FIELD_BYTES = 32;
constexpr size_t PATH_FIELD_BYTES = MAX_PATH_BYTES;

/// The all-zero key marks an empty slot of the contact table: no peer has it.
bool isEmptySlotKey(const uint8_t* key) {
  static const uint8_t EMPTY_KEY[PUBLIC_KEY_BYTES] = {};
  return memcmp(key, EMPTY_KEY, PUBLIC_KEY_BYTES) == 0;
}

}  // namespace

// ---- the contact record ----

void MyMesh::writeContactRespFrame(uint8_t code, const ContactInfo& contact) {
  FrameWriter out = startFrame(code);
  out.bytes(contact.id.pub_key, PUBLIC_KEY_BYTES).u8(contact.type).u8(contact.flags).u8(contact.out_path_len);
  out.bytes(contact.out_path, PATH_FIELD_BYTES).fixedText(contact.name, NAME_FIELD_BYTES);
  out.u32(contact.last_advert_timestamp).i32(contact.gps_lat).i32(contact.gps_lon).u32(contact.lastmod);
  // Replies go out regardless of the link; pushes (EVT_ADVERT_NEW) only to a connected application.
  if (code < EVT_ADVERT_KNOWN)
    writeReply(out);
  else
    writePush(out, false);
}

void MyMesh::updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, FrameReader& in) {
  // Each field is taken only when the frame holds all of it, and the fields come in order, so the
  // first one cut short ends the record. The direct path travels as one unit (length byte and the
  // 64-byte field), so a short frame never pairs a new length with old hops.
  if (in.remaining() < PUBLIC_KEY_BYTES) return;
  in.bytesInto(contact.id.pub_key, PUBLIC_KEY_BYTES);
  if (in.remaining() < 1) return;
  contact.type = in.u8();
  if (in.remaining() < 1) return;
  contact.flags = in.u8();
  if (in.remaining() < 1 + PATH_FIELD_BYTES) return;
  contact.out_path_len = in.u8();
  in.bytesInto(contact.out_path, PATH_FIELD_BYTES);
  if (in.remaining() < NAME_FIELD_BYTES) return;
  // A name without a terminator keeps 31 characters.
  StrHelper::strzcpy(contact.name, reinterpret_cast<const char*>(in.bytes(NAME_FIELD_BYTES)), sizeof(contact.name));
  if (in.remaining() < 4) return;
  contact.last_advert_timestamp = in.u32();
  if (in.remaining() < 8) return;
  contact.gps_lat = in.i32();
  contact.gps_lon = in.i32();
  if (in.remaining() < 4) return;
  last_mod = in.u32();
}

// ---- commands ----

void MyMesh::handleContactList(FrameReader& in) {
  if (_iter_started) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  _iter_filter_since = in.remaining() >= 4 ? in.u32() : 0;
  writeReply(startFrame(RSP_CONTACT_LIST_BEGIN).u32(uint32_t(getNumContacts())));
  _iter = startContactsIterator();
  _iter_started = true;
  _most_recent_lastmod = 0;
}

void MyMesh::handleContactGet(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  writeContactRespFrame(RSP_CONTACT, *contact);
}

void MyMesh::handleContactPut(FrameReader& in) {
  FrameReader record = in;  // the fields looked at first, read again in full below
  const uint8_t* key = record.bytes(PUBLIC_KEY_BYTES);
  uint8_t type = record.u8();
  record.skip(1);  // flags
  bool has_path = record.remaining() >= 1 + PATH_FIELD_BYTES;
  uint8_t out_path_len = record.u8();
  if (key == nullptr || isEmptySlotKey(key)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  // A path length byte that is neither "no path" nor a real path would be saved and then make every
  // direct send to the contact fail.
  if (has_path && out_path_len != OUT_PATH_UNKNOWN && !mesh::Packet::isValidPathLen(out_path_len)) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  uint32_t last_mod = getRTCClock()->getCurrentTime();
  ContactInfo* found = lookupContactByPubKey(key, PUBLIC_KEY_BYTES);
  bool transient_slot = found != nullptr && found < &contacts[TRANSIENT_CONTACT_SLOTS];
  if (found != nullptr && !(transient_slot && type != ADV_TYPE_NONE)) {
    updateContactFromFrame(*found, last_mod, in);
    found->lastmod = last_mod;
    markContactsDirty();
    replyContactsSaved();
    return;
  }

  ContactInfo contact;
  contact.out_path_len = OUT_PATH_UNKNOWN;  // no path until one is learned or given in full
  if (transient_slot) contact = *found;     // a transient contact becomes a regular one
  updateContactFromFrame(contact, last_mod, in);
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

void MyMesh::handleContactDelete(FrameReader& in) {
  FrameReader keyed = in;
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr || !removeContact(*contact)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  _store->deleteBlobByKey(keyed.bytes(PUBLIC_KEY_BYTES), PUBLIC_KEY_BYTES);
  markContactsDirty();
  writeOKFrame();
}

void MyMesh::handlePathForget(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  resetPathTo(*contact);
  markContactsDirty();
  writeOKFrame();
}

void MyMesh::handleContactShare(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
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

void MyMesh::handleContactExport(FrameReader& in) {
  if (in.remaining() >= PUBLIC_KEY_BYTES)
    exportStoredAdvert(contactForKey(in));
  else
    exportSelfAdvert();
}

void MyMesh::exportStoredAdvert(ContactInfo* contact) {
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
  writeReply(startFrame(RSP_CONTACT_BLOB).bytes(advert, advert_len));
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
  FrameWriter out = startFrame(RSP_CONTACT_BLOB);
  uint8_t* advert = out.reserve(size_t(pkt->getRawLength()));
  size_t n = advert != nullptr ? size_t(pkt->writeTo(advert)) : 0;
  releasePacket(pkt);
  if (n == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  writeReply(out);
}

void MyMesh::handleContactImport(FrameReader& in) {
  size_t n = 0;
  const uint8_t* advert = in.rest(n);
  if (!importContact(advert, uint8_t(n))) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  writeOKFrame();
}

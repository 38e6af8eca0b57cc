// What the node does with what the mesh delivers: pushes to the application, and answers to
// requests from contacts.
#include "MyMesh.h"

void MyMesh::logRxRaw(float snr, float rssi, const uint8_t* raw, int len) { (void)snr, (void)rssi, (void)raw, (void)len; }

void MyMesh::onTraceRecv(mesh::Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                         const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
  (void)packet, (void)tag, (void)auth_code, (void)flags, (void)path_snrs, (void)path_hashes, (void)path_len;
}

void MyMesh::onControlDataRecv(mesh::Packet* packet) { (void)packet; }

void MyMesh::onRawDataRecv(mesh::Packet* packet) { (void)packet; }

void MyMesh::onContactsFull() {}

void MyMesh::onContactOverwrite(const uint8_t* pub_key) { _store->deleteBlobByKey(pub_key, PUBLIC_KEY_BYTES); }

void MyMesh::onDiscoveredContact(ContactInfo& contact, bool is_new, uint8_t path_len, const uint8_t* path) {
  recordHeardPath(contact, path_len, path);
  if (!is_new) markContactsDirty();
}

void MyMesh::onContactPathUpdated(const ContactInfo& contact) {
  (void)contact;
  markContactsDirty();
}

bool MyMesh::onContactPathRecv(ContactInfo& from, uint8_t* in_path, uint8_t in_path_len, uint8_t* out_path,
                               uint8_t out_path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  return BaseChatMesh::onContactPathRecv(from, in_path, in_path_len, out_path, out_path_len, extra_type, extra,
                                         extra_len);
}

uint8_t MyMesh::onContactRequest(const ContactInfo& from, uint32_t sender_timestamp, const uint8_t* data,
                                 uint8_t len, uint8_t* reply) {
  (void)from, (void)sender_timestamp, (void)data, (void)len, (void)reply;
  return 0;
}

void MyMesh::onContactResponse(const ContactInfo& from, const uint8_t* data, uint8_t len) {
  (void)from, (void)data, (void)len;
}

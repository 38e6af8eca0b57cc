// Contact commands: the contact list stream, one contact by key, put, delete, path forget, share,
// export and import, and the 148-byte contact record.
#include "MyMesh.h"

void MyMesh::handleContactList(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactPut(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactDelete(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePathForget(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactShare(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactExport(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleContactImport(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::writeContactRespFrame(uint8_t code, const ContactInfo& contact) {
  (void)code, (void)contact;
}

void MyMesh::updateContactFromFrame(ContactInfo& contact, uint32_t& last_mod, const uint8_t* frame, size_t len) {
  (void)contact, (void)last_mod, (void)frame, (void)len;
}

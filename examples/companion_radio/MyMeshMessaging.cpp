// Application start, direct and channel messages in both directions, the inbox, the clock and the
// channel slots.
#include "MyMesh.h"

void MyMesh::handleHello(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleDmSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleChannelTextSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleChannelDataSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleInboxNext(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleClockGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleClockSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleChannelGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleChannelPut(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                           const char* text) {
  (void)from, (void)packet, (void)sender_timestamp, (void)text;
}

void MyMesh::onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                               const char* text) {
  (void)from, (void)packet, (void)sender_timestamp, (void)text;
}

void MyMesh::onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                 const uint8_t* sender_prefix, const char* text) {
  (void)from, (void)packet, (void)sender_timestamp, (void)sender_prefix, (void)text;
  markContactsDirty();
}

void MyMesh::onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t timestamp,
                                  const char* text) {
  (void)channel, (void)packet, (void)timestamp, (void)text;
}

void MyMesh::onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                               const uint8_t* data, size_t data_len) {
  (void)channel, (void)packet, (void)data_type, (void)data, (void)data_len;
}

// Requests to other nodes, paths, traces, signing and diagnostics.
#include "MyMesh.h"

void MyMesh::handleRawSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleLoginSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleStatusAsk(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleConnectionCheck(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleConnectionEnd(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleTelemetryAsk(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleHeardPathGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleBinaryAsk(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePathProbe(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleTraceSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleControlSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleStatsGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleAnonAsk(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleSignBegin(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleSignAppend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleSignEnd(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePacketInject(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}


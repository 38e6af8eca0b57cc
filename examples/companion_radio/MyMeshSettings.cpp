// Device, radio and settings commands: adverts, name and position, radio parameters, timing,
// device information, the stored settings, keys, restart and wipe.
#include "MyMesh.h"

void MyMesh::handleAdvertSend(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleNameSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePositionSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleRadioSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleTxPowerSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleTimingSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleTimingGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleDeviceInfo(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePowerStorageGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePinSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleMiscSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleVarsGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleVarSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleScopeSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleDefaultScopeSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleDefaultScopeGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleAutoAddSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleAutoAddGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleRepeatBandsGet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handlePathHashSet(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleKeyExport(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleKeyImport(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleRestart(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}

void MyMesh::handleWipe(size_t len) {
  (void)len;
  writeErrFrame(ERR_UNSUPPORTED);
}


// Device, radio and settings commands: adverts, name and position, radio parameters, timing,
// device information, the stored settings, keys, restart and wipe.
#include <cstring>

#include "MyMesh.h"
#include "target.h"

namespace {

/// Byte 1 of CMD_ADVERT_SEND asking for a flood instead of a zero-hop advert.
constexpr uint8_t ADVERT_FLOOD = 1;

}  // namespace

void MyMesh::handleAdvertSend(size_t len) {
  mesh::Packet* pkt = _prefs.advert_loc_policy != 0
                          ? createSelfAdvert(_prefs.node_name, sensors.node_lat, sensors.node_lon)
                          : createSelfAdvert(_prefs.node_name);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (len >= 2 && cmd_frame[1] == ADVERT_FLOOD) {
    // The node's own advert goes under the stored default scope only, whatever the application chose.
    TransportKey scope{};
    memcpy(scope.key, _prefs.default_scope_key, sizeof(scope.key));
    sendFloodScoped(scope, pkt, 0);
  } else {
    sendZeroHop(pkt);
  }
  writeOKFrame();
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


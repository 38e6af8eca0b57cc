// Requests to other nodes, paths, traces, signing and diagnostics.
#include <cmath>
#include <cstring>
#include <new>

#include "MyMesh.h"
#include "SignalBytes.h"
#include "helpers/LittleEndian.h"

namespace {

constexpr size_t KEY_AT = 1;  // most requests carry the target's key right after the code
constexpr size_t DATA_AFTER_KEY_AT = KEY_AT + PUBLIC_KEY_BYTES;

constexpr size_t SELF_TELEMETRY_FRAME_BYTES = 4;
constexpr size_t TELEMETRY_ASK_KEY_AT = 4;
constexpr size_t TELEMETRY_ASK_MIN_BYTES = TELEMETRY_ASK_KEY_AT + PUBLIC_KEY_BYTES;
constexpr size_t TELEMETRY_KEY_PREFIX_BYTES = 6;
constexpr uint8_t ALL_PERMISSIONS = 0xFF;

constexpr size_t PATH_PROBE_KEY_AT = 2;
constexpr uint8_t PROBE_DECLINED_PERMISSIONS = 0xFE;  // only base telemetry may answer a probe
constexpr size_t PATH_PROBE_REQUEST_BYTES = 9;

constexpr size_t TRACE_PATH_AT = 10;
constexpr size_t TRACE_HEADER_BYTES = 9;
constexpr uint8_t MAX_TRACE_HOPS = 64;

constexpr size_t RAW_PATH_AT = 2;
constexpr uint8_t MAX_RAW_PATH_BYTES = 63;  // one-byte hop hashes only
constexpr size_t MIN_RAW_PAYLOAD_BYTES = 4;

constexpr uint8_t CONTROL_NEIGHBOUR_ONLY = 0x80;

constexpr size_t INJECT_PACKET_AT = 2;

constexpr size_t HEARD_PATH_KEY_AT = 2;

constexpr uint8_t STATS_CORE = 0;
constexpr uint8_t STATS_RADIO = 1;
constexpr uint8_t STATS_PACKETS = 2;

}  // namespace

MyMesh::~MyMesh() { delete[] sign_data; }

// ---- shared by the request commands ----

ContactInfo* MyMesh::contactForKeyAt(size_t offset) {
  return lookupContactByPubKey(&cmd_frame[offset], PUBLIC_KEY_BYTES);
}

// ---- logins and requests ----

void MyMesh::handleLoginSend(size_t len) {
  ContactInfo* contact = contactForKeyAt(KEY_AT);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  cmd_frame[len] = 0;  // the password runs to the end of the frame
  uint32_t est_timeout = 0;
  int result = sendLogin(*contact, reinterpret_cast<const char*>(&cmd_frame[DATA_AFTER_KEY_AT]), est_timeout);
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_login = getLE32(contact->id.pub_key);
  writeQueuedFrame(result == 1, pending_login, est_timeout);
}

void MyMesh::handleStatusAsk(size_t len) {
  (void)len;
  ContactInfo* contact = contactForKeyAt(KEY_AT);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*contact, REQ_TYPE_STATUS, tag, est_timeout);
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_status = getLE32(contact->id.pub_key);
  writeQueuedFrame(result == 1, tag, est_timeout);
}

void MyMesh::handleTelemetryAsk(size_t len) {
  if (len == SELF_TELEMETRY_FRAME_BYTES) {
    writeSelfTelemetry();
    return;
  }
  if (len < TELEMETRY_ASK_MIN_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  ContactInfo* contact = contactForKeyAt(TELEMETRY_ASK_KEY_AT);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*contact, REQ_TYPE_TELEMETRY, tag, est_timeout);
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_telemetry = tag;
  writeQueuedFrame(result == 1, tag, est_timeout);
}

void MyMesh::writeSelfTelemetry() {
  telemetry.reset();
  telemetry.addVoltage(TELEMETRY_CHANNEL, float(_services.board.getBattMilliVolts()) / 1000.0f);
  float temperature = _services.board.getMCUTemperature();
  if (!std::isnan(temperature)) telemetry.addTemperature(TELEMETRY_CHANNEL, temperature);
  _services.sensors.querySensors(ALL_PERMISSIONS, telemetry);

  size_t n = telemetry.getSize();
  size_t head = 2 + TELEMETRY_KEY_PREFIX_BYTES;
  if (head + n > COMPANION_FRAME_MAX) n = COMPANION_FRAME_MAX - head;  // the encoder's room exceeds a frame
  out_frame[0] = EVT_TELEMETRY;
  out_frame[1] = 0;
  memcpy(&out_frame[2], self_id.pub_key, TELEMETRY_KEY_PREFIX_BYTES);
  memcpy(&out_frame[head], telemetry.getBuffer(), n);
  writeReply(head + n);
}

void MyMesh::handleBinaryAsk(size_t len) {
  ContactInfo* contact = contactForKeyAt(KEY_AT);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*contact, &cmd_frame[DATA_AFTER_KEY_AT], uint8_t(len - DATA_AFTER_KEY_AT), tag,
                           est_timeout);
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_req = tag;
  writeQueuedFrame(result == 1, tag, est_timeout);
}

void MyMesh::handleAnonAsk(size_t len) {
  const uint8_t* key = &cmd_frame[KEY_AT];
  ContactInfo* contact = lookupContactByPubKey(key, PUBLIC_KEY_BYTES);
  bool created = false;
  if (contact == nullptr) {
    // A stranger within radio range: a transient contact, never written to the contact file.
    ContactInfo stranger;
    stranger.id = mesh::Identity(key);
    stranger.out_path_len = 0;
    stranger.type = ADV_TYPE_NONE;
    stranger.lastmod = getRTCClock()->getCurrentTime();
    if (addContact(stranger)) contact = lookupContactByPubKey(key, PUBLIC_KEY_BYTES);
    if (contact == nullptr) {
      writeErrFrame(ERR_NO_RESOURCE);
      return;
    }
    created = true;
  }
  uint32_t tag = 0, est_timeout = 0;
  int result = sendAnonReq(*contact, &cmd_frame[DATA_AFTER_KEY_AT], uint8_t(len - DATA_AFTER_KEY_AT), tag,
                           est_timeout);
  if (result == 0) {
    if (created) removeContact(*contact);  // a failed command leaves the table as it was
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_req = tag;
  writeQueuedFrame(result == 1, tag, est_timeout);
}

// ---- keep-alive connections ----

void MyMesh::handleConnectionCheck(size_t len) {
  (void)len;
  if (hasConnectionTo(&cmd_frame[KEY_AT]))
    writeOKFrame();
  else
    writeErrFrame(ERR_NOT_FOUND);
}

void MyMesh::handleConnectionEnd(size_t len) {
  (void)len;
  stopConnection(&cmd_frame[KEY_AT]);
  writeOKFrame();
}

// ---- paths ----

void MyMesh::handleHeardPathGet(size_t len) {
  (void)len;
  const uint8_t* key = &cmd_frame[HEARD_PATH_KEY_AT];
  for (const AdvertPath& p : advert_paths) {
    if (memcmp(p.pubkey_prefix, key, sizeof(p.pubkey_prefix)) != 0) continue;
    int path_bytes = mesh::Packet::pathByteLen(p.path_len);
    out_frame[0] = RSP_HEARD_PATH;
    putLE32(&out_frame[1], p.recv_timestamp);
    out_frame[5] = p.path_len;
    memcpy(&out_frame[6], p.path, size_t(path_bytes));
    writeReply(6 + size_t(path_bytes));
    return;
  }
  writeErrFrame(ERR_NOT_FOUND);
}

void MyMesh::handlePathProbe(size_t len) {
  (void)len;
  if (cmd_frame[1] != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  ContactInfo* contact = contactForKeyAt(PATH_PROBE_KEY_AT);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint8_t req[PATH_PROBE_REQUEST_BYTES] = {REQ_TYPE_TELEMETRY, PROBE_DECLINED_PERMISSIONS};
  getRNG()->random(&req[5], 4);  // each probe differs, so none is taken for a repeat of another

  // The probe floods whatever path is known; the answer rides on the path it returns.
  uint8_t saved_path_len = contact->out_path_len;
  contact->out_path_len = OUT_PATH_UNKNOWN;
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*contact, req, sizeof(req), tag, est_timeout);
  contact->out_path_len = saved_path_len;
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_discovery = tag;
  writeQueuedFrame(result == 1, tag, est_timeout);
}

void MyMesh::handleTraceSend(size_t len) {
  uint32_t tag = getLE32(&cmd_frame[1]);
  uint32_t auth_code = getLE32(&cmd_frame[5]);
  uint8_t flags = cmd_frame[9];
  size_t path_bytes = len - TRACE_PATH_AT;
  size_t hash_size = size_t(1) << (flags & 0x03);
  size_t hops = path_bytes / hash_size;
  if (path_bytes % hash_size != 0 || hops > MAX_TRACE_HOPS) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  mesh::Packet* pkt = createTrace(tag, auth_code, flags);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  // On the air the hop hashes follow the trace header in the payload; the path starts empty.
  uint32_t airtime = _radio->getEstAirtimeFor(int(TRACE_HEADER_BYTES + path_bytes + 2));
  sendDirect(pkt, &cmd_frame[TRACE_PATH_AT], uint8_t(path_bytes), 0);
  writeQueuedFrame(false, tag, directTimeoutForHops(airtime, uint32_t(hops)));
}

// ---- raw, control and whole packets ----

void MyMesh::handleRawSend(size_t len) {
  uint8_t path_bytes = cmd_frame[1];
  if (path_bytes > MAX_RAW_PATH_BYTES || len < RAW_PATH_AT + path_bytes + MIN_RAW_PAYLOAD_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  size_t payload_at = RAW_PATH_AT + path_bytes;
  mesh::Packet* pkt = createRawData(&cmd_frame[payload_at], len - payload_at);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sendDirect(pkt, &cmd_frame[RAW_PATH_AT], path_bytes, 0);
  writeOKFrame();
}

void MyMesh::handleControlSend(size_t len) {
  if ((cmd_frame[1] & CONTROL_NEIGHBOUR_ONLY) == 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  mesh::Packet* pkt = createControlData(&cmd_frame[1], len - 1);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sendZeroHop(pkt, uint32_t(0));
  writeOKFrame();
}

void MyMesh::handlePacketInject(size_t len) {
  uint8_t priority = cmd_frame[1];
  mesh::Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (!tryParsePacket(pkt, &cmd_frame[INJECT_PACKET_AT], int(len - INJECT_PACKET_AT))) {
    releasePacket(pkt);
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  sendPacket(pkt, priority, 0);
  writeOKFrame();
}

// ---- signing ----

void MyMesh::handleSignBegin(size_t len) {
  (void)len;
  // A signing already open keeps its buffer and starts again empty.
  if (sign_data == nullptr) sign_data = new (std::nothrow) uint8_t[SIGN_BUFFER_BYTES];
  if (sign_data == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sign_data_len = 0;
  out_frame[0] = RSP_SIGN_READY;
  out_frame[1] = 0;
  putLE32(&out_frame[2], SIGN_BUFFER_BYTES);
  writeReply(6);
}

void MyMesh::handleSignAppend(size_t len) {
  if (sign_data == nullptr) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  size_t n = len - 1;
  if (sign_data_len + n > SIGN_BUFFER_BYTES) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  memcpy(&sign_data[sign_data_len], &cmd_frame[1], n);
  sign_data_len += uint32_t(n);
  writeOKFrame();
}

void MyMesh::handleSignEnd(size_t len) {
  (void)len;
  if (sign_data == nullptr) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  out_frame[0] = RSP_SIGNATURE;
  self_id.sign(&out_frame[1], sign_data, int(sign_data_len));
  delete[] sign_data;
  sign_data = nullptr;
  sign_data_len = 0;
  writeReply(1 + SIGNATURE_BYTES);
}

// ---- statistics ----

void MyMesh::handleStatsGet(size_t len) {
  (void)len;
  uint8_t kind = cmd_frame[1];
  out_frame[0] = RSP_STATS;
  out_frame[1] = kind;
  if (kind == STATS_CORE) {
    putLE16(&out_frame[2], _services.board.getBattMilliVolts());
    putLE32(&out_frame[4], uint32_t(_ms->getMillis() / 1000));
    putLE16(&out_frame[8], getErrFlags());
    out_frame[10] = uint8_t(_mgr->getOutboundTotal());
    writeReply(11);
  } else if (kind == STATS_RADIO) {
    putLE16(&out_frame[2], uint16_t(int16_t(_radio->getNoiseFloor())));
    out_frame[4] = uint8_t(rssiToInt8(_radio->getLastRSSI()));
    out_frame[5] = uint8_t(snrToQuarterDb(_radio->getLastSNR()));
    putLE32(&out_frame[6], uint32_t(getTotalAirTime() / 1000));
    putLE32(&out_frame[10], uint32_t(getReceiveAirTime() / 1000));
    writeReply(14);
  } else if (kind == STATS_PACKETS) {
    const RadioControl& radio = _services.radio;
    const uint32_t counters[] = {radio.getPacketsRecv(), radio.getPacketsSent(), getNumSentFlood(),
                                 getNumSentDirect(),     getNumRecvFlood(),      getNumRecvDirect(),
                                 radio.getPacketsRecvErrors()};
    size_t at = 2;
    for (uint32_t c : counters) {
      putLE32(&out_frame[at], c);
      at += 4;
    }
    writeReply(at);
  } else {
    writeErrFrame(ERR_BAD_ARGUMENT);
  }
}

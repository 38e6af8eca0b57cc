// Requests to other nodes, paths, traces, signing and diagnostics.
#include <cmath>
#include <cstring>
#include <new>

#include "MyMesh.h"
#include "SignalBytes.h"
#include "helpers/LittleEndian.h"

namespace {

constexpr size_t SELF_TELEMETRY_FRAME_BYTES = 4;
/// Bytes between the code and the key of CMD_TELEMETRY_ASK, not interpreted.
constexpr size_t TELEMETRY_ASK_RESERVED_BYTES = 3;
constexpr size_t TELEMETRY_KEY_PREFIX_BYTES = 6;
constexpr uint8_t ALL_PERMISSIONS = 0xFF;

constexpr uint8_t PROBE_DECLINED_PERMISSIONS = 0xFE;  // only base telemetry may answer a probe
/// The probe's request: type, declined permissions, three zero bytes, four random bytes.
constexpr size_t PATH_PROBE_ZERO_BYTES = 3;
constexpr size_t PATH_PROBE_RANDOM_BYTES = 4;
constexpr size_t PATH_PROBE_REQUEST_BYTES = 2 + PATH_PROBE_ZERO_BYTES + PATH_PROBE_RANDOM_BYTES;

// The same tag, auth code and flags without the command code: 4 + 4 + 1 = 9. It counts only
// towards the airtime estimate.
constexpr size_t TRACE_HEADER_BYTES = 9;
constexpr uint8_t MAX_TRACE_HOPS = 64;

constexpr uint8_t MAX_RAW_PATH_BYTES = 63;  // one-byte hop hashes only
constexpr size_t MIN_RAW_PAYLOAD_BYTES = 4;

constexpr uint8_t CONTROL_NEIGHBOUR_ONLY = 0x80;

constexpr uint8_t STATS_CORE = 0;
constexpr uint8_t STATS_RADIO = 1;
constexpr uint8_t STATS_PACKETS = 2;

}  // namespace

// A signing that was begun but not ended still owns its buffer; with none open the pointer is null
// and delete[] does nothing.
MyMesh::~MyMesh() { delete[] sign_data; }

// ---- shared by the request commands ----

ContactInfo* MyMesh::contactForKey(FrameReader& in) {
  const uint8_t* key = in.bytes(PUBLIC_KEY_BYTES);
  return key != nullptr ? lookupContactByPubKey(key, PUBLIC_KEY_BYTES) : nullptr;
}

// ---- logins and requests ----

void MyMesh::handleLoginSend(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint32_t est_timeout = 0;
  int result = sendLogin(*contact, in.restAsText(), est_timeout);  // the password runs to the frame's end
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_login = getLE32(contact->id.pub_key);
  writeQueuedFrame(result == 1, pending_login, est_timeout);
}

void MyMesh::handleStatusAsk(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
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

void MyMesh::handleTelemetryAsk(FrameReader& in) {
  if (in.length() == SELF_TELEMETRY_FRAME_BYTES) {
    writeSelfTelemetry();
    return;
  }
  in.skip(TELEMETRY_ASK_RESERVED_BYTES);
  if (in.remaining() < PUBLIC_KEY_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  ContactInfo* contact = contactForKey(in);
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

  FrameWriter out = startFrame(EVT_TELEMETRY);
  out.u8(0).bytes(self_id.pub_key, TELEMETRY_KEY_PREFIX_BYTES);
  size_t n = telemetry.getSize();
  if (n > out.room()) n = out.room();  // the encoder's room exceeds a frame
  writeReply(out.bytes(telemetry.getBuffer(), n));
}

void MyMesh::handleBinaryAsk(FrameReader& in) {
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  size_t n = 0;
  const uint8_t* data = in.rest(n);
  uint32_t tag = 0, est_timeout = 0;
  int result = sendRequest(*contact, data, uint8_t(n), tag, est_timeout);
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  clearPendingReqs();
  pending_req = tag;
  writeQueuedFrame(result == 1, tag, est_timeout);
}

void MyMesh::handleAnonAsk(FrameReader& in) {
  const uint8_t* key = in.bytes(PUBLIC_KEY_BYTES);
  if (key == nullptr) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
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
  size_t n = 0;
  const uint8_t* data = in.rest(n);
  uint32_t tag = 0, est_timeout = 0;
  int result = sendAnonReq(*contact, data, uint8_t(n), tag, est_timeout);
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

void MyMesh::handleConnectionCheck(FrameReader& in) {
  const uint8_t* key = in.bytes(PUBLIC_KEY_BYTES);
  if (key != nullptr && hasConnectionTo(key))
    writeOKFrame();
  else
    writeErrFrame(ERR_NOT_FOUND);
}

void MyMesh::handleConnectionEnd(FrameReader& in) {
  const uint8_t* key = in.bytes(PUBLIC_KEY_BYTES);
  if (key != nullptr) stopConnection(key);
  writeOKFrame();
}

// ---- paths ----

void MyMesh::handleHeardPathGet(FrameReader& in) {
  in.skip(1);  // not interpreted
  const uint8_t* key = in.bytes(PUBLIC_KEY_BYTES);
  for (const AdvertPath& p : advert_paths) {
    if (key == nullptr || memcmp(p.pubkey_prefix, key, sizeof(p.pubkey_prefix)) != 0) continue;
    FrameWriter out = startFrame(RSP_HEARD_PATH);
    out.u32(p.recv_timestamp).u8(p.path_len).bytes(p.path, size_t(mesh::Packet::pathByteLen(p.path_len)));
    writeReply(out);
    return;
  }
  writeErrFrame(ERR_NOT_FOUND);
}

void MyMesh::handlePathProbe(FrameReader& in) {
  if (in.u8() != 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  ContactInfo* contact = contactForKey(in);
  if (contact == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint8_t req[PATH_PROBE_REQUEST_BYTES];
  FrameWriter probe(req, sizeof(req));
  probe.u8(REQ_TYPE_TELEMETRY).u8(PROBE_DECLINED_PERMISSIONS).zeros(PATH_PROBE_ZERO_BYTES);
  // Each probe differs, so none is taken for a repeat of another.
  getRNG()->random(probe.reserve(PATH_PROBE_RANDOM_BYTES), PATH_PROBE_RANDOM_BYTES);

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

void MyMesh::handleTraceSend(FrameReader& in) {
  uint32_t tag = in.u32();
  uint32_t auth_code = in.u32();
  uint8_t flags = in.u8();
  size_t path_bytes = 0;
  const uint8_t* path = in.rest(path_bytes);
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
  sendDirect(pkt, path, uint8_t(path_bytes), 0);
  writeQueuedFrame(false, tag, directTimeoutForHops(airtime, uint32_t(hops)));
}

// ---- raw, control and whole packets ----

void MyMesh::handleRawSend(FrameReader& in) {
  uint8_t path_bytes = in.u8();
  const uint8_t* path = path_bytes <= MAX_RAW_PATH_BYTES ? in.bytes(path_bytes) : nullptr;
  if (path == nullptr || in.remaining() < MIN_RAW_PAYLOAD_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  size_t payload_len = 0;
  const uint8_t* payload = in.rest(payload_len);
  mesh::Packet* pkt = createRawData(payload, payload_len);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sendDirect(pkt, path, path_bytes, 0);
  writeOKFrame();
}

void MyMesh::handleControlSend(FrameReader& in) {
  FrameReader first = in;  // the whole payload goes out, its first byte included
  if ((first.u8() & CONTROL_NEIGHBOUR_ONLY) == 0) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  size_t n = 0;
  const uint8_t* payload = in.rest(n);
  mesh::Packet* pkt = createControlData(payload, n);
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sendZeroHop(pkt, uint32_t(0));
  writeOKFrame();
}

void MyMesh::handlePacketInject(FrameReader& in) {
  uint8_t priority = in.u8();
  size_t n = 0;
  const uint8_t* encoded = in.rest(n);
  mesh::Packet* pkt = obtainNewPacket();
  if (pkt == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (!tryParsePacket(pkt, encoded, int(n))) {
    releasePacket(pkt);
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  sendPacket(pkt, priority, 0);
  writeOKFrame();
}

// ---- signing ----

void MyMesh::handleSignBegin(FrameReader& in) {
  (void)in;
  // A signing already open keeps its buffer and starts again empty.
  if (sign_data == nullptr) sign_data = new (std::nothrow) uint8_t[SIGN_BUFFER_BYTES];
  if (sign_data == nullptr) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  sign_data_len = 0;
  writeReply(startFrame(RSP_SIGN_READY).u8(0).u32(SIGN_BUFFER_BYTES));
}

void MyMesh::handleSignAppend(FrameReader& in) {
  if (sign_data == nullptr) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  size_t n = 0;
  const uint8_t* data = in.rest(n);
  if (sign_data_len + n > SIGN_BUFFER_BYTES) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  memcpy(&sign_data[sign_data_len], data, n);
  sign_data_len += uint32_t(n);
  writeOKFrame();
}

void MyMesh::handleSignEnd(FrameReader& in) {
  (void)in;
  if (sign_data == nullptr) {
    writeErrFrame(ERR_WRONG_STATE);
    return;
  }
  FrameWriter out = startFrame(RSP_SIGNATURE);
  uint8_t* signature = out.reserve(SIGNATURE_BYTES);
  if (signature != nullptr) self_id.sign(signature, sign_data, int(sign_data_len));
  delete[] sign_data;
  sign_data = nullptr;
  sign_data_len = 0;
  writeReply(out);
}

// ---- statistics ----


void MyMesh::handleStatsGet(FrameReader& in) {
  uint8_t kind = in.u8();
  if (kind != STATS_CORE && kind != STATS_RADIO && kind != STATS_PACKETS) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  FrameWriter out = startFrame(RSP_STATS);
  out.u8(kind);
  if (kind == STATS_CORE) {
    out.u16(_services.board.getBattMilliVolts()).u32(uint32_t(_ms->getMillis() / 1000)).u16(getErrFlags());
    out.u8(uint8_t(_mgr->getOutboundTotal()));
  } else if (kind == STATS_RADIO) {
    out.i16(int16_t(_radio->getNoiseFloor())).i8(rssiToInt8(_radio->getLastRSSI()));
    out.i8(snrToQuarterDb(_radio->getLastSNR()));
    out.u32(uint32_t(getTotalAirTime() / 1000)).u32(uint32_t(getReceiveAirTime() / 1000));
  } else {
    const RadioControl& radio = _services.radio;
    const uint32_t counters[] = {radio.getPacketsRecv(), radio.getPacketsSent(), getNumSentFlood(),
                                 getNumSentDirect(),     getNumRecvFlood(),      getNumRecvDirect(),
                                 radio.getPacketsRecvErrors()};
    for (uint32_t c : counters) out.u32(c);
  }
  writeReply(out);
}

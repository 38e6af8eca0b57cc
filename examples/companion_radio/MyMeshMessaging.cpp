// Application start, direct and channel messages in both directions, the inbox, the clock and the
// channel slots.
#include <Log.h>

#include <cmath>
#include <cstring>

#include "MyMesh.h"
#include "SignalBytes.h"
#include "helpers/LittleEndian.h"
#include "helpers/TxtDataHelpers.h"

namespace {

constexpr uint8_t MAX_TX_POWER_DBM = 22;
/// The path byte of a message that came along a direct path.
constexpr uint8_t PATH_BYTE_DIRECT = 0xFF;
constexpr size_t KEY_PREFIX_BYTES = 6;
constexpr size_t AUTHOR_PREFIX_BYTES = 4;
/// Channel secrets are taken and shown as their first 16 bytes.
constexpr size_t CHANNEL_SECRET_BYTES = 16;
constexpr size_t CHANNEL_NAME_FIELD_BYTES = 32;
/// A longer CMD_CHANNEL_PUT carries a 32-byte secret, which is not taken.
constexpr size_t MAX_CHANNEL_PUT_BYTES = 65;
/// The two zero bytes after the SNR of the V3 message frames.
constexpr size_t V3_RESERVED_BYTES = 2;
/// Channel data that still fits one RSP_CHANNEL_DATA frame.
constexpr size_t MAX_CHANNEL_DATA_FRAME_BYTES = COMPANION_FRAME_MAX - 9;

uint8_t snrByte(const mesh::Packet* packet) { return uint8_t(snrToQuarterDb(packet->getSNR())); }

/// The packet's path length byte when it came by flood, PATH_BYTE_DIRECT when it came direct.
uint8_t pathByte(const mesh::Packet* packet) {
  return packet->isRouteFlood() ? uint8_t(packet->path_len) : PATH_BYTE_DIRECT;
}

/// Degrees as the int32 millionths of a frame, truncated toward zero.
int32_t microDegrees(double degrees) {
  if (std::isnan(degrees)) return 0;
  return int32_t(std::trunc(degrees * 1000000.0));
}

/// MHz as kHz (kHz as Hz), to the nearest unit: 869.618f is 869617.98 when multiplied out.
uint32_t toThousandths(float v) {
  if (!(v > 0.0f)) return 0;
  return uint32_t(std::lround(double(v) * 1000.0));
}

/// A slot that holds a channel: never-set slots carry an all-zero key that everyone knows.
bool readChannelSlot(const BaseChatMesh& mesh, int idx, ChannelDetails& dest) {
  static const mesh::GroupChannel EMPTY_SLOT;
  return mesh.getChannel(idx, dest) &&
         memcmp(dest.channel.secret, EMPTY_SLOT.secret, sizeof(EMPTY_SLOT.secret)) != 0;
}

}  // namespace

// ---- application start ----

void MyMesh::handleHello(FrameReader& in) {
  (void)in;               // the reserved bytes and the application's name are not used
  _iter_started = false;  // a running contact stream is abandoned without its end frame

  FrameWriter out = startFrame(RSP_NODE_INFO);
  out.u8(ADV_TYPE_CHAT).i8(_prefs.tx_power_dbm).u8(MAX_TX_POWER_DBM).bytes(self_id.pub_key, PUBLIC_KEY_BYTES);
  out.i32(microDegrees(_services.sensors.node_lat)).i32(microDegrees(_services.sensors.node_lon));
  out.u8(_prefs.multi_acks).u8(_prefs.advert_loc_policy);
  out.u8(uint8_t(_prefs.telemetry_mode_env * 16 + _prefs.telemetry_mode_loc * 4 + _prefs.telemetry_mode_base));
  out.u8(_prefs.manual_add_contacts);
  out.u32(toThousandths(_prefs.freq)).u32(toThousandths(_prefs.bw)).u8(_prefs.sf).u8(_prefs.cr);
  out.bytes(_prefs.node_name, strnlen(_prefs.node_name, sizeof(_prefs.node_name)));
  writeReply(out);
}

// ---- sending ----

void MyMesh::handleDmSend(FrameReader& in) {
  uint8_t txt_type = in.u8();
  uint8_t attempt = in.u8();
  uint32_t timestamp = in.u32();
  const uint8_t* prefix = in.bytes(KEY_PREFIX_BYTES);
  // The contact comes first: an unknown recipient is reported whatever the text kind.
  ContactInfo* recipient = prefix != nullptr ? lookupContactByPubKey(prefix, int(KEY_PREFIX_BYTES)) : nullptr;
  if (recipient == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  if (txt_type != TXT_TYPE_PLAIN && txt_type != TXT_TYPE_COMMAND) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  const char* text = in.restAsText();

  uint32_t expected_ack = 0, est_timeout = 0;
  int result;
  if (txt_type == TXT_TYPE_PLAIN) {
    result = sendMessage(*recipient, timestamp, attempt, text, expected_ack, est_timeout);
  } else {
    // Command text is not acknowledged; the node stamps it so that repeats are told apart.
    result = sendCommandData(*recipient, getRTCClock()->getCurrentTimeUnique(), attempt, text, est_timeout);
  }
  if (result == 0) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  if (expected_ack != 0) expectAck(expected_ack, *recipient);
  writeQueuedFrame(result == 1, expected_ack, est_timeout);
}

void MyMesh::writeQueuedFrame(bool flooded, uint32_t tag, uint32_t est_timeout) {
  writeReply(startFrame(RSP_QUEUED).u8(flooded ? 1 : 0).u32(tag).u32(est_timeout));
}

void MyMesh::handleChannelTextSend(FrameReader& in) {
  if (in.u8() != TXT_TYPE_PLAIN) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  uint8_t slot = in.u8();
  uint32_t timestamp = in.u32();
  size_t text_len = 0;
  const char* text = reinterpret_cast<const char*>(in.rest(text_len));
  ChannelDetails ch;
  if (!readChannelSlot(*this, slot, ch) ||
      !sendGroupMessage(timestamp, ch.channel, _prefs.node_name, text, int(text_len))) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  writeOKFrame();
}

void MyMesh::handleChannelDataSend(FrameReader& in) {
  // Slot, path length byte, path, then the 2-byte data type: anything shorter is malformed.
  uint8_t slot = in.u8();
  uint8_t path_len = in.u8();
  if (in.failed()) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  size_t path_bytes = 0;
  if (path_len != OUT_PATH_UNKNOWN) {
    if (!mesh::Packet::isValidPathLen(path_len)) {
      writeErrFrame(ERR_BAD_ARGUMENT);
      return;
    }
    path_bytes = size_t(mesh::Packet::pathByteLen(path_len));
  }
  uint8_t path[MAX_PATH_BYTES];
  in.bytesInto(path, path_bytes);
  uint16_t data_type = in.u16();
  if (in.failed()) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  ChannelDetails ch;
  if (!readChannelSlot(*this, slot, ch)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  size_t data_len = 0;
  const uint8_t* data = in.rest(data_len);
  if (data_type == 0 || data_len > MAX_CHANNEL_DATA_FRAME_BYTES) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  if (!sendGroupData(ch.channel, path, path_len, data_type, data, int(data_len))) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  writeOKFrame();
}

// ---- inbox, clock and channel slots ----

void MyMesh::handleInboxNext(FrameReader& in) {
  (void)in;
  FrameWriter out(out_frame, COMPANION_FRAME_MAX);
  int n = getFromOfflineQueue(out_frame);
  if (n > 0)
    out.reserve(size_t(n));  // the queued frame, copied in whole
  else
    out.u8(RSP_INBOX_EMPTY);
  writeReply(out);
}

void MyMesh::handleClockGet(FrameReader& in) {
  (void)in;
  writeReply(startFrame(RSP_CLOCK).u32(getRTCClock()->getCurrentTime()));
}

void MyMesh::handleClockSet(FrameReader& in) {
  uint32_t t = in.u32();
  // Only forward: peers would take adverts stamped earlier than our last one for replays.
  if (t < getRTCClock()->getCurrentTime()) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  getRTCClock()->setCurrentTime(t);
  writeOKFrame();
}

void MyMesh::handleChannelGet(FrameReader& in) {
  uint8_t idx = in.u8();
  ChannelDetails ch;
  if (!getChannel(idx, ch)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  FrameWriter out = startFrame(RSP_CHANNEL);
  out.u8(idx).fixedText(ch.name, CHANNEL_NAME_FIELD_BYTES).bytes(ch.channel.secret, CHANNEL_SECRET_BYTES);
  writeReply(out);
}

void MyMesh::handleChannelPut(FrameReader& in) {
  if (in.length() > MAX_CHANNEL_PUT_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  uint8_t idx = in.u8();
  const uint8_t* name = in.bytes(CHANNEL_NAME_FIELD_BYTES);
  ChannelDetails ch, before;
  in.bytesInto(ch.channel.secret, CHANNEL_SECRET_BYTES);
  if (in.failed()) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  // A name field without a terminator keeps its first 31 characters.
  StrHelper::strzcpy(ch.name, reinterpret_cast<const char*>(name), sizeof(ch.name));
  if (!getChannel(idx, before) || !setChannel(idx, ch)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  if (!saveChannels()) {
    log_w("MyMesh: cannot save %s; channel %u stays as it was", _store->saveFailure(), unsigned(idx));
    setChannel(idx, before);
    writeErrFrame(ERR_STORAGE);
    return;
  }
  writeOKFrame();
}

// ---- received messages, into the offline queue ----

void MyMesh::onMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                           const char* text) {
  markConnectionActive(from);
  queueDirectMessage(from, packet, sender_timestamp, TXT_TYPE_PLAIN, nullptr, text);
}

void MyMesh::onCommandDataRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                               const char* text) {
  markConnectionActive(from);
  queueDirectMessage(from, packet, sender_timestamp, TXT_TYPE_COMMAND, nullptr, text);
}

void MyMesh::onSignedMessageRecv(const ContactInfo& from, mesh::Packet* packet, uint32_t sender_timestamp,
                                 const uint8_t* sender_prefix, const char* text) {
  markConnectionActive(from);
  markContactsDirty();  // the chat layer has moved the contact's sync_since
  queueDirectMessage(from, packet, sender_timestamp, TXT_TYPE_SIGNED, sender_prefix, text);
}

void MyMesh::queueDirectMessage(const ContactInfo& from, const mesh::Packet* packet,
                                uint32_t sender_timestamp, uint8_t txt_type, const uint8_t* author_prefix,
                                const char* text) {
  FrameWriter out = startMessageFrame(RSP_DM, RSP_DM_V3, packet);
  out.bytes(from.id.pub_key, KEY_PREFIX_BYTES).u8(pathByte(packet)).u8(txt_type).u32(sender_timestamp);
  if (txt_type == TXT_TYPE_SIGNED) out.bytes(author_prefix, AUTHOR_PREFIX_BYTES);
  appendText(out, text);
  queueMessageFrame(out);
}

void MyMesh::onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t timestamp,
                                  const char* text) {
  int idx = findChannelIdx(channel);
  if (idx < 0) return;  // the channel was found in our own table, so this does not happen
  FrameWriter out = startMessageFrame(RSP_CHANNEL_TEXT, RSP_CHANNEL_TEXT_V3, packet);
  out.u8(uint8_t(idx)).u8(pathByte(packet)).u8(TXT_TYPE_PLAIN).u32(timestamp);
  appendText(out, text);
  queueMessageFrame(out);
}

void MyMesh::onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                               const uint8_t* data, size_t data_len) {
  int idx = findChannelIdx(channel);
  if (idx < 0 || data_len > MAX_CHANNEL_DATA_FRAME_BYTES) return;
  FrameWriter out = startFrame(RSP_CHANNEL_DATA);
  out.u8(snrByte(packet)).zeros(V3_RESERVED_BYTES).u8(uint8_t(idx)).u8(pathByte(packet)).u16(data_type);
  out.u8(uint8_t(data_len)).bytes(data, data_len);
  queueMessageFrame(out);
}

FrameWriter MyMesh::startMessageFrame(uint8_t code, uint8_t v3_code, const mesh::Packet* packet) {
  if (app_target_ver < FIRST_V3_APP_LEVEL) return startFrame(code);
  FrameWriter out = startFrame(v3_code);
  out.u8(snrByte(packet)).zeros(V3_RESERVED_BYTES);
  return out;
}

void MyMesh::appendText(FrameWriter& frame, const char* text) {
  frame.bytes(text, StrHelper::fittingLength(text, frame.room()));
}

void MyMesh::queueMessageFrame(const FrameWriter& frame) {
  if (!frame.overflowed()) {
    frame.checkComplete();
    addToOfflineQueue(frame.data(), int(frame.length()));
  }
  // Told even when a full queue dropped the message: the application then drains what is there.
  writePush(startFrame(EVT_INBOX_WAITING), false);
}

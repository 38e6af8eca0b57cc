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
constexpr size_t CHANNEL_REPLY_BYTES = 2 + CHANNEL_NAME_FIELD_BYTES + CHANNEL_SECRET_BYTES;
/// A longer CMD_CHANNEL_PUT carries a 32-byte secret, which is not taken.
constexpr size_t MAX_CHANNEL_PUT_BYTES = 65;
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

void MyMesh::handleHello(size_t len) {
  (void)len;              // the reserved bytes and the application's name are not used
  _iter_started = false;  // a running contact stream is abandoned without its end frame

  out_frame[0] = RSP_NODE_INFO;
  out_frame[1] = ADV_TYPE_CHAT;
  out_frame[2] = uint8_t(_prefs.tx_power_dbm);
  out_frame[3] = MAX_TX_POWER_DBM;
  memcpy(&out_frame[4], self_id.pub_key, PUBLIC_KEY_BYTES);
  putLE32(&out_frame[36], uint32_t(microDegrees(_services.sensors.node_lat)));
  putLE32(&out_frame[40], uint32_t(microDegrees(_services.sensors.node_lon)));
  out_frame[44] = _prefs.multi_acks;
  out_frame[45] = _prefs.advert_loc_policy;
  out_frame[46] =
      uint8_t(_prefs.telemetry_mode_env * 16 + _prefs.telemetry_mode_loc * 4 + _prefs.telemetry_mode_base);
  out_frame[47] = _prefs.manual_add_contacts;
  putLE32(&out_frame[48], toThousandths(_prefs.freq));
  putLE32(&out_frame[52], toThousandths(_prefs.bw));
  out_frame[56] = _prefs.sf;
  out_frame[57] = _prefs.cr;
  size_t name_len = strnlen(_prefs.node_name, sizeof(_prefs.node_name));
  memcpy(&out_frame[58], _prefs.node_name, name_len);
  writeReply(58 + name_len);
}

// ---- sending ----

void MyMesh::handleDmSend(size_t len) {
  uint8_t txt_type = cmd_frame[1];
  uint8_t attempt = cmd_frame[2];
  uint32_t timestamp = getLE32(&cmd_frame[3]);
  // The contact comes first: an unknown recipient is reported whatever the text kind.
  ContactInfo* recipient = lookupContactByPubKey(&cmd_frame[7], int(KEY_PREFIX_BYTES));
  if (recipient == nullptr) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  if (txt_type != TXT_TYPE_PLAIN && txt_type != TXT_TYPE_COMMAND) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  cmd_frame[len] = 0;  // the spare byte past the frame ends the text
  const char* text = reinterpret_cast<const char*>(&cmd_frame[13]);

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
  out_frame[0] = RSP_QUEUED;
  out_frame[1] = flooded ? 1 : 0;
  putLE32(&out_frame[2], tag);
  putLE32(&out_frame[6], est_timeout);
  writeReply(10);
}

void MyMesh::handleChannelTextSend(size_t len) {
  if (cmd_frame[1] != TXT_TYPE_PLAIN) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  uint32_t timestamp = getLE32(&cmd_frame[3]);
  ChannelDetails ch;
  if (!readChannelSlot(*this, cmd_frame[2], ch) ||
      !sendGroupMessage(timestamp, ch.channel, _prefs.node_name, reinterpret_cast<const char*>(&cmd_frame[7]),
                        int(len - 7))) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  writeOKFrame();
}

void MyMesh::handleChannelDataSend(size_t len) {
  // Slot, path length byte, path, then the 2-byte data type: anything shorter is malformed.
  if (len < 3) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  uint8_t path_len = cmd_frame[2];
  size_t path_bytes = 0;
  if (path_len != OUT_PATH_UNKNOWN) {
    if (!mesh::Packet::isValidPathLen(path_len)) {
      writeErrFrame(ERR_BAD_ARGUMENT);
      return;
    }
    path_bytes = size_t(mesh::Packet::pathByteLen(path_len));
  }
  size_t type_at = 3 + path_bytes;
  if (type_at + 2 > len) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  ChannelDetails ch;
  if (!readChannelSlot(*this, cmd_frame[1], ch)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  uint16_t data_type = getLE16(&cmd_frame[type_at]);
  size_t data_len = len - (type_at + 2);
  if (data_type == 0 || data_len > MAX_CHANNEL_DATA_FRAME_BYTES) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  uint8_t path[MAX_PATH_BYTES];
  memcpy(path, &cmd_frame[3], path_bytes);
  if (!sendGroupData(ch.channel, path, path_len, data_type, &cmd_frame[type_at + 2], int(data_len))) {
    writeErrFrame(ERR_NO_RESOURCE);
    return;
  }
  writeOKFrame();
}

// ---- inbox, clock and channel slots ----

void MyMesh::handleInboxNext(size_t len) {
  (void)len;
  int n = getFromOfflineQueue(out_frame);
  if (n == 0) {
    out_frame[0] = RSP_INBOX_EMPTY;
    n = 1;
  }
  writeReply(size_t(n));
}

void MyMesh::handleClockGet(size_t len) {
  (void)len;
  out_frame[0] = RSP_CLOCK;
  putLE32(&out_frame[1], getRTCClock()->getCurrentTime());
  writeReply(5);
}

void MyMesh::handleClockSet(size_t len) {
  (void)len;
  uint32_t t = getLE32(&cmd_frame[1]);
  // Only forward: peers would take adverts stamped earlier than our last one for replays.
  if (t < getRTCClock()->getCurrentTime()) {
    writeErrFrame(ERR_BAD_ARGUMENT);
    return;
  }
  getRTCClock()->setCurrentTime(t);
  writeOKFrame();
}

void MyMesh::handleChannelGet(size_t len) {
  (void)len;
  uint8_t idx = cmd_frame[1];
  ChannelDetails ch;
  if (!getChannel(idx, ch)) {
    writeErrFrame(ERR_NOT_FOUND);
    return;
  }
  out_frame[0] = RSP_CHANNEL;
  out_frame[1] = idx;
  StrHelper::strzcpy(reinterpret_cast<char*>(&out_frame[2]), ch.name, CHANNEL_NAME_FIELD_BYTES);
  memcpy(&out_frame[2 + CHANNEL_NAME_FIELD_BYTES], ch.channel.secret, CHANNEL_SECRET_BYTES);
  writeReply(CHANNEL_REPLY_BYTES);
}

void MyMesh::handleChannelPut(size_t len) {
  if (len > MAX_CHANNEL_PUT_BYTES) {
    writeErrFrame(ERR_UNSUPPORTED);
    return;
  }
  uint8_t idx = cmd_frame[1];
  ChannelDetails ch, before;
  StrHelper::strzcpy(ch.name, reinterpret_cast<const char*>(&cmd_frame[2]), sizeof(ch.name));
  memcpy(ch.channel.secret, &cmd_frame[2 + CHANNEL_NAME_FIELD_BYTES], CHANNEL_SECRET_BYTES);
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
  size_t i = 0;
  if (app_target_ver >= FIRST_V3_APP_LEVEL) {
    out_frame[i++] = RSP_DM_V3;
    out_frame[i++] = snrByte(packet);
    out_frame[i++] = 0;
    out_frame[i++] = 0;
  } else {
    out_frame[i++] = RSP_DM;
  }
  memcpy(&out_frame[i], from.id.pub_key, KEY_PREFIX_BYTES);
  i += KEY_PREFIX_BYTES;
  out_frame[i++] = pathByte(packet);
  out_frame[i++] = txt_type;
  putLE32(&out_frame[i], sender_timestamp);
  i += 4;
  if (txt_type == TXT_TYPE_SIGNED) {
    memcpy(&out_frame[i], author_prefix, AUTHOR_PREFIX_BYTES);
    i += AUTHOR_PREFIX_BYTES;
  }
  i += appendText(i, text);
  queueMessageFrame(i);
}

void MyMesh::onChannelMessageRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint32_t timestamp,
                                  const char* text) {
  int idx = findChannelIdx(channel);
  if (idx < 0) return;  // the channel was found in our own table, so this does not happen
  size_t i = 0;
  if (app_target_ver >= FIRST_V3_APP_LEVEL) {
    out_frame[i++] = RSP_CHANNEL_TEXT_V3;
    out_frame[i++] = snrByte(packet);
    out_frame[i++] = 0;
    out_frame[i++] = 0;
  } else {
    out_frame[i++] = RSP_CHANNEL_TEXT;
  }
  out_frame[i++] = uint8_t(idx);
  out_frame[i++] = pathByte(packet);
  out_frame[i++] = TXT_TYPE_PLAIN;
  putLE32(&out_frame[i], timestamp);
  i += 4;
  i += appendText(i, text);
  queueMessageFrame(i);
}

void MyMesh::onChannelDataRecv(const mesh::GroupChannel& channel, mesh::Packet* packet, uint16_t data_type,
                               const uint8_t* data, size_t data_len) {
  int idx = findChannelIdx(channel);
  if (idx < 0 || data_len > MAX_CHANNEL_DATA_FRAME_BYTES) return;
  out_frame[0] = RSP_CHANNEL_DATA;
  out_frame[1] = snrByte(packet);
  out_frame[2] = 0;
  out_frame[3] = 0;
  out_frame[4] = uint8_t(idx);
  out_frame[5] = pathByte(packet);
  putLE16(&out_frame[6], data_type);
  out_frame[8] = uint8_t(data_len);
  memcpy(&out_frame[9], data, data_len);
  queueMessageFrame(9 + data_len);
}

size_t MyMesh::appendText(size_t at, const char* text) {
  size_t n = StrHelper::fittingLength(text, COMPANION_FRAME_MAX - at);
  memcpy(&out_frame[at], text, n);
  return n;
}

void MyMesh::queueMessageFrame(size_t len) {
  addToOfflineQueue(out_frame, int(len));
  // Told even when a full queue dropped the message: the application then drains what is there.
  out_frame[0] = EVT_INBOX_WAITING;
  writePush(1, false);
}

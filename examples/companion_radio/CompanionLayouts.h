/*
 * Constexpr tables describe each frame as a list of named fields, and one lookup answers how short
 * a command may be. A FieldSpec array holds the fields after the code byte, layout() wraps it in a
 * FrameLayout with its code, role and limits, and LAYOUTS gathers the results. commandMinLength()
 * searches LAYOUTS at run time or in a constant expression. Since offsets are not stored, a
 * field's position is the sum of the widths before it, plus one for the code byte. Moving or
 * resizing an entry therefore shifts each later field of that frame.
 */
#pragma once
// The companion protocol's frame layouts: for every command, reply and push, the fields after the
// code byte in the order they travel. The handlers read and write their frames field by field in
// this order (FrameLayoutCheck holds them to it), commands take their smallest accepted length from
// here, and the Python client's table is compared with this one field by field.
#include <cstddef>
#include <cstdint>

#include "CompanionProtocol.h"

// The role is part of a frame's identity, because commands and replies number their codes
// separately. Code 1, for instance, is both CMD_HELLO and RSP_ERROR, so a search by code alone
// could return the wrong layout.
enum class FrameRole : uint8_t { Command, Reply, Push };

// One field of a frame. It carries no offset: a reader adds up widths from byte 1, and once a
// VARIABLE or CONDITIONAL field has passed, later offsets depend on the frame's content.
struct FieldSpec {
  enum Kind : uint8_t {
    FIXED,        // `width` bytes
    CONST,        // one byte holding `value`: a sub-code that tells apart layouts sharing a code
    VARIABLE,     // to the frame's end, or as long as an earlier field says
    CONDITIONAL,  // `width` bytes, present only when earlier fields call for it
  };
  const char* name;
  Kind kind;
  // Bytes taken on the wire. VARIABLE entries put 0 here because their length is known only from
  // the frame, so summing widths gives the fixed part alone.
  uint8_t width;
  // Meaningful for CONST only; the tables put 0 here for other kinds, where it is no default or
  // expected value.
  uint8_t value;
};

// One frame layout. It points at its field array without owning it, so the array must outlive it;
// the ones below are namespace-scope constants. Optional fields can only be a tail, since a single
// index marks where they start.
struct FrameLayout {
  const char* name;
  // Not unique even within a role: RSP_STATS has three entries, told apart by the CONST field that
  // follows the code.
  uint8_t code;
  FrameRole role;
  /// Commands: the smallest frame accepted, code byte included; 0 for replies and pushes.
  uint8_t min_len;
  // Null when the frame is its code alone, in which case count is 0 and a loop over the fields
  // does not run.
  const FieldSpec* fields;
  size_t count;
  /// Fields from this one on may be missing from a frame (count when none may).
  size_t optional_from;
  /// Fields from this one on repeat to the frame's end; -1 when none do.
  int repeat_from;
};

namespace companion_layouts {

/// Every field of a layout is required.
constexpr size_t ALL = SIZE_MAX;
// Short forms that keep the rows of LAYOUTS narrow.
constexpr FrameRole COMMAND = FrameRole::Command, REPLY = FrameRole::Reply, PUSH = FrameRole::Push;

// Builds a layout from a field array, whose length N is deduced so that the count cannot drift
// from the table. min_len is passed by hand and is not derived from the fields, so changing a
// command's fields means revisiting that number too.
template <size_t N>
constexpr FrameLayout layout(const char* name, uint8_t code, FrameRole role, uint8_t min_len,
                             const FieldSpec (&fields)[N], size_t optional_from = ALL, int repeat_from = -1) {
  // ALL is turned into N here, so optional_from in a finished layout is an index no greater than
  // the count unless a caller passes a larger one. CMD_POSITION_SET passes 2 of its 3 fields,
  // which leaves alt optional.
  return {name, code, role, min_len, fields, N, optional_from == ALL ? N : optional_from, repeat_from};
}

/// A frame that is its code alone.
constexpr FrameLayout layout(const char* name, uint8_t code, FrameRole role, uint8_t min_len) {
  return {name, code, role, min_len, nullptr, 0, 0, -1};
}

// The contact record of RSP_CONTACT, EVT_ADVERT_NEW and CMD_CONTACT_PUT.
constexpr FieldSpec CONTACT_RECORD_FIELDS[] = {
    {"key", FieldSpec::FIXED, 32, 0}, {"adv_type", FieldSpec::FIXED, 1, 0},
    {"flags", FieldSpec::FIXED, 1, 0}, {"out_path_len", FieldSpec::FIXED, 1, 0},
    {"out_path", FieldSpec::FIXED, 64, 0}, {"name", FieldSpec::FIXED, 32, 0},
    {"last_advert", FieldSpec::FIXED, 4, 0}, {"lat", FieldSpec::FIXED, 4, 0},
    {"lon", FieldSpec::FIXED, 4, 0}, {"lastmod", FieldSpec::FIXED, 4, 0}
};
// A contact's public key alone.
constexpr FieldSpec KEY_FIELDS[] = {
    {"key", FieldSpec::FIXED, 32, 0}
};
// The reserved bytes fill offsets 1 to 7 and app_name starts at 8. The minimum of 8 therefore
// admits an empty name.
constexpr FieldSpec CMD_HELLO_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 7, 0}, {"app_name", FieldSpec::VARIABLE, 0, 0}
};
// The fixed fields end at byte 12 (1 + 1 + 1 + 4 + 6 = 13 bytes with the code), so the minimum of
// 14 demands at least one byte of text.
constexpr FieldSpec CMD_DM_SEND_FIELDS[] = {
    {"kind", FieldSpec::FIXED, 1, 0}, {"attempt", FieldSpec::FIXED, 1, 0},
    {"timestamp", FieldSpec::FIXED, 4, 0}, {"prefix", FieldSpec::FIXED, 6, 0},
    {"text", FieldSpec::VARIABLE, 0, 0}
};
// Text starts at byte 7 and the minimum is also 7, so unlike CMD_DM_SEND an empty text meets the
// length limit.
constexpr FieldSpec CMD_CHANNEL_TEXT_SEND_FIELDS[] = {
    {"kind", FieldSpec::FIXED, 1, 0}, {"channel", FieldSpec::FIXED, 1, 0},
    {"timestamp", FieldSpec::FIXED, 4, 0}, {"text", FieldSpec::VARIABLE, 0, 0}
};
// Optional as a whole: the frame is either 1 byte, with no since, or 5 bytes.
constexpr FieldSpec CMD_CONTACT_LIST_FIELDS[] = {
    {"since", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec CMD_CLOCK_SET_FIELDS[] = {
    {"time", FieldSpec::FIXED, 4, 0}
};
// The flag may be left out, since the minimum is the code byte alone.
constexpr FieldSpec CMD_ADVERT_SEND_FIELDS[] = {
    {"flood", FieldSpec::FIXED, 1, 0}
};
// The name has no length byte; it runs to the frame's end. The minimum of 2 requires at least one
// byte of it.
constexpr FieldSpec CMD_NAME_SET_FIELDS[] = {
    {"name", FieldSpec::VARIABLE, 0, 0}
};
// The first four fields make the 11-byte minimum (1 + 4 + 4 + 1 + 1). The repeat byte is optional
// and, when sent, sits at offset 11.
constexpr FieldSpec CMD_RADIO_SET_FIELDS[] = {
    {"freq_khz", FieldSpec::FIXED, 4, 0}, {"bw_hz", FieldSpec::FIXED, 4, 0}, {"sf", FieldSpec::FIXED, 1, 0},
    {"cr", FieldSpec::FIXED, 1, 0}, {"repeat", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec CMD_TXPOWER_SET_FIELDS[] = {
    {"power_dbm", FieldSpec::FIXED, 1, 0}
};
// Latitude and longitude give the minimum of 9; alt adds four optional bytes for a full frame of
// 13.
constexpr FieldSpec CMD_POSITION_SET_FIELDS[] = {
    {"lat", FieldSpec::FIXED, 4, 0}, {"lon", FieldSpec::FIXED, 4, 0}, {"alt", FieldSpec::FIXED, 4, 0}
};
// The advert is opaque at this level and fills the rest of the frame. With a minimum of 99, at
// least 98 bytes of it must follow the code.
constexpr FieldSpec CMD_CONTACT_IMPORT_FIELDS[] = {
    {"advert", FieldSpec::VARIABLE, 0, 0}
};
// The minimum of 7 leaves at least six bytes for confirm, so a bare code byte is too short to be
// accepted as a restart.
constexpr FieldSpec CMD_RESTART_FIELDS[] = {
    {"confirm", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec CMD_TIMING_SET_FIELDS[] = {
    {"rx_delay_base", FieldSpec::FIXED, 4, 0}, {"airtime_factor", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec CMD_DEVICE_INFO_FIELDS[] = {
    {"app_level", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec CMD_KEY_IMPORT_FIELDS[] = {
    {"private_key", FieldSpec::FIXED, 64, 0}
};
// Two VARIABLE fields in a row cannot both run to the frame's end, so the extent of path has to
// come from path_len; payload takes what remains.
constexpr FieldSpec CMD_RAW_SEND_FIELDS[] = {
    {"path_len", FieldSpec::FIXED, 1, 0}, {"path", FieldSpec::VARIABLE, 0, 0},
    {"payload", FieldSpec::VARIABLE, 0, 0}
};
// Key and code already make the minimum of 33, so a frame without any password bytes is long
// enough.
constexpr FieldSpec CMD_LOGIN_SEND_FIELDS[] = {
    {"key", FieldSpec::FIXED, 32, 0}, {"password", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec CMD_CHANNEL_GET_FIELDS[] = {
    {"channel", FieldSpec::FIXED, 1, 0}
};
// Exactly 50 bytes with the code: 1 + 1 + 32 + 16. RSP_CHANNEL lists the same fields in the same
// order, so a change to one usually has to be made in both.
constexpr FieldSpec CMD_CHANNEL_PUT_FIELDS[] = {
    {"channel", FieldSpec::FIXED, 1, 0}, {"name", FieldSpec::FIXED, 32, 0},
    {"secret", FieldSpec::FIXED, 16, 0}
};
constexpr FieldSpec CMD_SIGN_APPEND_FIELDS[] = {
    {"data", FieldSpec::VARIABLE, 0, 0}
};
// The path starts at byte 10, after 4 + 4 + 1 fixed bytes, and the minimum of 11 requires at least
// one byte of it.
constexpr FieldSpec CMD_TRACE_SEND_FIELDS[] = {
    {"tag", FieldSpec::FIXED, 4, 0}, {"auth", FieldSpec::FIXED, 4, 0}, {"flags", FieldSpec::FIXED, 1, 0},
    {"path", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec CMD_PIN_SET_FIELDS[] = {
    {"pin", FieldSpec::FIXED, 4, 0}
};
// Only manual_add is required; the other three may be cut off from the end, giving 2 to 5 bytes. A
// sender cannot skip a middle field, because position is what identifies it. RSP_NODE_INFO carries
// these same four names in the opposite order.
constexpr FieldSpec CMD_MISC_SET_FIELDS[] = {
    {"manual_add", FieldSpec::FIXED, 1, 0}, {"telemetry_modes", FieldSpec::FIXED, 1, 0},
    {"advert_loc_policy", FieldSpec::FIXED, 1, 0}, {"multi_acks", FieldSpec::FIXED, 1, 0}
};
// The key is optional: the frame is 4 bytes with the reserved bytes alone or 36 with a key. The
// reserved bytes still have to be sent so that the key lands at offset 4.
constexpr FieldSpec CMD_TELEMETRY_ASK_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 3, 0}, {"key", FieldSpec::FIXED, 32, 0}
};
// One opaque run of bytes up to the frame's end. The minimum of 4 asks for at least three of them.
constexpr FieldSpec CMD_VAR_SET_FIELDS[] = {
    {"setting", FieldSpec::VARIABLE, 0, 0}
};
// The reserved byte pushes the key to offset 2, unlike the frames built on KEY_FIELDS, where it
// starts at 1. That makes the minimum 34 instead of 33.
constexpr FieldSpec CMD_HEARD_PATH_GET_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"key", FieldSpec::FIXED, 32, 0}
};
// The minimum of 34 is the code, the 32-byte key and at least one byte of data.
constexpr FieldSpec CMD_BINARY_ASK_FIELDS[] = {
    {"key", FieldSpec::FIXED, 32, 0}, {"data", FieldSpec::VARIABLE, 0, 0}
};
// At least five bytes of confirm must follow the code to reach the minimum of 6.
constexpr FieldSpec CMD_WIPE_FIELDS[] = {
    {"confirm", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec CMD_PATH_PROBE_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"key", FieldSpec::FIXED, 32, 0}
};
// Mode alone is a valid length (2 bytes); with the scope the frame is 18 bytes.
constexpr FieldSpec CMD_SCOPE_SET_FIELDS[] = {
    {"mode", FieldSpec::FIXED, 1, 0}, {"scope", FieldSpec::FIXED, 16, 0}
};
constexpr FieldSpec CMD_CONTROL_SEND_FIELDS[] = {
    {"payload", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec CMD_STATS_GET_FIELDS[] = {
    {"kind", FieldSpec::FIXED, 1, 0}
};
// Same shape and same minimum as CMD_BINARY_ASK; only the command code tells the two apart.
constexpr FieldSpec CMD_ANON_ASK_FIELDS[] = {
    {"key", FieldSpec::FIXED, 32, 0}, {"data", FieldSpec::VARIABLE, 0, 0}
};
// max_hops may be missing, so a 2-byte frame carrying config alone is accepted.
constexpr FieldSpec CMD_AUTOADD_SET_FIELDS[] = {
    {"config", FieldSpec::FIXED, 1, 0}, {"max_hops", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec CMD_PATH_HASH_SET_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"mode", FieldSpec::FIXED, 1, 0}
};
// The path sits in the middle, so data_type has no fixed offset: when the path takes P bytes it
// starts at 3 + P, and data follows at 5 + P. Reading it needs path_len resolved first.
constexpr FieldSpec CMD_CHANNEL_DATA_SEND_FIELDS[] = {
    {"channel", FieldSpec::FIXED, 1, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"path", FieldSpec::VARIABLE, 0, 0}, {"data_type", FieldSpec::FIXED, 2, 0},
    {"data", FieldSpec::VARIABLE, 0, 0}
};
// Both fields are optional together, so the frame is either the code alone or 48 bytes (1 + 31 +
// 16). The name field is 31 bytes wide here, not 32 as in contacts and channels.
constexpr FieldSpec CMD_DEFAULT_SCOPE_SET_FIELDS[] = {
    {"name", FieldSpec::FIXED, 31, 0}, {"key", FieldSpec::FIXED, 16, 0}
};
// Priority plus at least two packet bytes make up the minimum of 4.
constexpr FieldSpec CMD_PACKET_INJECT_FIELDS[] = {
    {"priority", FieldSpec::FIXED, 1, 0}, {"packet", FieldSpec::VARIABLE, 0, 0}
};
// The single body byte is one of the codes paired with names in ERRORS below.
constexpr FieldSpec RSP_ERROR_FIELDS[] = {
    {"error", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec RSP_CONTACT_LIST_BEGIN_FIELDS[] = {
    {"count", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec RSP_CONTACT_LIST_END_FIELDS[] = {
    {"lastmod", FieldSpec::FIXED, 4, 0}
};
// The name is last because it has no length byte and runs to the frame's end; the fixed fields
// before it take 57 bytes, so it starts at offset 58. A new fixed field placed before it would
// shift the name for existing readers.
constexpr FieldSpec RSP_NODE_INFO_FIELDS[] = {
    {"adv_type", FieldSpec::FIXED, 1, 0}, {"tx_power_dbm", FieldSpec::FIXED, 1, 0},
    {"max_tx_power_dbm", FieldSpec::FIXED, 1, 0}, {"key", FieldSpec::FIXED, 32, 0},
    {"lat", FieldSpec::FIXED, 4, 0}, {"lon", FieldSpec::FIXED, 4, 0}, {"multi_acks", FieldSpec::FIXED, 1, 0},
    {"advert_loc_policy", FieldSpec::FIXED, 1, 0}, {"telemetry_modes", FieldSpec::FIXED, 1, 0},
    {"manual_add", FieldSpec::FIXED, 1, 0}, {"freq_khz", FieldSpec::FIXED, 4, 0},
    {"bw_hz", FieldSpec::FIXED, 4, 0}, {"sf", FieldSpec::FIXED, 1, 0}, {"cr", FieldSpec::FIXED, 1, 0},
    {"name", FieldSpec::VARIABLE, 0, 0}
};
// Ten bytes with the code, all fixed.
constexpr FieldSpec RSP_QUEUED_FIELDS[] = {
    {"flood", FieldSpec::FIXED, 1, 0}, {"tag", FieldSpec::FIXED, 4, 0},
    {"timeout_ms", FieldSpec::FIXED, 4, 0}
};
// The conditional author moves the text: it starts at offset 13 when author is absent and at 17
// when its four bytes are present. A reader must settle that from the earlier fields before taking
// the text.
constexpr FieldSpec RSP_DM_FIELDS[] = {
    {"prefix", FieldSpec::FIXED, 6, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"kind", FieldSpec::FIXED, 1, 0}, {"timestamp", FieldSpec::FIXED, 4, 0},
    {"author", FieldSpec::CONDITIONAL, 4, 0}, {"text", FieldSpec::VARIABLE, 0, 0}
};
// There is no author field here, unlike RSP_DM, so the text starts at offset 8 in each frame.
constexpr FieldSpec RSP_CHANNEL_TEXT_FIELDS[] = {
    {"channel", FieldSpec::FIXED, 1, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"kind", FieldSpec::FIXED, 1, 0}, {"timestamp", FieldSpec::FIXED, 4, 0},
    {"text", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec RSP_CLOCK_FIELDS[] = {
    {"time", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec RSP_CONTACT_BLOB_FIELDS[] = {
    {"advert", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec RSP_POWER_STORAGE_FIELDS[] = {
    {"battery_mv", FieldSpec::FIXED, 2, 0}, {"storage_used_kb", FieldSpec::FIXED, 4, 0},
    {"storage_total_kb", FieldSpec::FIXED, 4, 0}
};
// The texts are fixed-width slots, so later fields keep their offsets however long the texts are:
// build_date starts at 8, manufacturer at 20, firmware at 60, and the last two bytes are 80 and
// 81.
constexpr FieldSpec RSP_DEVICE_INFO_FIELDS[] = {
    {"protocol_level", FieldSpec::FIXED, 1, 0}, {"contacts_half", FieldSpec::FIXED, 1, 0},
    {"channels", FieldSpec::FIXED, 1, 0}, {"ble_pin", FieldSpec::FIXED, 4, 0},
    {"build_date", FieldSpec::FIXED, 12, 0}, {"manufacturer", FieldSpec::FIXED, 40, 0},
    {"firmware", FieldSpec::FIXED, 20, 0}, {"repeat", FieldSpec::FIXED, 1, 0},
    {"path_hash_mode", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec RSP_KEY_FIELDS[] = {
    {"private_key", FieldSpec::FIXED, 64, 0}
};
// RSP_DM with three bytes put in front: snr and two reserved ones. Each later field moves by
// three, so the text starts at 16, or at 20 when author is present.
constexpr FieldSpec RSP_DM_V3_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"reserved", FieldSpec::FIXED, 2, 0},
    {"prefix", FieldSpec::FIXED, 6, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"kind", FieldSpec::FIXED, 1, 0}, {"timestamp", FieldSpec::FIXED, 4, 0},
    {"author", FieldSpec::CONDITIONAL, 4, 0}, {"text", FieldSpec::VARIABLE, 0, 0}
};
// RSP_CHANNEL_TEXT with the same three-byte front as RSP_DM_V3, which moves the text from offset 8
// to 11.
constexpr FieldSpec RSP_CHANNEL_TEXT_V3_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"reserved", FieldSpec::FIXED, 2, 0},
    {"channel", FieldSpec::FIXED, 1, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"kind", FieldSpec::FIXED, 1, 0}, {"timestamp", FieldSpec::FIXED, 4, 0},
    {"text", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec RSP_CHANNEL_FIELDS[] = {
    {"channel", FieldSpec::FIXED, 1, 0}, {"name", FieldSpec::FIXED, 32, 0},
    {"secret", FieldSpec::FIXED, 16, 0}
};
constexpr FieldSpec RSP_SIGN_READY_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"max_bytes", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec RSP_SIGNATURE_FIELDS[] = {
    {"signature", FieldSpec::FIXED, 64, 0}
};
constexpr FieldSpec RSP_VARS_FIELDS[] = {
    {"vars", FieldSpec::VARIABLE, 0, 0}
};
// The path starts at offset 6; path_len comes before it so that a reader can interpret what
// follows.
constexpr FieldSpec RSP_HEARD_PATH_FIELDS[] = {
    {"recv_timestamp", FieldSpec::FIXED, 4, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"path", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec RSP_TIMING_FIELDS[] = {
    {"rx_delay_base", FieldSpec::FIXED, 4, 0}, {"airtime_factor", FieldSpec::FIXED, 4, 0}
};
// The CONST kind is 0 here, 1 and 2 in the next two arrays. A reader must look at byte 1 before
// choosing a layout, since all three share the code RSP_STATS. This variant is 11 bytes with the
// code.
constexpr FieldSpec RSP_STATS_FIELDS[] = {
    {"kind", FieldSpec::CONST, 1, 0}, {"battery_mv", FieldSpec::FIXED, 2, 0},
    {"uptime_s", FieldSpec::FIXED, 4, 0}, {"err_flags", FieldSpec::FIXED, 2, 0},
    {"queued", FieldSpec::FIXED, 1, 0}
};
// Kind 1, 14 bytes with the code. The three measured values come before the two four-byte air
// times, so those start at offsets 6 and 10.
constexpr FieldSpec RSP_STATS_1_FIELDS[] = {
    {"kind", FieldSpec::CONST, 1, 1}, {"noise_floor_dbm", FieldSpec::FIXED, 2, 0},
    {"last_rssi_dbm", FieldSpec::FIXED, 1, 0}, {"last_snr", FieldSpec::FIXED, 1, 0},
    {"tx_air_s", FieldSpec::FIXED, 4, 0}, {"rx_air_s", FieldSpec::FIXED, 4, 0}
};
// Kind 2: seven four-byte counters after the kind byte, 30 bytes with the code.
constexpr FieldSpec RSP_STATS_2_FIELDS[] = {
    {"kind", FieldSpec::CONST, 1, 2}, {"recv", FieldSpec::FIXED, 4, 0}, {"sent", FieldSpec::FIXED, 4, 0},
    {"sent_flood", FieldSpec::FIXED, 4, 0}, {"sent_direct", FieldSpec::FIXED, 4, 0},
    {"recv_flood", FieldSpec::FIXED, 4, 0}, {"recv_direct", FieldSpec::FIXED, 4, 0},
    {"recv_errors", FieldSpec::FIXED, 4, 0}
};
constexpr FieldSpec RSP_AUTOADD_FIELDS[] = {
    {"config", FieldSpec::FIXED, 1, 0}, {"max_hops", FieldSpec::FIXED, 1, 0}
};
// One band; the layout repeats from field 0, so the frame is a run of 8-byte pairs without a
// count. Three bands make 1 + 3 * 8 = 25 bytes, and a reader finds their number from the frame's
// length.
constexpr FieldSpec RSP_REPEAT_BANDS_FIELDS[] = {
    {"lower_khz", FieldSpec::FIXED, 4, 0}, {"upper_khz", FieldSpec::FIXED, 4, 0}
};
// Unlike the text replies, this one states data_len explicitly, at offset 8, so data starts at 9.
constexpr FieldSpec RSP_CHANNEL_DATA_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"reserved", FieldSpec::FIXED, 2, 0},
    {"channel", FieldSpec::FIXED, 1, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"data_type", FieldSpec::FIXED, 2, 0}, {"data_len", FieldSpec::FIXED, 1, 0},
    {"data", FieldSpec::VARIABLE, 0, 0}
};
// Both fields may be missing, so a reader must accept a reply of the code alone as well as the
// 48-byte form.
constexpr FieldSpec RSP_DEFAULT_SCOPE_FIELDS[] = {
    {"name", FieldSpec::FIXED, 31, 0}, {"key", FieldSpec::FIXED, 16, 0}
};
constexpr FieldSpec EVT_DELIVERED_FIELDS[] = {
    {"ack", FieldSpec::FIXED, 4, 0}, {"trip_ms", FieldSpec::FIXED, 4, 0}
};
// Payload starts at offset 4. EVT_CONTROL_RX has the same shape, but its third byte is path_len
// where this one is reserved.
constexpr FieldSpec EVT_RAW_RX_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"rssi_dbm", FieldSpec::FIXED, 1, 0},
    {"reserved", FieldSpec::FIXED, 1, 0}, {"payload", FieldSpec::VARIABLE, 0, 0}
};
// Fields from tag on are optional, so a frame is 8 bytes when it stops after prefix and 14 when
// complete. Readers must check the length before touching the tag.
constexpr FieldSpec EVT_LOGIN_OK_FIELDS[] = {
    {"response6", FieldSpec::FIXED, 1, 0}, {"prefix", FieldSpec::FIXED, 6, 0},
    {"tag", FieldSpec::FIXED, 4, 0}, {"response7", FieldSpec::FIXED, 1, 0},
    {"response12", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec EVT_LOGIN_FAILED_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"prefix", FieldSpec::FIXED, 6, 0}
};
// Data starts at offset 8 and runs to the end. EVT_TELEMETRY has an identical shape, so only the
// push code distinguishes them.
constexpr FieldSpec EVT_STATUS_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"prefix", FieldSpec::FIXED, 6, 0},
    {"data", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec EVT_RX_LOG_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"rssi_dbm", FieldSpec::FIXED, 1, 0},
    {"raw", FieldSpec::VARIABLE, 0, 0}
};
// The two variable runs begin at offset 12 and are followed by a fixed snr byte, so neither may be
// read to the frame's end: their lengths have to come from the earlier fields, and snr is the
// frame's last byte.
constexpr FieldSpec EVT_TRACE_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"path_len", FieldSpec::FIXED, 1, 0},
    {"flags", FieldSpec::FIXED, 1, 0}, {"tag", FieldSpec::FIXED, 4, 0}, {"auth", FieldSpec::FIXED, 4, 0},
    {"hashes", FieldSpec::VARIABLE, 0, 0}, {"hop_snrs", FieldSpec::VARIABLE, 0, 0},
    {"snr", FieldSpec::FIXED, 1, 0}
};
constexpr FieldSpec EVT_TELEMETRY_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"prefix", FieldSpec::FIXED, 6, 0},
    {"data", FieldSpec::VARIABLE, 0, 0}
};
// Identified by tag at offset 2 instead of the key prefix that EVT_STATUS and EVT_TELEMETRY carry;
// data starts at 6.
constexpr FieldSpec EVT_BINARY_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"tag", FieldSpec::FIXED, 4, 0},
    {"data", FieldSpec::VARIABLE, 0, 0}
};
// Two length-and-path pairs back to back. The second length byte lies directly after the first
// path, so out_path_len must be resolved before in_path_len can be found.
constexpr FieldSpec EVT_PATH_PROBE_RESULT_FIELDS[] = {
    {"reserved", FieldSpec::FIXED, 1, 0}, {"prefix", FieldSpec::FIXED, 6, 0},
    {"out_path_len", FieldSpec::FIXED, 1, 0}, {"out_path", FieldSpec::VARIABLE, 0, 0},
    {"in_path_len", FieldSpec::FIXED, 1, 0}, {"in_path", FieldSpec::VARIABLE, 0, 0}
};
constexpr FieldSpec EVT_CONTROL_RX_FIELDS[] = {
    {"snr", FieldSpec::FIXED, 1, 0}, {"rssi_dbm", FieldSpec::FIXED, 1, 0},
    {"path_len", FieldSpec::FIXED, 1, 0}, {"payload", FieldSpec::VARIABLE, 0, 0}
};

// A frame missing from this list has no layout, and a command missing from it gets length 0 from
// commandMinLength(). Commands carry a minimum of at least 1, for the code byte, which keeps 0
// free to mean "no command"; replies and pushes pass 0. Several rows may share a field array, as
// the key-only frames do with KEY_FIELDS, so editing a shared array changes each frame that uses
// it.
constexpr FrameLayout LAYOUTS[] = {
    layout("CMD_HELLO", CMD_HELLO, COMMAND, 8, CMD_HELLO_FIELDS),
    layout("CMD_DM_SEND", CMD_DM_SEND, COMMAND, 14, CMD_DM_SEND_FIELDS),
    layout("CMD_CHANNEL_TEXT_SEND", CMD_CHANNEL_TEXT_SEND, COMMAND, 7, CMD_CHANNEL_TEXT_SEND_FIELDS),
    layout("CMD_CONTACT_LIST", CMD_CONTACT_LIST, COMMAND, 1, CMD_CONTACT_LIST_FIELDS, 0),
    layout("CMD_CLOCK_GET", CMD_CLOCK_GET, COMMAND, 1),
    layout("CMD_CLOCK_SET", CMD_CLOCK_SET, COMMAND, 5, CMD_CLOCK_SET_FIELDS),
    layout("CMD_ADVERT_SEND", CMD_ADVERT_SEND, COMMAND, 1, CMD_ADVERT_SEND_FIELDS, 0),
    layout("CMD_NAME_SET", CMD_NAME_SET, COMMAND, 2, CMD_NAME_SET_FIELDS),
    layout("CMD_CONTACT_PUT", CMD_CONTACT_PUT, COMMAND, 36, CONTACT_RECORD_FIELDS, 7),
    layout("CMD_INBOX_NEXT", CMD_INBOX_NEXT, COMMAND, 1),
    layout("CMD_RADIO_SET", CMD_RADIO_SET, COMMAND, 11, CMD_RADIO_SET_FIELDS, 4),
    layout("CMD_TXPOWER_SET", CMD_TXPOWER_SET, COMMAND, 2, CMD_TXPOWER_SET_FIELDS),
    layout("CMD_PATH_FORGET", CMD_PATH_FORGET, COMMAND, 33, KEY_FIELDS),
    layout("CMD_POSITION_SET", CMD_POSITION_SET, COMMAND, 9, CMD_POSITION_SET_FIELDS, 2),
    layout("CMD_CONTACT_DELETE", CMD_CONTACT_DELETE, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CONTACT_SHARE", CMD_CONTACT_SHARE, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CONTACT_EXPORT", CMD_CONTACT_EXPORT, COMMAND, 1, KEY_FIELDS, 0),
    layout("CMD_CONTACT_IMPORT", CMD_CONTACT_IMPORT, COMMAND, 99, CMD_CONTACT_IMPORT_FIELDS),
    layout("CMD_RESTART", CMD_RESTART, COMMAND, 7, CMD_RESTART_FIELDS),
    layout("CMD_POWER_STORAGE_GET", CMD_POWER_STORAGE_GET, COMMAND, 1),
    layout("CMD_TIMING_SET", CMD_TIMING_SET, COMMAND, 9, CMD_TIMING_SET_FIELDS),
    layout("CMD_DEVICE_INFO", CMD_DEVICE_INFO, COMMAND, 2, CMD_DEVICE_INFO_FIELDS),
    layout("CMD_KEY_EXPORT", CMD_KEY_EXPORT, COMMAND, 1),
    layout("CMD_KEY_IMPORT", CMD_KEY_IMPORT, COMMAND, 65, CMD_KEY_IMPORT_FIELDS),
    layout("CMD_RAW_SEND", CMD_RAW_SEND, COMMAND, 6, CMD_RAW_SEND_FIELDS),
    layout("CMD_LOGIN_SEND", CMD_LOGIN_SEND, COMMAND, 33, CMD_LOGIN_SEND_FIELDS),
    layout("CMD_STATUS_ASK", CMD_STATUS_ASK, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CONNECTION_CHECK", CMD_CONNECTION_CHECK, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CONNECTION_END", CMD_CONNECTION_END, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CONTACT_GET", CMD_CONTACT_GET, COMMAND, 33, KEY_FIELDS),
    layout("CMD_CHANNEL_GET", CMD_CHANNEL_GET, COMMAND, 2, CMD_CHANNEL_GET_FIELDS),
    layout("CMD_CHANNEL_PUT", CMD_CHANNEL_PUT, COMMAND, 50, CMD_CHANNEL_PUT_FIELDS),
    layout("CMD_SIGN_BEGIN", CMD_SIGN_BEGIN, COMMAND, 1),
    layout("CMD_SIGN_APPEND", CMD_SIGN_APPEND, COMMAND, 2, CMD_SIGN_APPEND_FIELDS),
    layout("CMD_SIGN_END", CMD_SIGN_END, COMMAND, 1),
    layout("CMD_TRACE_SEND", CMD_TRACE_SEND, COMMAND, 11, CMD_TRACE_SEND_FIELDS),
    layout("CMD_PIN_SET", CMD_PIN_SET, COMMAND, 5, CMD_PIN_SET_FIELDS),
    layout("CMD_MISC_SET", CMD_MISC_SET, COMMAND, 2, CMD_MISC_SET_FIELDS, 1),
    layout("CMD_TELEMETRY_ASK", CMD_TELEMETRY_ASK, COMMAND, 4, CMD_TELEMETRY_ASK_FIELDS, 1),
    layout("CMD_VARS_GET", CMD_VARS_GET, COMMAND, 1),
    layout("CMD_VAR_SET", CMD_VAR_SET, COMMAND, 4, CMD_VAR_SET_FIELDS),
    layout("CMD_HEARD_PATH_GET", CMD_HEARD_PATH_GET, COMMAND, 34, CMD_HEARD_PATH_GET_FIELDS),
    layout("CMD_TIMING_GET", CMD_TIMING_GET, COMMAND, 1),
    layout("CMD_BINARY_ASK", CMD_BINARY_ASK, COMMAND, 34, CMD_BINARY_ASK_FIELDS),
    layout("CMD_WIPE", CMD_WIPE, COMMAND, 6, CMD_WIPE_FIELDS),
    layout("CMD_PATH_PROBE", CMD_PATH_PROBE, COMMAND, 34, CMD_PATH_PROBE_FIELDS),
    layout("CMD_SCOPE_SET", CMD_SCOPE_SET, COMMAND, 2, CMD_SCOPE_SET_FIELDS, 1),
    layout("CMD_CONTROL_SEND", CMD_CONTROL_SEND, COMMAND, 2, CMD_CONTROL_SEND_FIELDS),
    layout("CMD_STATS_GET", CMD_STATS_GET, COMMAND, 2, CMD_STATS_GET_FIELDS),
    layout("CMD_ANON_ASK", CMD_ANON_ASK, COMMAND, 34, CMD_ANON_ASK_FIELDS),
    layout("CMD_AUTOADD_SET", CMD_AUTOADD_SET, COMMAND, 2, CMD_AUTOADD_SET_FIELDS, 1),
    layout("CMD_AUTOADD_GET", CMD_AUTOADD_GET, COMMAND, 1),
    layout("CMD_REPEAT_BANDS_GET", CMD_REPEAT_BANDS_GET, COMMAND, 1),
    layout("CMD_PATH_HASH_SET", CMD_PATH_HASH_SET, COMMAND, 3, CMD_PATH_HASH_SET_FIELDS),
    layout("CMD_CHANNEL_DATA_SEND", CMD_CHANNEL_DATA_SEND, COMMAND, 4, CMD_CHANNEL_DATA_SEND_FIELDS),
    layout("CMD_DEFAULT_SCOPE_SET", CMD_DEFAULT_SCOPE_SET, COMMAND, 1, CMD_DEFAULT_SCOPE_SET_FIELDS, 0),
    layout("CMD_DEFAULT_SCOPE_GET", CMD_DEFAULT_SCOPE_GET, COMMAND, 1),
    layout("CMD_PACKET_INJECT", CMD_PACKET_INJECT, COMMAND, 4, CMD_PACKET_INJECT_FIELDS),
    layout("RSP_OK", RSP_OK, REPLY, 0),
    layout("RSP_ERROR", RSP_ERROR, REPLY, 0, RSP_ERROR_FIELDS),
    layout("RSP_CONTACT_LIST_BEGIN", RSP_CONTACT_LIST_BEGIN, REPLY, 0, RSP_CONTACT_LIST_BEGIN_FIELDS),
    layout("RSP_CONTACT", RSP_CONTACT, REPLY, 0, CONTACT_RECORD_FIELDS, 7),
    layout("RSP_CONTACT_LIST_END", RSP_CONTACT_LIST_END, REPLY, 0, RSP_CONTACT_LIST_END_FIELDS),
    layout("RSP_NODE_INFO", RSP_NODE_INFO, REPLY, 0, RSP_NODE_INFO_FIELDS),
    layout("RSP_QUEUED", RSP_QUEUED, REPLY, 0, RSP_QUEUED_FIELDS),
    layout("RSP_DM", RSP_DM, REPLY, 0, RSP_DM_FIELDS),
    layout("RSP_CHANNEL_TEXT", RSP_CHANNEL_TEXT, REPLY, 0, RSP_CHANNEL_TEXT_FIELDS),
    layout("RSP_CLOCK", RSP_CLOCK, REPLY, 0, RSP_CLOCK_FIELDS),
    layout("RSP_INBOX_EMPTY", RSP_INBOX_EMPTY, REPLY, 0),
    layout("RSP_CONTACT_BLOB", RSP_CONTACT_BLOB, REPLY, 0, RSP_CONTACT_BLOB_FIELDS),
    layout("RSP_POWER_STORAGE", RSP_POWER_STORAGE, REPLY, 0, RSP_POWER_STORAGE_FIELDS),
    layout("RSP_DEVICE_INFO", RSP_DEVICE_INFO, REPLY, 0, RSP_DEVICE_INFO_FIELDS),
    layout("RSP_KEY", RSP_KEY, REPLY, 0, RSP_KEY_FIELDS),
    layout("RSP_DM_V3", RSP_DM_V3, REPLY, 0, RSP_DM_V3_FIELDS),
    layout("RSP_CHANNEL_TEXT_V3", RSP_CHANNEL_TEXT_V3, REPLY, 0, RSP_CHANNEL_TEXT_V3_FIELDS),
    layout("RSP_CHANNEL", RSP_CHANNEL, REPLY, 0, RSP_CHANNEL_FIELDS),
    layout("RSP_SIGN_READY", RSP_SIGN_READY, REPLY, 0, RSP_SIGN_READY_FIELDS),
    layout("RSP_SIGNATURE", RSP_SIGNATURE, REPLY, 0, RSP_SIGNATURE_FIELDS),
    layout("RSP_VARS", RSP_VARS, REPLY, 0, RSP_VARS_FIELDS),
    layout("RSP_HEARD_PATH", RSP_HEARD_PATH, REPLY, 0, RSP_HEARD_PATH_FIELDS),
    layout("RSP_TIMING", RSP_TIMING, REPLY, 0, RSP_TIMING_FIELDS),
    layout("RSP_STATS", RSP_STATS, REPLY, 0, RSP_STATS_FIELDS),
    layout("RSP_STATS", RSP_STATS, REPLY, 0, RSP_STATS_1_FIELDS),
    layout("RSP_STATS", RSP_STATS, REPLY, 0, RSP_STATS_2_FIELDS),
    layout("RSP_AUTOADD", RSP_AUTOADD, REPLY, 0, RSP_AUTOADD_FIELDS),
    layout("RSP_REPEAT_BANDS", RSP_REPEAT_BANDS, REPLY, 0, RSP_REPEAT_BANDS_FIELDS, ALL, 0),
    layout("RSP_CHANNEL_DATA", RSP_CHANNEL_DATA, REPLY, 0, RSP_CHANNEL_DATA_FIELDS),
    layout("RSP_DEFAULT_SCOPE", RSP_DEFAULT_SCOPE, REPLY, 0, RSP_DEFAULT_SCOPE_FIELDS, 0),
    layout("EVT_ADVERT_KNOWN", EVT_ADVERT_KNOWN, PUSH, 0, KEY_FIELDS),
    layout("EVT_PATH_CHANGED", EVT_PATH_CHANGED, PUSH, 0, KEY_FIELDS),
    layout("EVT_DELIVERED", EVT_DELIVERED, PUSH, 0, EVT_DELIVERED_FIELDS),
    layout("EVT_INBOX_WAITING", EVT_INBOX_WAITING, PUSH, 0),
    layout("EVT_RAW_RX", EVT_RAW_RX, PUSH, 0, EVT_RAW_RX_FIELDS),
    layout("EVT_LOGIN_OK", EVT_LOGIN_OK, PUSH, 0, EVT_LOGIN_OK_FIELDS, 2),
    layout("EVT_LOGIN_FAILED", EVT_LOGIN_FAILED, PUSH, 0, EVT_LOGIN_FAILED_FIELDS),
    layout("EVT_STATUS", EVT_STATUS, PUSH, 0, EVT_STATUS_FIELDS),
    layout("EVT_RX_LOG", EVT_RX_LOG, PUSH, 0, EVT_RX_LOG_FIELDS),
    layout("EVT_TRACE", EVT_TRACE, PUSH, 0, EVT_TRACE_FIELDS),
    layout("EVT_ADVERT_NEW", EVT_ADVERT_NEW, PUSH, 0, CONTACT_RECORD_FIELDS, 7),
    layout("EVT_TELEMETRY", EVT_TELEMETRY, PUSH, 0, EVT_TELEMETRY_FIELDS),
    layout("EVT_BINARY", EVT_BINARY, PUSH, 0, EVT_BINARY_FIELDS),
    layout("EVT_PATH_PROBE_RESULT", EVT_PATH_PROBE_RESULT, PUSH, 0, EVT_PATH_PROBE_RESULT_FIELDS),
    layout("EVT_CONTROL_RX", EVT_CONTROL_RX, PUSH, 0, EVT_CONTROL_RX_FIELDS),
    layout("EVT_CONTACT_EVICTED", EVT_CONTACT_EVICTED, PUSH, 0, KEY_FIELDS),
    layout("EVT_CONTACTS_FULL", EVT_CONTACTS_FULL, PUSH, 0),
};

// Pairs an error code with its symbolic name, so that the codes can be listed or compared by name.
struct ErrorName {
  const char* name;
  uint8_t code;
};

// Kept by hand beside the ERR_ constants: a new error code needs a row here as well.
constexpr ErrorName ERRORS[] = {
    {"ERR_UNSUPPORTED", ERR_UNSUPPORTED},
    {"ERR_NOT_FOUND", ERR_NOT_FOUND},
    {"ERR_NO_RESOURCE", ERR_NO_RESOURCE},
    {"ERR_WRONG_STATE", ERR_WRONG_STATE},
    {"ERR_STORAGE", ERR_STORAGE},
    {"ERR_BAD_ARGUMENT", ERR_BAD_ARGUMENT},
};

}  // namespace companion_layouts

/// The smallest accepted length of command `code`, code byte included; 0 when it is no command.
constexpr uint8_t commandMinLength(uint8_t code) {
  // A linear scan that stops at the first match, which is enough because each command has a single
  // row. The role test is needed: code 2 is also RSP_CONTACT_LIST_BEGIN, whose min_len is 0.
  for (const FrameLayout& l : companion_layouts::LAYOUTS)
    if (l.role == FrameRole::Command && l.code == code) return l.min_len;
  // Callers must treat 0 as an unknown command, not as permission for an empty frame.
  return 0;
}

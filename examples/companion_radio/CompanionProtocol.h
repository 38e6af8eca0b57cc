#pragma once
// The companion protocol's code tables: commands from the application, replies and pushes from the
// node, and the error codes of RSP_ERROR. Every companion file takes its codes from here.
#include <cstdint>

// Commands (application to node).
constexpr uint8_t CMD_HELLO = 1;
constexpr uint8_t CMD_DM_SEND = 2;
constexpr uint8_t CMD_CHANNEL_TEXT_SEND = 3;
constexpr uint8_t CMD_CONTACT_LIST = 4;
constexpr uint8_t CMD_CLOCK_GET = 5;
constexpr uint8_t CMD_CLOCK_SET = 6;
constexpr uint8_t CMD_ADVERT_SEND = 7;
constexpr uint8_t CMD_NAME_SET = 8;
constexpr uint8_t CMD_CONTACT_PUT = 9;
constexpr uint8_t CMD_INBOX_NEXT = 10;
constexpr uint8_t CMD_RADIO_SET = 11;
constexpr uint8_t CMD_TXPOWER_SET = 12;
constexpr uint8_t CMD_PATH_FORGET = 13;
constexpr uint8_t CMD_POSITION_SET = 14;
constexpr uint8_t CMD_CONTACT_DELETE = 15;
constexpr uint8_t CMD_CONTACT_SHARE = 16;
constexpr uint8_t CMD_CONTACT_EXPORT = 17;
constexpr uint8_t CMD_CONTACT_IMPORT = 18;
constexpr uint8_t CMD_RESTART = 19;
constexpr uint8_t CMD_POWER_STORAGE_GET = 20;
constexpr uint8_t CMD_TIMING_SET = 21;
constexpr uint8_t CMD_DEVICE_INFO = 22;
constexpr uint8_t CMD_KEY_EXPORT = 23;
constexpr uint8_t CMD_KEY_IMPORT = 24;
constexpr uint8_t CMD_RAW_SEND = 25;
constexpr uint8_t CMD_LOGIN_SEND = 26;
constexpr uint8_t CMD_STATUS_ASK = 27;
constexpr uint8_t CMD_CONNECTION_CHECK = 28;
constexpr uint8_t CMD_CONNECTION_END = 29;
constexpr uint8_t CMD_CONTACT_GET = 30;
constexpr uint8_t CMD_CHANNEL_GET = 31;
constexpr uint8_t CMD_CHANNEL_PUT = 32;
constexpr uint8_t CMD_SIGN_BEGIN = 33;
constexpr uint8_t CMD_SIGN_APPEND = 34;
constexpr uint8_t CMD_SIGN_END = 35;
constexpr uint8_t CMD_TRACE_SEND = 36;
constexpr uint8_t CMD_PIN_SET = 37;
constexpr uint8_t CMD_MISC_SET = 38;
constexpr uint8_t CMD_TELEMETRY_ASK = 39;
constexpr uint8_t CMD_VARS_GET = 40;
constexpr uint8_t CMD_VAR_SET = 41;
constexpr uint8_t CMD_HEARD_PATH_GET = 42;
constexpr uint8_t CMD_TIMING_GET = 43;
constexpr uint8_t CMD_BINARY_ASK = 50;
constexpr uint8_t CMD_WIPE = 51;
constexpr uint8_t CMD_PATH_PROBE = 52;
constexpr uint8_t CMD_SCOPE_SET = 54;
constexpr uint8_t CMD_CONTROL_SEND = 55;
constexpr uint8_t CMD_STATS_GET = 56;
constexpr uint8_t CMD_ANON_ASK = 57;
constexpr uint8_t CMD_AUTOADD_SET = 58;
constexpr uint8_t CMD_AUTOADD_GET = 59;
constexpr uint8_t CMD_REPEAT_BANDS_GET = 60;
constexpr uint8_t CMD_PATH_HASH_SET = 61;
constexpr uint8_t CMD_CHANNEL_DATA_SEND = 62;
constexpr uint8_t CMD_DEFAULT_SCOPE_SET = 63;
constexpr uint8_t CMD_DEFAULT_SCOPE_GET = 64;
constexpr uint8_t CMD_PACKET_INJECT = 65;

// Replies (node to application, below 0x80).
constexpr uint8_t RSP_OK = 0;
constexpr uint8_t RSP_ERROR = 1;
constexpr uint8_t RSP_CONTACT_LIST_BEGIN = 2;
constexpr uint8_t RSP_CONTACT = 3;
constexpr uint8_t RSP_CONTACT_LIST_END = 4;
constexpr uint8_t RSP_NODE_INFO = 5;
constexpr uint8_t RSP_QUEUED = 6;
constexpr uint8_t RSP_DM = 7;
constexpr uint8_t RSP_CHANNEL_TEXT = 8;
constexpr uint8_t RSP_CLOCK = 9;
constexpr uint8_t RSP_INBOX_EMPTY = 10;
constexpr uint8_t RSP_CONTACT_BLOB = 11;
constexpr uint8_t RSP_POWER_STORAGE = 12;
constexpr uint8_t RSP_DEVICE_INFO = 13;
constexpr uint8_t RSP_KEY = 14;
constexpr uint8_t RSP_DM_V3 = 16;
constexpr uint8_t RSP_CHANNEL_TEXT_V3 = 17;
constexpr uint8_t RSP_CHANNEL = 18;
constexpr uint8_t RSP_SIGN_READY = 19;
constexpr uint8_t RSP_SIGNATURE = 20;
constexpr uint8_t RSP_VARS = 21;
constexpr uint8_t RSP_HEARD_PATH = 22;
constexpr uint8_t RSP_TIMING = 23;
constexpr uint8_t RSP_STATS = 24;
constexpr uint8_t RSP_AUTOADD = 25;
constexpr uint8_t RSP_REPEAT_BANDS = 26;
constexpr uint8_t RSP_CHANNEL_DATA = 27;
constexpr uint8_t RSP_DEFAULT_SCOPE = 28;

// Pushes (node to application, unprompted).
constexpr uint8_t EVT_ADVERT_KNOWN = 0x80;
constexpr uint8_t EVT_PATH_CHANGED = 0x81;
constexpr uint8_t EVT_DELIVERED = 0x82;
constexpr uint8_t EVT_INBOX_WAITING = 0x83;
constexpr uint8_t EVT_RAW_RX = 0x84;
constexpr uint8_t EVT_LOGIN_OK = 0x85;
constexpr uint8_t EVT_LOGIN_FAILED = 0x86;
constexpr uint8_t EVT_STATUS = 0x87;
constexpr uint8_t EVT_RX_LOG = 0x88;
constexpr uint8_t EVT_TRACE = 0x89;
constexpr uint8_t EVT_ADVERT_NEW = 0x8A;
constexpr uint8_t EVT_TELEMETRY = 0x8B;
constexpr uint8_t EVT_BINARY = 0x8C;
constexpr uint8_t EVT_PATH_PROBE_RESULT = 0x8D;
constexpr uint8_t EVT_CONTROL_RX = 0x8E;
constexpr uint8_t EVT_CONTACT_EVICTED = 0x8F;
constexpr uint8_t EVT_CONTACTS_FULL = 0x90;

// Error codes, the body of RSP_ERROR.
constexpr uint8_t ERR_UNSUPPORTED = 1;
constexpr uint8_t ERR_NOT_FOUND = 2;
constexpr uint8_t ERR_NO_RESOURCE = 3;
constexpr uint8_t ERR_WRONG_STATE = 4;
constexpr uint8_t ERR_STORAGE = 5;
constexpr uint8_t ERR_BAD_ARGUMENT = 6;

// Telemetry permission bits, and the modes that grant them to contacts.
constexpr uint8_t TELEM_BASE = 0x01;
constexpr uint8_t TELEM_LOCATION = 0x02;
constexpr uint8_t TELEM_ENVIRONMENT = 0x04;
constexpr uint8_t TELEM_MODE_DENY = 0;
constexpr uint8_t TELEM_MODE_FLAGGED = 1;  // only to contacts whose flags grant it
constexpr uint8_t TELEM_MODE_ALL = 2;
/// The LPP channel of the node's own readings (battery voltage, board temperature).
constexpr uint8_t TELEMETRY_CHANNEL = 1;

/// The contact record of RSP_CONTACT, EVT_ADVERT_NEW and CMD_CONTACT_PUT.
constexpr int CONTACT_RECORD_BYTES = 148;
/// The application level from which message frames take their V3 layouts.
constexpr uint8_t FIRST_V3_APP_LEVEL = 3;

// Every command of the table at its smallest accepted length and at one byte less. The frame comes
// from an exactly sized heap buffer, and the command buffer behind the frame is poisoned while the
// handler runs, so that under AddressSanitizer a read past the frame's end is caught.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_TAIL(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON_TAIL(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define POISON_TAIL(addr, size) ((void)(addr), (void)(size))
#define UNPOISON_TAIL(addr, size) ((void)(addr), (void)(size))
#endif

#include <memory>
#include <set>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

/// The reply code byte that a row expects, or any single frame.
constexpr int ANY_REPLY = -1;

struct Row {
  uint8_t code;
  uint8_t min_len;
  /// RSP_ERROR code for a frame one byte shorter than min_len.
  uint8_t short_err;
  /// First byte of the reply at min_len (all body bytes zero), or ANY_REPLY.
  int reply_at_min;
  /// Error code when reply_at_min is RSP_ERROR.
  uint8_t err_at_min;
};

// Rows marked ANY_REPLY belong to commands whose exact answer to an all-zero body is tested with
// their handlers; here they only have to answer once and stay within their frame.
const Row ROWS[] = {
    {CMD_HELLO, 8, ERR_UNSUPPORTED, RSP_NODE_INFO, 0},
    {CMD_DM_SEND, 14, ERR_UNSUPPORTED, RSP_ERROR, ERR_NOT_FOUND},
    {CMD_CHANNEL_TEXT_SEND, 7, ERR_UNSUPPORTED, RSP_OK, 0},  // slot 0 is "Public"
    {CMD_CONTACT_LIST, 1, ERR_UNSUPPORTED, RSP_CONTACT_LIST_BEGIN, 0},
    {CMD_CLOCK_GET, 1, ERR_UNSUPPORTED, RSP_CLOCK, 0},
    {CMD_CLOCK_SET, 5, ERR_UNSUPPORTED, RSP_ERROR, ERR_BAD_ARGUMENT},  // time 0 is in the past
    {CMD_ADVERT_SEND, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_NAME_SET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONTACT_PUT, 36, ERR_UNSUPPORTED, RSP_ERROR, ERR_BAD_ARGUMENT},  // an all-zero key
    {CMD_INBOX_NEXT, 1, ERR_UNSUPPORTED, RSP_INBOX_EMPTY, 0},
    {CMD_RADIO_SET, 11, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_TXPOWER_SET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_PATH_FORGET, 33, ERR_UNSUPPORTED, RSP_ERROR, ERR_NOT_FOUND},
    {CMD_POSITION_SET, 9, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONTACT_DELETE, 33, ERR_UNSUPPORTED, RSP_ERROR, ERR_NOT_FOUND},
    {CMD_CONTACT_SHARE, 33, ERR_UNSUPPORTED, RSP_ERROR, ERR_NOT_FOUND},
    {CMD_CONTACT_EXPORT, 1, ERR_UNSUPPORTED, RSP_CONTACT_BLOB, 0},
    {CMD_CONTACT_IMPORT, 99, ERR_UNSUPPORTED, RSP_ERROR, ERR_BAD_ARGUMENT},
    {CMD_RESTART, 7, ERR_UNSUPPORTED, ANY_REPLY, 0},  // a zero body is not "reboot"
    {CMD_POWER_STORAGE_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_TIMING_SET, 9, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_DEVICE_INFO, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_KEY_EXPORT, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_KEY_IMPORT, 65, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_RAW_SEND, 6, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_LOGIN_SEND, 33, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_STATUS_ASK, 33, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONNECTION_CHECK, 33, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONNECTION_END, 33, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONTACT_GET, 33, ERR_UNSUPPORTED, RSP_ERROR, ERR_NOT_FOUND},
    {CMD_CHANNEL_GET, 2, ERR_UNSUPPORTED, RSP_CHANNEL, 0},
    {CMD_CHANNEL_PUT, 50, ERR_UNSUPPORTED, RSP_OK, 0},
    {CMD_SIGN_BEGIN, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_SIGN_APPEND, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_SIGN_END, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_TRACE_SEND, 11, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_PIN_SET, 5, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_MISC_SET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_TELEMETRY_ASK, 4, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_VARS_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_VAR_SET, 4, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_HEARD_PATH_GET, 34, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_TIMING_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_BINARY_ASK, 34, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_WIPE, 6, ERR_UNSUPPORTED, ANY_REPLY, 0},  // a zero body is not "reset"
    {CMD_PATH_PROBE, 34, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_SCOPE_SET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_CONTROL_SEND, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_STATS_GET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_ANON_ASK, 34, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_AUTOADD_SET, 2, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_AUTOADD_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_REPEAT_BANDS_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_PATH_HASH_SET, 3, ERR_UNSUPPORTED, ANY_REPLY, 0},
    // Slot, path length 0 and half a data type: malformed rather than unsupported.
    {CMD_CHANNEL_DATA_SEND, 4, ERR_BAD_ARGUMENT, RSP_ERROR, ERR_BAD_ARGUMENT},
    {CMD_DEFAULT_SCOPE_SET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_DEFAULT_SCOPE_GET, 1, ERR_UNSUPPORTED, ANY_REPLY, 0},
    {CMD_PACKET_INJECT, 4, ERR_UNSUPPORTED, ANY_REPLY, 0},
};

/// A test node that takes a frame straight from the caller's buffer.
class TableNode : public TestNode {
 public:
  using MyMesh::findCommand;
  using TestNode::TestNode;

  /// Runs one command from `frame` (exactly `len` bytes on the heap); returns the frames written.
  std::vector<Bytes> runFrame(const uint8_t* frame, size_t len) {
    size_t before = application().from_node.size();
    memcpy(cmd_frame, frame, len);
    // The spare byte right after the frame stays writable for a text terminator.
    size_t open = len + 1;
    POISON_TAIL(&cmd_frame[open], sizeof(cmd_frame) - open);
    handleCmdFrame(len);
    UNPOISON_TAIL(&cmd_frame[open], sizeof(cmd_frame) - open);
    auto& out = application().from_node;
    return std::vector<Bytes>(out.begin() + long(before), out.end());
  }
};

std::vector<Bytes> runOnFreshNode(const Row& row, size_t len) {
  Air air;
  testsupport::TempDir dir;
  TableNode node(air, 1, dir.path());
  node.start();
  std::unique_ptr<uint8_t[]> frame(new uint8_t[len == 0 ? 1 : len]());
  frame[0] = row.code;
  return node.runFrame(frame.get(), len);
}

std::string describe(const Row& row, size_t len) {
  return "command " + std::to_string(row.code) + " at " + std::to_string(len) + " bytes";
}

}  // namespace

TEST(CompanionCommandTable, EveryCommandAtItsMinimumLengthAndOneByteLess) {
  for (const Row& row : ROWS) {
    if (row.min_len > 1) {
      std::vector<Bytes> out = runOnFreshNode(row, row.min_len - 1u);
      SCOPED_TRACE(describe(row, row.min_len - 1u));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], bytesOf({RSP_ERROR, row.short_err}));
    }
    std::vector<Bytes> out = runOnFreshNode(row, row.min_len);
    SCOPED_TRACE(describe(row, row.min_len));
    ASSERT_EQ(out.size(), 1u);
    if (row.reply_at_min == ANY_REPLY) continue;
    ASSERT_FALSE(out[0].empty());
    EXPECT_EQ(out[0][0], row.reply_at_min);
    if (row.reply_at_min == RSP_ERROR) {
      EXPECT_EQ(out[0], bytesOf({RSP_ERROR, row.err_at_min}));
    }
  }
}

TEST(CompanionCommandTable, TheTableHoldsEveryCommandAndNothingElse) {
  std::set<int> expected, listed;
  for (const Row& row : ROWS) expected.insert(row.code);
  for (int code = 0; code < 256; code++) {
    const auto* spec = TableNode::findCommand(uint8_t(code));
    if (spec == nullptr) continue;
    listed.insert(code);
    // Channel data checks its own length, so that a short frame is a malformed argument.
    if (code == CMD_CHANNEL_DATA_SEND) continue;
    for (const Row& row : ROWS)
      if (row.code == code) {
        EXPECT_EQ(spec->min_len, row.min_len) << "command " << code;
      }
  }
  EXPECT_EQ(listed, expected);

  // Codes that are not commands, and an empty frame, which is no frame at all.
  Row none{0, 1, ERR_UNSUPPORTED, RSP_ERROR, ERR_UNSUPPORTED};
  for (int code : {0, 44, 49, 53, 66, 255}) {
    none.code = uint8_t(code);
    EXPECT_EQ(runOnFreshNode(none, 1), std::vector<Bytes>{bytesOf({RSP_ERROR, ERR_UNSUPPORTED})}) << code;
  }
  none.code = CMD_CLOCK_GET;
  EXPECT_TRUE(runOnFreshNode(none, 0).empty());
}

// Application start, direct and channel messages between two companion nodes on the scripted air,
// the message frames in both layouts, the inbox, the clock and the channel slots.
#include <gtest/gtest.h>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

Bytes err(uint8_t code) { return bytesOf({RSP_ERROR, code}); }
const Bytes OK = bytesOf({RSP_OK});

// Builds a direct message command: code, text type, attempt, four-byte time, the first six key
// bytes, and then the text without a terminator. The key pointer must have at least six readable
// bytes; the node finds the contact by that prefix.
Bytes dmSend(uint8_t txt_type, uint32_t timestamp, const uint8_t* key, const std::string& text,
             uint8_t attempt = 0) {
  Bytes f = bytesOf({CMD_DM_SEND, txt_type, attempt});
  appendLE32(f, timestamp);
  append(f, key, 6);
  append(f, text.data(), text.size());
  return f;
}

// Byte 1 is the text kind, here 0, and byte 2 the slot. The time follows at byte 3 and the text at
// byte 7.
Bytes channelSend(uint8_t slot, uint32_t timestamp, const std::string& text) {
  Bytes f = bytesOf({CMD_CHANNEL_TEXT_SEND, 0, slot});
  appendLE32(f, timestamp);
  append(f, text.data(), text.size());
  return f;
}

// The name fills a 32-byte field padded with zeros, and secret_byte is then repeated until the
// frame is len bytes long. A 16-byte secret therefore needs len 50, which is 2 + 32 + 16. The name
// is copied without a length check, so it must not exceed 32 characters.
Bytes channelPut(uint8_t slot, const char* name, uint8_t secret_byte, size_t len) {
  Bytes f = bytesOf({CMD_CHANNEL_PUT, slot});
  uint8_t field[32] = {};
  memcpy(field, name, strlen(name));
  append(f, field, 32);
  while (f.size() < len) f.push_back(secret_byte);
  return f;
}

// Takes everything from the given offset to the end, as these frames carry text without a
// terminator. The offset may not lie beyond the end of the frame.
std::string textOf(const Bytes& frame, size_t from) {
  return std::string(frame.begin() + long(from), frame.end());
}

/// A node that exposes the message hooks, to feed them packets of any shape.
class HookNode : public TestNode {
 public:
  using MyMesh::onChannelDataRecv;
  using MyMesh::onChannelMessageRecv;
  using MyMesh::onMessageRecv;
  using MyMesh::onSignedMessageRecv;
  using TestNode::TestNode;
};

}  // namespace

/// Two nodes that know each other through their exported adverts.
class Messaging : public ::testing::Test {
 protected:
  // The mesh must be declared before the two references, because members are initialised in order
  // and both nodes come from it. The reference a is used after b is added, so adding a node must
  // not move the earlier ones.
  CompanionMesh mesh;
  TestNode& a = mesh.add();
  TestNode& b = mesh.add();

  void SetUp() override {
    introduce(a, b);
    introduce(b, a);
    mesh.run(200);
    // A failed assertion inside introduce leaves that helper but not SetUp, so the result is
    // checked again here.
    ASSERT_NE(a.contactByKey(b.self_id.pub_key), nullptr);
    ASSERT_NE(b.contactByKey(a.self_id.pub_key), nullptr);
    // Frames left over from the introduction are removed, so withCode and runUntil see what the
    // test itself caused.
    a.application().from_node.clear();
    b.application().from_node.clear();
  }

  // Passes an advert through the two command interfaces instead of the air. The export reply
  // starts with its reply code, which is dropped, and the rest becomes the body of the import
  // command.
  static void introduce(TestNode& from, TestNode& to) {
    Bytes blob = from.command(bytesOf({CMD_CONTACT_EXPORT}));
    Bytes import{CMD_CONTACT_IMPORT};
    import.insert(import.end(), blob.begin() + 1, blob.end());
    ASSERT_EQ(to.command(import), OK);
  }

  // Sets the level without a hello command. Levels 0 and 2 get the older layout in these tests,
  // and level 3 gets V3.
  void setLevel(TestNode& n, uint8_t level) { n.app_target_ver = level; }

  /// Runs the air until `n` has written a frame with `code`, at most `ms` of scripted time.
  bool runUntil(TestNode& n, uint8_t code, uint64_t ms = 20000) {
    // Looks before each 50 ms step and once more after the last. A frame recorded earlier also
    // counts, so a second wait for the same code returns at once unless the record was cleared in
    // between.
    for (uint64_t t = 0; t < ms; t += 50) {
      if (!n.application().withCode(code).empty()) return true;
      mesh.run(50);
    }
    return !n.application().withCode(code).empty();
  }
};

TEST_F(Messaging, ADirectMessageIsQueuedDeliveredAndCollectedInTheOlderLayout) {
  Bytes queued = a.command(dmSend(TXT_TYPE_PLAIN, 1700000500, b.self_id.pub_key, "hello b"));
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued[0], RSP_QUEUED);
  EXPECT_EQ(queued[1], 1);  // no path known yet: flooded
  // The tag links this send to its later delivery event, which must repeat it.
  uint32_t tag = getLE32(&queued[2]);
  EXPECT_NE(tag, 0u);
  EXPECT_GT(getLE32(&queued[6]), 0u);

  ASSERT_TRUE(runUntil(b, EVT_INBOX_WAITING));
  EXPECT_EQ(b.application().withCode(EVT_INBOX_WAITING)[0], bytesOf({EVT_INBOX_WAITING}));
  Bytes msg = b.command(bytesOf({CMD_INBOX_NEXT}));
  // The older layout has 13 bytes before the text: code, six key bytes, path byte, text type and
  // four bytes of time. The other 7 are the text.
  ASSERT_EQ(msg.size(), 13u + 7u);
  EXPECT_EQ(msg[0], RSP_DM);
  EXPECT_EQ(Bytes(msg.begin() + 1, msg.begin() + 7), Bytes(a.self_id.pub_key, a.self_id.pub_key + 6));
  EXPECT_EQ(msg[7], 0);  // came by flood with no hops
  EXPECT_EQ(msg[8], TXT_TYPE_PLAIN);
  EXPECT_EQ(getLE32(&msg[9]), 1700000500u);
  EXPECT_EQ(textOf(msg, 13), "hello b");
  // Collecting a message removes it from the inbox.
  EXPECT_EQ(b.command(bytesOf({CMD_INBOX_NEXT})), bytesOf({RSP_INBOX_EMPTY}));

  ASSERT_TRUE(runUntil(a, EVT_DELIVERED));
  Bytes delivered = a.application().withCode(EVT_DELIVERED)[0];
  ASSERT_EQ(delivered.size(), 9u);
  EXPECT_EQ(getLE32(&delivered[1]), tag);
}

TEST_F(Messaging, ALevel3ApplicationGetsTheV3LayoutWithSignalAndDirectPathByte) {
  setLevel(b, 3);
  a.command(dmSend(TXT_TYPE_PLAIN, 1700000500, b.self_id.pub_key, "first"));
  ASSERT_TRUE(runUntil(a, EVT_DELIVERED));  // the flood taught a the direct path to b
  a.command(dmSend(TXT_TYPE_PLAIN, 1700000501, b.self_id.pub_key, "second"));
  // Both messages are left to arrive before either is collected, so the inbox must also hand them
  // out in order of arrival.
  mesh.run(3000);

  Bytes first = b.command(bytesOf({CMD_INBOX_NEXT}));
  Bytes second = b.command(bytesOf({CMD_INBOX_NEXT}));
  // V3 puts three bytes after the code, the signal and two zeros. The fixed part grows from 13 to
  // 16 bytes and the key prefix moves from byte 1 to byte 4.
  ASSERT_EQ(first.size(), 16u + 5u);
  EXPECT_EQ(first[0], RSP_DM_V3);
  EXPECT_EQ(first[2], 0);
  EXPECT_EQ(first[3], 0);
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 10), Bytes(a.self_id.pub_key, a.self_id.pub_key + 6));
  EXPECT_EQ(first[10], 0);  // flood, no hops
  EXPECT_EQ(first[11], TXT_TYPE_PLAIN);
  EXPECT_EQ(textOf(first, 16), "first");
  ASSERT_EQ(second.size(), 16u + 6u);
  EXPECT_EQ(second[10], 0xFF);  // came along a direct path
  EXPECT_EQ(textOf(second, 16), "second");
}

TEST_F(Messaging, TheLayoutIsChosenWhenTheMessageArrives) {
  setLevel(b, 2);
  a.command(dmSend(TXT_TYPE_PLAIN, 1700000500, b.self_id.pub_key, "early"));
  ASSERT_TRUE(runUntil(b, EVT_INBOX_WAITING));
  setLevel(b, 3);
  // The frame was built and stored while the level was 2. Raising the level afterwards does not
  // convert what is already queued.
  EXPECT_EQ(b.command(bytesOf({CMD_INBOX_NEXT})).at(0), RSP_DM);
}

TEST_F(Messaging, AMessageWhileNoApplicationIsConnectedIsQueuedWithoutTheNotice) {
  b.application().connected = false;
  a.command(dmSend(TXT_TYPE_PLAIN, 1700000500, b.self_id.pub_key, "later"));
  mesh.run(5000);
  EXPECT_TRUE(b.application().withCode(EVT_INBOX_WAITING).empty());
  // The message is kept although no notice was written, so an application that connects later has
  // to ask for the inbox itself.
  EXPECT_EQ(b.getOfflineQueueLen(), 1);
  b.application().connected = true;
  EXPECT_EQ(textOf(b.command(bytesOf({CMD_INBOX_NEXT})), 13), "later");
}

TEST_F(Messaging, CommandTextIsQueuedWithTagZeroAndNoAcknowledgementEntry) {
  // The time 5 is deliberately implausible, so the check on the received time below can tell it
  // from the node's own clock.
  Bytes queued = a.command(dmSend(TXT_TYPE_COMMAND, 5, b.self_id.pub_key, "status"));
  ASSERT_EQ(queued.size(), 10u);
  EXPECT_EQ(queued[0], RSP_QUEUED);
  EXPECT_EQ(getLE32(&queued[2]), 0u);
  EXPECT_EQ(a.next_ack_idx, 0);  // nothing recorded

  ASSERT_TRUE(runUntil(b, EVT_INBOX_WAITING));
  Bytes msg = b.command(bytesOf({CMD_INBOX_NEXT}));
  EXPECT_EQ(msg[0], RSP_DM);
  EXPECT_EQ(msg[8], TXT_TYPE_COMMAND);
  EXPECT_NE(getLE32(&msg[9]), 5u);  // stamped by the sending node's clock
  EXPECT_EQ(textOf(msg, 13), "status");
}

TEST_F(Messaging, DirectSendChecksTheRecipientBeforeTheTextKind) {
  uint8_t unknown[PUBLIC_KEY_BYTES] = {0x99, 0x98, 0x97, 0x96, 0x95, 0x94};
  // Both the recipient and text type 5 are wrong here, and the reply names the recipient. With a
  // known recipient on the next line, the same type is what gets refused.
  EXPECT_EQ(a.command(dmSend(5, 1, unknown, "x")), err(ERR_NOT_FOUND));
  EXPECT_EQ(a.command(dmSend(5, 1, b.self_id.pub_key, "x")), err(ERR_UNSUPPORTED));
  EXPECT_EQ(a.command(dmSend(TXT_TYPE_SIGNED, 1, b.self_id.pub_key, "x")), err(ERR_UNSUPPORTED));
  // A text the chat layer cannot carry is not sent.
  EXPECT_EQ(a.command(dmSend(TXT_TYPE_PLAIN, 1, b.self_id.pub_key, std::string(161, 't'))),
            err(ERR_NO_RESOURCE));
  // Refused sends must not use up an acknowledgement slot. The text of 160 characters, the longest
  // accepted, then takes the first one.
  EXPECT_EQ(a.next_ack_idx, 0);
  EXPECT_EQ(a.command(dmSend(TXT_TYPE_PLAIN, 1, b.self_id.pub_key, std::string(160, 't'))).at(0), RSP_QUEUED);
  EXPECT_EQ(a.next_ack_idx, 1);
}

TEST_F(Messaging, AChannelMessageOnPublicReachesTheOtherNodeInBothLayouts) {
  EXPECT_EQ(a.command(channelSend(0, 1700000600, "hi all")), OK);
  ASSERT_TRUE(runUntil(b, EVT_INBOX_WAITING));
  // The sending node puts its own name and a colon before the text, so the received line is longer
  // than what the application sent.
  std::string line = std::string(a.getPrefs().node_name) + ": hi all";
  Bytes old_layout = b.command(bytesOf({CMD_INBOX_NEXT}));
  // The eight bytes before the text are code, slot, path byte, text type and four bytes of time.
  ASSERT_EQ(old_layout.size(), 8u + line.size());
  EXPECT_EQ(old_layout[0], RSP_CHANNEL_TEXT);
  EXPECT_EQ(old_layout[1], 0);  // slot
  EXPECT_EQ(old_layout[2], 0);  // flood, no hops
  EXPECT_EQ(old_layout[3], 0);
  EXPECT_EQ(getLE32(&old_layout[4]), 1700000600u);
  EXPECT_EQ(textOf(old_layout, 8), line);

  setLevel(b, 3);
  EXPECT_EQ(a.command(channelSend(0, 1700000601, "")), OK);  // an empty text still goes out
  mesh.run(3000);
  Bytes v3 = b.command(bytesOf({CMD_INBOX_NEXT}));
  ASSERT_GE(v3.size(), 11u);
  EXPECT_EQ(v3[0], RSP_CHANNEL_TEXT_V3);
  // Slot, path byte and text type stand three places further on than in the older layout, which
  // puts the time at 7 and the text at 11.
  EXPECT_EQ(v3[4], 0);
  EXPECT_EQ(v3[5], 0);
  EXPECT_EQ(v3[6], 0);
  EXPECT_EQ(getLE32(&v3[7]), 1700000601u);
  EXPECT_EQ(textOf(v3, 11), std::string(a.getPrefs().node_name) + ": ");
}

TEST_F(Messaging, ChannelTextSendRefusesOtherKindsAndSlotsWithoutAChannel) {
  Bytes kind1 = channelSend(0, 1, "x");
  // The helper writes kind 0, so the byte is changed afterwards.
  kind1[1] = 1;
  EXPECT_EQ(a.command(kind1), err(ERR_UNSUPPORTED));
  EXPECT_EQ(a.command(channelSend(1, 1, "x")), err(ERR_NOT_FOUND));   // never set
  EXPECT_EQ(a.command(channelSend(40, 1, "x")), err(ERR_NOT_FOUND));  // beyond the table
}

TEST_F(Messaging, ChannelDataTravelsAndItsFrameIsChecked) {
  // The path byte 0xFF asks for a flood and is followed by no path. The data type comes next, low
  // byte first, so 0x34 0x12 is 0x1234.
  Bytes send = bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xFF, 0x34, 0x12, 'd', 'a', 't', 'a'});
  EXPECT_EQ(a.command(send), OK);
  ASSERT_TRUE(runUntil(b, EVT_INBOX_WAITING));
  Bytes got = b.command(bytesOf({CMD_INBOX_NEXT}));
  // The nine bytes before the data end with the data type at 6 and 7 and the data length at 8.
  ASSERT_EQ(got.size(), 9u + 4u);
  EXPECT_EQ(got[0], RSP_CHANNEL_DATA);
  EXPECT_EQ(got[4], 0);
  EXPECT_EQ(got[5], 0);
  EXPECT_EQ(getLE16(&got[6]), 0x1234);
  EXPECT_EQ(got[8], 4);
  EXPECT_EQ(textOf(got, 9), "data");

  // The path byte decides where the data type starts. 0xC1 means one hash of four bytes, a size
  // that is refused even though the frame is long enough. 0x02 claims two one-byte hashes, which
  // take 0xAA and 0x34 and leave one byte where the two-byte type is due. In the last row 0x01
  // takes just 0xAA, so the type and one data byte still fit.
  struct Case {
    Bytes frame;
    Bytes reply;
  } cases[] = {
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xFF, 0x34}), err(ERR_BAD_ARGUMENT)},  // half a type
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xC1, 1, 2, 3, 4, 0x34, 0x12}),
       err(ERR_BAD_ARGUMENT)},                                                               // hash size 4
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0x02, 0xAA, 0x34, 0x12}), err(ERR_BAD_ARGUMENT)},  // path runs past
      {bytesOf({CMD_CHANNEL_DATA_SEND, 7, 0xFF, 0x34, 0x12}), err(ERR_NOT_FOUND)},
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xFF, 0, 0, 1}), err(ERR_BAD_ARGUMENT)},  // type 0
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xFF, 0x34, 0x12}), OK},                  // empty data
      {bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0x01, 0xAA, 0x34, 0x12, 9}), OK},         // along a path
  };
  // The path byte and frame size are printed because they identify the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(a.command(c.frame), c.reply) << int(c.frame[2]) << " " << c.frame.size();

  // The chat layer carries 165 data bytes; 168 or more could not even be delivered in one frame.
  Bytes longest = bytesOf({CMD_CHANNEL_DATA_SEND, 0, 0xFF, 1, 0});
  // Five bytes come before the data: code, slot, path byte and the two type bytes.
  longest.resize(5 + 165, 'x');
  EXPECT_EQ(a.command(longest), OK);
  longest.resize(5 + 167, 'x');
  // At 167 bytes the frame passes the command's own length check and the chat layer refuses it.
  // One byte more fails that check first, hence the different error.
  EXPECT_EQ(a.command(longest), err(ERR_NO_RESOURCE));
  longest.push_back('x');
  EXPECT_EQ(a.command(longest), err(ERR_BAD_ARGUMENT));
}

TEST(MessagingHooks, ReceivedFramesAreCutToOneFrameAndLongChannelDataIsDropped) {
  // HookNode is built by hand on its own air and directory. Both are declared before the node, so
  // they outlive it when the test ends.
  Air air;
  testsupport::TempDir dir;
  HookNode node(air, 1, dir.path());
  node.start();
  mesh::GroupChannel public_channel;
  ChannelDetails slot0;
  ASSERT_TRUE(node.getChannel(0, slot0));
  // The hooks are given the channel exactly as slot 0 stores it, so that the node can find its
  // slot number again.
  public_channel = slot0.channel;
  mesh::Packet pkt;
  pkt.header = ROUTE_FLOOD | (PAYLOAD_GROUP_TEXT << PH_TYPE_SHIFT);
  pkt.path_len = 3;
  // A negative signal value has to survive being stored in an unsigned byte; it is read back below
  // through a cast to int8_t.
  pkt._snr = -37;

  node.app_target_ver = 3;
  std::string long_text(200, 'z');
  node.onChannelMessageRecv(public_channel, &pkt, 77, long_text.c_str());
  // A character is never split: the cut lands before the two bytes of a trailing "é".
  std::string accented = std::string(164, 'a') + "\xC3\xA9";
  // This text is 166 bytes long and 165 fit. A plain cut would keep the first half of the two-byte
  // character, so one byte of room is given up and 164 remain.
  node.onChannelMessageRecv(public_channel, &pkt, 78, accented.c_str());

  uint8_t data[168];
  memset(data, 0xD5, sizeof(data));
  // With nine bytes before the data, 167 bytes fill the frame exactly. Text is shortened to fit,
  // but data that is one byte too long is dropped whole.
  node.onChannelDataRecv(public_channel, &pkt, 9, data, 167);
  node.onChannelDataRecv(public_channel, &pkt, 9, data, 168);

  uint8_t buf[COMPANION_FRAME_MAX];
  int n = node.getFromOfflineQueue(buf);
  ASSERT_EQ(n, int(COMPANION_FRAME_MAX));
  EXPECT_EQ(buf[0], RSP_CHANNEL_TEXT_V3);
  EXPECT_EQ(int8_t(buf[1]), -37);
  EXPECT_EQ(buf[5], 3);
  // The V3 text header takes 11 bytes of the 176-byte frame, which leaves 165 for the text.
  EXPECT_EQ(std::string(buf + 11, buf + n), std::string(165, 'z'));
  n = node.getFromOfflineQueue(buf);
  EXPECT_EQ(std::string(buf + 11, buf + n), std::string(164, 'a'));
  n = node.getFromOfflineQueue(buf);
  ASSERT_EQ(n, int(COMPANION_FRAME_MAX));
  EXPECT_EQ(buf[0], RSP_CHANNEL_DATA);
  EXPECT_EQ(buf[8], 167);
  EXPECT_EQ(node.getFromOfflineQueue(buf), 0);  // 168 bytes: no frame
  // Four hook calls were made and three frames stored, so the dropped one gave no notice.
  EXPECT_EQ(node.application().withCode(EVT_INBOX_WAITING).size(), 3u);
}

TEST(MessagingHooks, ASignedMessageCarriesItsAuthorAndSchedulesAContactWrite) {
  Air air;
  testsupport::TempDir dir;
  HookNode node(air, 1, dir.path());
  node.start();
  // The contact is handed straight to the hook and is never added to the node's table.
  ContactInfo room;
  for (int i = 0; i < PUBLIC_KEY_BYTES; i++) room.id.pub_key[i] = uint8_t(0x60 + i);
  room.type = ADV_TYPE_CHAT;
  mesh::Packet pkt;
  // The direct route is what puts 0xFF in the path byte of both expected frames.
  pkt.header = ROUTE_DIRECT | (PAYLOAD_TEXT << PH_TYPE_SHIFT);
  pkt._snr = 12;
  const uint8_t author[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  // Confirms that no write is pending yet, so the nonzero value after the loop comes from the hook
  // calls.
  ASSERT_EQ(node.dirty_contacts_expiry, 0u);

  for (uint8_t level : {uint8_t(0), uint8_t(3)}) {
    node.app_target_ver = level;
    node.onSignedMessageRecv(room, &pkt, 900, author, "post");
  }
  EXPECT_NE(node.dirty_contacts_expiry, 0u);
  uint8_t buf[COMPANION_FRAME_MAX];
  int n = node.getFromOfflineQueue(buf);
  // The time 900 is 0x0384, stored as 0x84, 3, 0, 0. The four author bytes stand between the time
  // and the text, so a reader of signed messages has to skip them to reach the text.
  Bytes expect_old =
      bytesOf({RSP_DM, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0xFF, TXT_TYPE_SIGNED, 0x84, 3, 0, 0,
               0xA1,   0xA2, 0xA3, 0xA4, 'p',  'o',  's',  't'});
  EXPECT_EQ(Bytes(buf, buf + n), expect_old);
  n = node.getFromOfflineQueue(buf);
  Bytes expect_v3 = bytesOf({RSP_DM_V3, 12, 0, 0, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0xFF, TXT_TYPE_SIGNED,
                             0x84,      3,  0, 0, 0xA1, 0xA2, 0xA3, 0xA4, 'p',  'o',  's',  't'});
  EXPECT_EQ(Bytes(buf, buf + n), expect_v3);
}

// ---- application start, clock and channel slots ----

TEST(MessagingCommands, HelloAnswersTheNodeInfo) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  node.prefs().multi_acks = 1;
  node.prefs().telemetry_mode_env = 2;
  node.prefs().telemetry_mode_loc = 1;
  node.prefs().telemetry_mode_base = 2;
  StrHelper::strncpy(node.prefs().node_name, "Base Camp", sizeof(node.prefs().node_name));
  Bytes info = node.command(bytesOf({CMD_HELLO, 1, 2, 3, 4, 5, 6, 7}));
  // The fixed part is 58 bytes long, and the nine characters of the name follow without a
  // terminator.
  ASSERT_EQ(info.size(), 58u + 9u);
  EXPECT_EQ(info[0], RSP_NODE_INFO);
  EXPECT_EQ(info[1], ADV_TYPE_CHAT);
  EXPECT_EQ(info[2], 22);
  EXPECT_EQ(info[3], 22);
  EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 36),
            Bytes(node.self_id.pub_key, node.self_id.pub_key + 32));
  EXPECT_EQ(info[44], 1);
  // Three telemetry modes share one byte, two bits each: env at the top, then loc, then base. Here
  // that is 32 + 4 + 2 = 38.
  EXPECT_EQ(info[46], 2 * 16 + 1 * 4 + 2);
  // The frequency is sent in kHz and the bandwidth in Hz, so 869.618 becomes 869618 and 62.5
  // becomes 62500.
  EXPECT_EQ(getLE32(&info[48]), 869618u);
  EXPECT_EQ(getLE32(&info[52]), 62500u);
  EXPECT_EQ(info[56], 8);
  EXPECT_EQ(info[57], 5);
  EXPECT_EQ(textOf(info, 58), "Base Camp");
}

TEST(MessagingCommands, TheClockOnlyMovesForward) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  node.clock().time = 1700000000;
  // 1700000000 is 0x6553F100, and the lowest byte goes first.
  EXPECT_EQ(node.command(bytesOf({CMD_CLOCK_GET})), bytesOf({RSP_CLOCK, 0x00, 0xF1, 0x53, 0x65}));
  Bytes set = bytesOf({CMD_CLOCK_SET});
  appendLE32(set, 1700000000 - 1);
  EXPECT_EQ(node.command(set), err(ERR_BAD_ARGUMENT));
  EXPECT_EQ(node.clock().time, 1700000000u);
  set = bytesOf({CMD_CLOCK_SET});
  // A time equal to the present one is accepted; one second less was refused above and left the
  // clock alone.
  appendLE32(set, 1700000000);
  EXPECT_EQ(node.command(set), OK);
  set = bytesOf({CMD_CLOCK_SET});
  appendLE32(set, 1800000000);
  EXPECT_EQ(node.command(set), OK);
  EXPECT_EQ(node.clock().time, 1800000000u);
}

TEST(MessagingCommands, ChannelPutTakesOnlySixteenByteSecretsAndIsWrittenAtOnce) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  // A frame of 49 bytes is one short of a whole 16-byte secret, and 66 bytes would hold a 32-byte
  // one. Both are refused, while the lengths 50 and 65 further down are accepted.
  EXPECT_EQ(node.command(channelPut(2, "club", 0x5A, 49)), err(ERR_UNSUPPORTED));
  EXPECT_EQ(node.command(channelPut(2, "club", 0x5A, 66)), err(ERR_UNSUPPORTED));
  EXPECT_EQ(node.command(channelPut(40, "club", 0x5A, 50)), err(ERR_NOT_FOUND));
  ChannelDetails untouched;
  ASSERT_TRUE(node.getChannel(2, untouched));
  // The refused frames named slot 2, so its empty name shows that they stored nothing.
  EXPECT_STREQ(untouched.name, "");

  EXPECT_EQ(node.command(channelPut(2, "club", 0x5A, 50)), OK);
  EXPECT_EQ(node.command(channelPut(3, "longer", 0x6B, 65)), OK);  // bytes past the secret are ignored
  Bytes got = node.command(bytesOf({CMD_CHANNEL_GET, 2}));
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got[0], RSP_CHANNEL);
  EXPECT_EQ(got[1], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(&got[2]), "club");
  EXPECT_EQ(Bytes(got.begin() + 34, got.end()), Bytes(16, 0x5A));
  ChannelDetails stored;
  ASSERT_TRUE(node.getChannel(3, stored));
  // The 65-byte frame carried 15 more bytes of 0x6B after the secret. None may reach the stored
  // key, whose second half must stay zero.
  EXPECT_EQ(Bytes(stored.channel.secret + 16, stored.channel.secret + 32), Bytes(16, 0));

  // The channel file was written: a restarted node has the slots.
  TestNode& again = mesh.restart(0);
  // The whole reply is compared, so slot number, name and secret must all come back unchanged.
  EXPECT_EQ(again.command(bytesOf({CMD_CHANNEL_GET, 2})), got);
  EXPECT_EQ(again.command(bytesOf({CMD_CHANNEL_GET, 40})), err(ERR_NOT_FOUND));
  // Slot 39 is the last one. Reading a slot that was never set gives a zeroed entry, whereas
  // sending text to such a slot is answered with ERR_NOT_FOUND.
  Bytes never_set = again.command(bytesOf({CMD_CHANNEL_GET, 39}));
  ASSERT_EQ(never_set.size(), 50u);
  EXPECT_EQ(Bytes(never_set.begin() + 2, never_set.end()), Bytes(48, 0));
}

TEST(MessagingCommands, ChannelPutKeepsThirtyOneCharactersOfALongName) {
  CompanionMesh mesh;
  TestNode& node = mesh.add();
  Bytes f = channelPut(1, "", 0x11, 50);
  // Overwrites the whole name field, bytes 2 to 33, so that it has no terminator. The node has to
  // give up the last character to end the string, and the secret from byte 34 on is untouched.
  memset(&f[2], 'n', 32);
  EXPECT_EQ(node.command(f), OK);
  ChannelDetails ch;
  ASSERT_TRUE(node.getChannel(1, ch));
  EXPECT_EQ(std::string(ch.name), std::string(31, 'n'));
}

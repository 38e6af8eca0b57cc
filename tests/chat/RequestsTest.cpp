/*
 * Checks requests, logins and the table of kept connections between two nodes in one process.
 * Alice sends, the network runs, and the test reads what Bob's hooks recorded and which responses
 * came back to her. A request's tag is known only after sendRequest returns, so a reply that
 * echoes it has to be prepared between that call and running the network. The two connection tests
 * work on Alice's table alone and never run the network.
 */
#include <gtest/gtest.h>

#include "ChatHarness.h"

using namespace chat_test;

namespace {

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    introduce(a, "Alice", b, "Bob");
    // Pins Alice's clock, from which the request tags are taken, so that tests can expect exact
    // values.
    a.rtc().time = 5000;
  }
  ContactInfo& bobAtA() { return *a.contactNamed("Bob"); }

  Network net;
  TestChatNode& a = net.add();
  TestChatNode& b = net.add();
};

}  // namespace

// A tag is the clock value unless that is not newer than the last tag, in which case it is the
// last tag plus one. At 5000 the tags are 5000 and 5001; at 5001 the clock value is already used,
// so the third is 5002.
TEST_F(Requests, TagsAreUniqueWithinASecond) {
  uint32_t t1, t2, t3, timeout;
  ASSERT_EQ(a.sendRequest(bobAtA(), REQ_TYPE_STATUS, t1, timeout), 1);
  ASSERT_EQ(a.sendRequest(bobAtA(), REQ_TYPE_TELEMETRY, t2, timeout), 1);
  a.rtc().time++;
  ASSERT_EQ(a.sendRequest(bobAtA(), REQ_TYPE_STATUS, t3, timeout), 1);
  EXPECT_EQ(t1, 5000u);
  EXPECT_EQ(t2, 5001u);
  EXPECT_EQ(t3, 5002u);
  EXPECT_EQ(a.sendTimeout(), 0u) << "requests do not arm the text time-out";

  net.run(2000);
  ASSERT_EQ(b.requests.size(), 3u);
  // Typed requests: type, four zeros, four random bytes (the tag was taken off by the chat layer).
  ASSERT_GE(b.requests[1].size(), 9u);
  EXPECT_EQ(b.requests[1][0], REQ_TYPE_TELEMETRY);
  EXPECT_EQ(getLE32(&b.requests[1][1]), 0u);
}

TEST_F(Requests, RequestWithTagGetsResponseAndHookWithoutReplySendsNothing) {
  uint32_t tag, timeout;
  const uint8_t data[] = {0x10, 0x20, 0x30};
  ASSERT_EQ(a.sendRequest(bobAtA(), data, sizeof(data), tag, timeout), 1);
  // The reply begins with the tag in little-endian order, as the response is expected to carry it,
  // followed by one byte of content.
  b.request_reply = {uint8_t(tag), uint8_t(tag >> 8), uint8_t(tag >> 16), uint8_t(tag >> 24), 0xAB};
  ASSERT_TRUE(net.runUntil([&] { return !a.responses.empty(); }));
  EXPECT_EQ(a.responses[0].first, "Bob");
  ASSERT_GE(a.responses[0].second.size(), 5u);
  EXPECT_EQ(getLE32(a.responses[0].second.data()), tag);
  EXPECT_EQ(a.responses[0].second[4], 0xAB);
  // Just the first three bytes are compared, because the received data may be longer through the
  // cipher's padding.
  ASSERT_GE(b.requests[0].size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(b.requests[0].begin(), b.requests[0].begin() + 3),
            std::vector<uint8_t>(data, data + 3));
  // The flooded request was answered by a returned path: Alice now has the route.
  EXPECT_EQ(bobAtA().out_path_len, 0);

  // A hook that returns 0 produces no packet.
  net.run(2000);
  b.request_reply.clear();
  // Taken after the run above, so that late frames of the first exchange are not counted against
  // the second.
  size_t frames = net.air.log.size();
  ASSERT_EQ(a.sendRequest(bobAtA(), data, sizeof(data), tag, timeout), 2);
  net.run(2000);
  EXPECT_EQ(b.requests.size(), 2u);
  EXPECT_EQ(net.air.log.size(), frames + 1) << "only the request itself";
}

TEST_F(Requests, LengthLimitsAreCheckedBeforeBuilding) {
  uint8_t data[200] = {0};
  uint32_t tag = 0, timeout = 0;
  // The network never runs in this test, so the two accepted packets stay out of the pool while
  // the four refused ones must cost nothing.
  int free_before = a.pool().getFreeCount();
  struct Case {
    uint8_t len;
    // The last two lengths of each table lie on either side of the limit: 163 bytes pass and 164
    // do not, and for anonymous requests 132 pass and 133 do not.
    int expected;
  } request_cases[] = {{169, 0}, {164, 0}, {163, 1}};
  for (const auto& c : request_cases) {
    EXPECT_EQ(a.sendRequest(bobAtA(), data, c.len, tag, timeout), c.expected) << int(c.len);
  }
  Case anon_cases[] = {{143, 0}, {133, 0}, {132, 1}};
  for (const auto& c : anon_cases) {
    EXPECT_EQ(a.sendAnonReq(bobAtA(), data, c.len, tag, timeout), c.expected) << int(c.len);
  }
  EXPECT_EQ(a.pool().getFreeCount(), free_before - 2) << "refusals keep no packet";
}

// A room server gets sync_since between the timestamp and the password, low byte first: 0x01020304
// becomes 04 03 02 01. Other contacts get the password directly. The third case has 20 characters,
// of which 15 and a terminating zero are sent.
TEST_F(Requests, LoginCarriesSyncSinceOnlyToRoomServers) {
  ContactInfo& bob = bobAtA();
  bob.sync_since = 0x01020304;
  uint32_t timeout;
  struct Case {
    uint8_t type;
    const char* password;
    std::vector<uint8_t> expected_after_timestamp;
  } cases[] = {
      {ADV_TYPE_ROOM, "abcde", {0x04, 0x03, 0x02, 0x01, 'a', 'b', 'c', 'd', 'e', 0}},
      {ADV_TYPE_CHAT, "abcde", {'a', 'b', 'c', 'd', 'e', 0}},
      {ADV_TYPE_CHAT,
       "0123456789ABCDEFGHIJ",
       {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 0}},
  };
  for (const auto& c : cases) {
    bob.type = c.type;
    // Each case reads entry 0, so the login of the case before has to go.
    b.anon_requests.clear();
    ASSERT_EQ(a.sendLogin(bob, c.password, timeout), 1);
    net.run(1000);
    ASSERT_EQ(b.anon_requests.size(), 1u);
    const auto& p = b.anon_requests[0];
    ASSERT_GE(p.size(), 4 + c.expected_after_timestamp.size());
    // Skips the four timestamp bytes, which depend on the clock.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 4 + c.expected_after_timestamp.size()),
              c.expected_after_timestamp);
    // Everything after the plaintext is the cipher's zero padding.
    for (size_t i = 4 + c.expected_after_timestamp.size(); i < p.size(); i++) EXPECT_EQ(p[i], 0);
  }
}

TEST_F(Requests, ConnectionsReuseTheirEntryOrTakeTheHighestFree) {
  ContactInfo& bob = bobAtA();
  ContactInfo others[16];
  for (int i = 0; i < 16; i++) {
    others[i] = bob;
    // Changes one key byte to get 16 distinct servers that otherwise equal Bob's record.
    others[i].id.pub_key[5] = uint8_t(0xC0 + i);
    ASSERT_TRUE(a.startConnection(others[i], 10));
  }
  ContactInfo extra = bob;
  extra.id.pub_key[5] = 0xEE;
  EXPECT_FALSE(a.startConnection(extra, 10)) << "table full";

  // Free entries 5 and 9 (filled highest first, so others[0] sits in entry 15).
  a.stopConnection(others[15 - 5].id.pub_key);
  a.stopConnection(others[15 - 9].id.pub_key);
  EXPECT_FALSE(a.hasConnectionTo(others[15 - 5].id.pub_key));
  // others[12] sits in entry 3 and is still live, so it must not move into entry 5 or 9. The next
  // call shows that both are still usable: extra takes one of them.
  EXPECT_TRUE(a.startConnection(others[15 - 3], 4080)) << "restarts its own entry";
  EXPECT_TRUE(a.hasConnectionTo(others[15 - 3].id.pub_key));
  EXPECT_TRUE(a.startConnection(extra, 10));
  EXPECT_TRUE(a.hasConnectionTo(extra.id.pub_key));
  // One entry left free (5): a period of 0 records nothing visible.
  ContactInfo idle = bob;
  idle.id.pub_key[5] = 0xEF;
  a.startConnection(idle, 0);
  EXPECT_FALSE(a.hasConnectionTo(idle.id.pub_key));

  uint8_t unknown[PUBLIC_KEY_BYTES] = {9};
  a.stopConnection(unknown);
  EXPECT_TRUE(a.hasConnectionTo(extra.id.pub_key));
}

TEST_F(Requests, StopEndsTheLiveEntryEvenWhenAFreedOneKeepsTheSameKey) {
  // A freed entry keeps its key bytes. Restarting that server may land in another entry, which a
  // later stop must still find.
  ContactInfo& bob = bobAtA();
  ContactInfo other = bob;
  other.id.pub_key[5] ^= 0x5A;
  ASSERT_TRUE(a.startConnection(other, 60));  // entry 15
  ASSERT_TRUE(a.startConnection(bob, 60));    // entry 14
  a.stopConnection(bob.id.pub_key);           // entry 14 free, still holding Bob's key
  a.stopConnection(other.id.pub_key);         // entry 15 free
  ASSERT_TRUE(a.startConnection(bob, 60));    // the highest free entry: 15
  ASSERT_TRUE(a.hasConnectionTo(bob.id.pub_key));
  // Entry 14 still holds the same key but is free. A stop that settled for the first key match
  // could end there and leave entry 15 running.
  a.stopConnection(bob.id.pub_key);
  EXPECT_FALSE(a.hasConnectionTo(bob.id.pub_key));
}

// Forged and replayed packets through the whole receive path: an advert re-encoded with one field
// changed, a contact whose key is all zero or of small order, a replayed advert with an older
// timestamp, a message MAC'd with the wrong secret. All are refused and leave nothing stored; the
// untouched originals are taken, so the checks tell the two apart.
#include <gtest/gtest.h>

#include "ChatHarness.h"
#include "Utils.h"

using namespace chat_test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t PAYLOAD_AT = 2;  // header and path length byte, no path, no transport codes
constexpr size_t ADVERT_TIMESTAMP = 32, ADVERT_SIGNATURE = 36, ADVERT_APP_DATA = 100;

class Forgery : public ::testing::Test {
 protected:
  Network net;
  TestChatNode& a = net.add();
  TestChatNode& b = net.add();
  /// A transmitter that sends whatever frame a test gives it.
  FakeRadio forger{net.air, 99};

  /// Puts a frame on the air and lets every node handle it.
  void inject(const Bytes& frame) {
    ASSERT_TRUE(forger.startSendRaw(frame.data(), int(frame.size())));
    net.air.clock.now += FakeRadio::airtimeFor(int(frame.size()));
    ASSERT_TRUE(forger.isSendComplete());
    net.run(3000);
  }

  static Bytes flooded(TestChatNode& owner, mesh::Packet* pkt) {
    pkt->header = uint8_t((pkt->header & ~PH_ROUTE_MASK) | ROUTE_FLOOD);
    uint8_t buf[mesh::Dispatcher::MAX_FRAME_BYTES];
    int len = pkt->writeTo(buf);
    owner.releasePacket(pkt);
    return Bytes(buf, buf + len);
  }

  Bytes advert(TestChatNode& from, const char* name, uint32_t timestamp) {
    from.rtc().time = timestamp;
    return flooded(from, from.createSelfAdvert(name));
  }

  /// A text datagram to a, encrypted and MAC'd with `secret`, claiming the sender hash `src_hash`.
  Bytes textTo(TestChatNode& node, const uint8_t* secret, uint8_t src_hash, const char* text) {
    Bytes plain = {0xD2, 0x04, 0, 0, uint8_t(TXT_TYPE_PLAIN << 2)};
    plain.insert(plain.end(), text, text + strlen(text));
    mesh::Packet* pkt = b.createDatagram(PAYLOAD_TEXT, node.self_id, secret, plain.data(), plain.size());
    pkt->payload[1] = src_hash;
    return flooded(b, pkt);
  }

  /// How many frames a node has sent so far.
  int sentBy(TestChatNode& node) const {
    int n = 0;
    for (const auto& tx : net.air.log) n += tx.from == node.radio().id();
    return n;
  }

  void expectNothingStoredAt(TestChatNode& node) {
    EXPECT_EQ(node.getNumContacts(), 0);
    EXPECT_TRUE(node.blobs.empty());
    EXPECT_TRUE(node.discovered.empty());
  }
};

}  // namespace

TEST_F(Forgery, AnAdvertWithAnyFieldChangedAfterSigningIsRefused) {
  const Bytes original = advert(b, "Bob", 1000);
  ASSERT_EQ(original[PAYLOAD_AT + ADVERT_APP_DATA + 1], 'B');
  struct Case {
    const char* name;
    Bytes frame;
  };
  auto with = [&](size_t offset, uint8_t value) {
    Bytes f = original;
    f[PAYLOAD_AT + offset] = value;
    return f;
  };
  Bytes longer = original;
  longer.push_back('!');
  Bytes shorter(original.begin(), original.end() - 1);
  const Case cases[] = {
      {"key", with(5, uint8_t(original[PAYLOAD_AT + 5] ^ 0x20))},
      {"timestamp, moved forward", with(ADVERT_TIMESTAMP + 1, uint8_t(original[PAYLOAD_AT + ADVERT_TIMESTAMP + 1] + 1))},
      {"signature", with(ADVERT_SIGNATURE + 40, uint8_t(original[PAYLOAD_AT + ADVERT_SIGNATURE + 40] ^ 0x01))},
      {"node type", with(ADVERT_APP_DATA, uint8_t(original[PAYLOAD_AT + ADVERT_APP_DATA] ^ 0x02))},
      {"name", with(ADVERT_APP_DATA + 1, 'R')},
      {"a byte added", longer},
      {"the last byte cut", shorter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inject(c.frame);
    expectNothingStoredAt(a);
  }
  inject(original);
  ASSERT_EQ(a.getNumContacts(), 1);
  EXPECT_NE(a.contactNamed("Bob"), nullptr);
}

TEST_F(Forgery, AContactWithAnAllZeroOrSmallOrderKeyTakesNoMessage) {
  // Every one of these keys gives an all-zero shared secret, which anyone can encrypt with.
  Bytes identity_point(32, 0), order_two(32, 0xFF), all_zero(32, 0);
  identity_point[0] = 0x01;
  order_two[0] = 0xEC;
  order_two[31] = 0x7F;
  const uint8_t zero_secret[SHARED_SECRET_BYTES] = {};
  const Bytes* keys[] = {&all_zero, &identity_point, &order_two};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const Bytes* key = keys[k];
    ContactInfo ghost;
    ghost.id = mesh::Identity(key->data());
    strcpy(ghost.name, "ghost");
    ghost.type = ADV_TYPE_CHAT;
    ghost.out_path_len = OUT_PATH_UNKNOWN;

    ASSERT_TRUE(a.addContact(ghost));
    const int sent_before = sentBy(a);
    inject(textTo(a, zero_secret, (*key)[0], "forged"));
    EXPECT_TRUE(a.messages.empty());
    EXPECT_EQ(sentBy(a), sent_before) << "no acknowledgement for a forged message";

    // An advert in that key's name, "signed" with R the neutral point and S zero, which such a key
    // would accept for many messages, is not taken either.
    Bytes claim = advert(b, "ghost", 5000);
    std::copy(key->begin(), key->end(), claim.begin() + PAYLOAD_AT);
    std::fill(claim.begin() + PAYLOAD_AT + ADVERT_SIGNATURE, claim.begin() + PAYLOAD_AT + ADVERT_APP_DATA, 0);
    claim[PAYLOAD_AT + ADVERT_SIGNATURE] = 0x01;
    const size_t blobs_before = a.blobs.size();
    inject(claim);
    EXPECT_EQ(a.blobs.size(), blobs_before);
    EXPECT_EQ(a.contactNamed("ghost")->last_advert_timestamp, 0u);

    // Nor does the node encrypt anything for such a contact.
    uint32_t ack = 0, timeout = 0;
    EXPECT_EQ(a.sendMessage(*a.contactNamed("ghost"), 1234, 0, "to nobody", ack, timeout), 0);
    a.removeContact(*a.contactNamed("ghost"));
  }
}

TEST_F(Forgery, AReplayedAdvertWithAnOlderTimestampChangesNothing) {
  inject(advert(b, "Bob", 1000));
  ASSERT_EQ(a.getNumContacts(), 1);
  ContactInfo& bob = *a.contactNamed("Bob");
  a.blobs.clear();
  a.discovered.clear();

  for (uint32_t ts : {1000u, 999u, 1u}) {
    SCOPED_TRACE(ts);
    inject(advert(b, "Mallory", ts));
    EXPECT_STREQ(bob.name, "Bob");
    EXPECT_EQ(bob.last_advert_timestamp, 1000u);
    EXPECT_TRUE(a.blobs.empty());
    EXPECT_TRUE(a.discovered.empty());
  }
  inject(advert(b, "Bobby", 1001));
  EXPECT_STREQ(bob.name, "Bobby");
}

TEST_F(Forgery, AMessageMacdWithTheWrongSecretIsRefused) {
  introduce(a, "Alice", b, "Bob");
  TestChatNode& c = net.add();
  uint8_t right[SHARED_SECRET_BYTES], wrong[SHARED_SECRET_BYTES];
  ASSERT_TRUE(b.self_id.calcSharedSecret(right, a.self_id));
  ASSERT_TRUE(b.self_id.calcSharedSecret(wrong, c.self_id));
  const uint8_t bob = b.self_id.pub_key[0];

  inject(textTo(a, wrong, bob, "forged"));
  Bytes bad_mac = textTo(a, right, bob, "tampered");
  bad_mac[PAYLOAD_AT + 2] ^= 0x01;  // the first MAC byte
  inject(bad_mac);
  EXPECT_TRUE(a.messages.empty());
  EXPECT_EQ(sentBy(a), 0) << "no acknowledgement for a refused message";

  inject(textTo(a, right, bob, "genuine"));
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0].text, "genuine");
}

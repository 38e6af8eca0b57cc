/*
 * Checks how a node's contact table adds, refuses, updates, overwrites, removes, exports and
 * shares contacts. Adverts are built by one node through AdvertFrom and handed straight to
 * another's onAdvertRecv, while tables that only need filling go through addContact with made-up
 * keys. The results are read from table slots, recorded events and the blob store. The table
 * begins with TRANSIENT_CONTACT_SLOTS transient slots, which getNumContacts leaves out, and
 * regular contacts follow, so slot(TRANSIENT_CONTACT_SLOTS) is the first regular one. Only the
 * import and share tests run the nodes.
 */
#include <gtest/gtest.h>

#include "ChatHarness.h"

using namespace chat_test;

namespace {

// Peers are searched by the first byte of the key, so first chooses the hash and tag tells apart
// keys that share it: (0x42, 3) gives 42 03 03 and so on. These are not real key pairs and serve
// only as table entries.
mesh::Identity keyWithFirstByte(uint8_t first, uint8_t tag) {
  uint8_t key[PUBLIC_KEY_BYTES];
  memset(key, tag, sizeof(key));
  key[0] = first;
  key[1] = tag;
  return mesh::Identity(key);
}

// The tests that want a transient entry leave the type of ContactInfo at its default, so
// ADV_TYPE_CHAT here is what selects a regular slot.
ContactInfo regular(const mesh::Identity& id, const char* name, uint32_t lastmod = 0, uint8_t flags = 0) {
  ContactInfo c;
  c.id = id;
  StrHelper::strncpy(c.name, name, sizeof(c.name));
  c.type = ADV_TYPE_CHAT;
  c.out_path_len = OUT_PATH_UNKNOWN;
  c.lastmod = lastmod;
  c.flags = flags;
  return c;
}

/// An advert packet as another node would send it, with a chosen path and timestamp.
struct AdvertFrom {
  TestChatNode& sender;
  mesh::Packet* pkt;
  uint32_t timestamp;

  // The sender's clock is set to ts because createSelfAdvert stamps the advert from it, and it
  // stays there afterwards. A null name builds app data that holds the type byte alone, without a
  // name.
  AdvertFrom(TestChatNode& s, const char* name, uint32_t ts, uint8_t hops = 0) : sender(s), timestamp(ts) {
    s.rtc().time = ts;
    pkt = name ? s.createSelfAdvert(name) : nullptr;
    if (!name) {
      uint8_t app_data[1] = {ADV_TYPE_CHAT};
      pkt = s.createAdvert(s.self_id, app_data, 1);
    }
    pkt->header = uint8_t((pkt->header & ~3) | ROUTE_FLOOD);
    pkt->setPathHashSizeAndCount(1, hops);
    for (int i = 0; i < hops; i++) pkt->path[i] = uint8_t(0x40 + i);
  }
  // The packet belongs to the sender's pool and goes back there at the end of the scope. A copy of
  // this object would return it twice, and the sender must outlive it.
  ~AdvertFrom() { sender.releasePacket(pkt); }

  // Calls the handler directly, without radio or loop(). The app data begins after 100 bytes of
  // payload: 32 of key, 4 of timestamp and 64 of signature.
  void deliverTo(TestChatNode& rx) {
    rx.onAdvertRecv(pkt, sender.self_id, timestamp, &pkt->payload[100], pkt->payload_len - 100);
  }
};

class ContactsTest : public ::testing::Test {
 protected:
  Network net;
  TestChatNode& a = net.add();
  TestChatNode& b = net.add();
};

}  // namespace

TEST_F(ContactsTest, FreshTableHasOnlyTransientSlots) {
  EXPECT_EQ(a.getNumContacts(), 0);
  EXPECT_EQ(a.getTotalContactSlots(), TRANSIENT_CONTACT_SLOTS);
  ContactInfo c;
  auto it = a.startContactsIterator();
  EXPECT_FALSE(it.hasNext(&a, c));
}

TEST_F(ContactsTest, AdvertAddsContactAndStoresItsEncoding) {
  AdvertFrom adv(b, "Bob", 1000, 2);
  // The receiver's clock differs from the advert's 1000, so the test can tell
  // last_advert_timestamp, which is the sender's time, from lastmod, which is the receiver's.
  a.rtc().time = 5000;
  adv.deliverTo(a);

  ASSERT_EQ(a.getNumContacts(), 1);
  ContactInfo* c = a.contactNamed("Bob");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->id.matches(b.self_id));
  EXPECT_EQ(c->type, ADV_TYPE_CHAT);
  EXPECT_EQ(c->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_EQ(c->last_advert_timestamp, 1000u);
  EXPECT_EQ(c->lastmod, 5000u);
  ASSERT_EQ(a.discovered.size(), 1u);
  EXPECT_FALSE(a.discovered[0].is_new);
  EXPECT_EQ(a.discovered[0].path_len, 2);

  // The stored blob decodes back to the advert, as a plain flood that kept its path.
  uint8_t buf[255];
  uint8_t len = a.exportContact(*c, buf);
  ASSERT_GT(len, 0);
  mesh::Packet decoded;
  ASSERT_TRUE(decoded.readFrom(buf, len));
  EXPECT_EQ(decoded.getRouteType(), ROUTE_FLOOD);
  EXPECT_EQ(decoded.getPathHashCount(), 2);
  EXPECT_EQ(decoded.payload_len, adv.pkt->payload_len);
}

TEST_F(ContactsTest, OnlyStrictlyNewerAdvertsAreTaken) {
  {
    AdvertFrom adv(b, "Bob", 1000);
    adv.deliverTo(a);
  }
  ContactInfo* c = a.contactNamed("Bob");
  ASSERT_NE(c, nullptr);
  c->flags = CONTACT_FLAG_FAVOURITE;
  c->out_path_len = 0;
  c->sync_since = 77;
  c->gps_lat = 123;
  a.blobs.clear();

  // An equal timestamp is refused just as an older one: 1000 repeats the accepted value, 999 lies
  // below it, and 1001 further down is taken.
  for (uint32_t ts : {1000u, 999u}) {
    AdvertFrom adv(b, "Bobby", ts);
    adv.deliverTo(a);
  }
  EXPECT_EQ(a.discovered.size(), 1u) << "replayed adverts must not be reported";
  EXPECT_TRUE(a.blobs.empty()) << "replayed adverts must not be stored";
  EXPECT_STREQ(c->name, "Bob");

  AdvertFrom newer(b, "Bobby", 1001);
  newer.deliverTo(a);
  EXPECT_EQ(a.discovered.size(), 2u);
  EXPECT_STREQ(c->name, "Bobby");
  EXPECT_EQ(c->last_advert_timestamp, 1001u);
  // What the application or the path set survives a new advert; a missing location keeps the old one.
  EXPECT_EQ(c->flags, CONTACT_FLAG_FAVOURITE);
  EXPECT_EQ(c->out_path_len, 0);
  EXPECT_EQ(c->sync_since, 77u);
  EXPECT_EQ(c->gps_lat, 123);
  EXPECT_EQ(a.getNumContacts(), 1);
}

TEST_F(ContactsTest, AdvertWithoutNameIsIgnored) {
  AdvertFrom adv(b, nullptr, 1000);
  adv.deliverTo(a);
  EXPECT_EQ(a.getNumContacts(), 0);
  EXPECT_TRUE(a.discovered.empty());
}

TEST_F(ContactsTest, AutoAddPolicyReportsRefusedAdvertsAsNew) {
  a.max_hops = 2;
  struct Case {
    uint8_t hops;
    bool added;
  } cases[] = {{0, true}, {1, true}, {2, false}, {5, false}};
  // Each case gets its own Network, so that an earlier contact cannot affect the count. With the
  // limit at 2, hop counts 0 and 1 are added while 2 and 5 are only reported. contacts_full stays
  // 0 because the refusal comes from policy and not from lack of room.
  for (const auto& c : cases) {
    Network other;
    TestChatNode& rx = other.add();
    TestChatNode& tx = other.add();
    rx.max_hops = 2;
    AdvertFrom adv(tx, "Far", 100, c.hops);
    adv.deliverTo(rx);
    EXPECT_EQ(rx.getNumContacts(), c.added ? 1 : 0) << int(c.hops);
    ASSERT_EQ(rx.discovered.size(), 1u);
    EXPECT_EQ(rx.discovered[0].is_new, !c.added);
    EXPECT_EQ(rx.contacts_full, 0);
  }

  a.max_hops = 0;
  a.refused_types.insert(ADV_TYPE_CHAT);
  AdvertFrom adv(b, "Bob", 100);
  adv.deliverTo(a);
  EXPECT_EQ(a.getNumContacts(), 0);
  ASSERT_EQ(a.discovered.size(), 1u);
  EXPECT_TRUE(a.discovered[0].is_new);
  EXPECT_EQ(a.discovered[0].name, "Bob");
}

TEST_F(ContactsTest, FullTableOverwritesOldestNonFavourite) {
  const int regular_slots = CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS;
  for (int i = 0; i < regular_slots; i++) {
    uint8_t flags = i < 3 ? CONTACT_FLAG_FAVOURITE : 0;
    // Slots 8..10 are favourites with the oldest times; slots 20 and 21 tie for oldest of the rest.
    uint32_t lastmod = i < 3 ? 1 : (i == 12 || i == 13) ? 50 : 1000 + i;
    ASSERT_TRUE(a.addContact(regular(keyWithFirstByte(uint8_t(i), uint8_t(i >> 8)), "c", lastmod, flags)));
  }
  EXPECT_EQ(a.getNumContacts(), regular_slots);
  EXPECT_FALSE(a.addContact(regular(keyWithFirstByte(0xAA, 0xAA), "x")));

  AdvertFrom refused(b, "Bob", 100);
  refused.deliverTo(a);
  EXPECT_EQ(a.contacts_full, 1);
  ASSERT_EQ(a.discovered.size(), 1u);
  EXPECT_TRUE(a.discovered[0].is_new);

  a.overwrite_when_full = true;
  AdvertFrom taken(b, "Bob", 101);
  // Copied before delivery, because the slot is about to be overwritten. The favourites with time
  // 1 are passed over, 12 and 13 tie at 50 and the others have at least 1003, so the lower slot of
  // the tie is the one expected to go.
  mesh::Identity replaced = a.slot(TRANSIENT_CONTACT_SLOTS + 12).id;
  taken.deliverTo(a);
  ASSERT_EQ(a.overwritten.size(), 1u);
  EXPECT_EQ(memcmp(a.overwritten[0].data(), replaced.pub_key, PUBLIC_KEY_BYTES), 0);
  EXPECT_STREQ(a.slot(TRANSIENT_CONTACT_SLOTS + 12).name, "Bob");
  EXPECT_EQ(a.getNumContacts(), regular_slots);
}

TEST_F(ContactsTest, FullTableOfFavouritesRefuses) {
  a.overwrite_when_full = true;
  for (int i = 0; i < CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS; i++) {
    a.addContact(regular(keyWithFirstByte(uint8_t(i), uint8_t(i >> 8)), "f", 0, CONTACT_FLAG_FAVOURITE));
  }
  AdvertFrom adv(b, "Bob", 100);
  adv.deliverTo(a);
  EXPECT_TRUE(a.overwritten.empty());
  EXPECT_EQ(a.contacts_full, 1);
  EXPECT_EQ(a.contactNamed("Bob"), nullptr);
}

TEST_F(ContactsTest, TransientSlotsReplaceOldestAndLeaveRegularsAlone) {
  a.addContact(regular(keyWithFirstByte(0x11, 1), "reg"));
  for (int i = 0; i < TRANSIENT_CONTACT_SLOTS; i++) {
    ContactInfo t;
    t.id = keyWithFirstByte(0x20, uint8_t(i));
    // Entry 5 gets time 1 and the others 100 or more, which makes it the one to be replaced when a
    // further transient contact arrives.
    t.lastmod = i == 5 ? 1 : 100 + i;
    ASSERT_TRUE(a.addContact(t));
  }
  ContactInfo newest;
  newest.id = keyWithFirstByte(0x30, 0x30);
  newest.lastmod = 500;
  ASSERT_TRUE(a.addContact(newest));
  EXPECT_TRUE(a.slot(5).id.matches(newest.id));
  EXPECT_EQ(a.getNumContacts(), 1);
  EXPECT_STREQ(a.slot(TRANSIENT_CONTACT_SLOTS).name, "reg");
}

TEST_F(ContactsTest, AdvertFromTransientKeyMakesItRegular) {
  ContactInfo t;
  t.id = b.self_id;
  t.out_path_len = 3;
  a.addContact(t);
  ASSERT_NE(a.lookupContactByPubKey(b.self_id.pub_key, PUBLIC_KEY_BYTES), nullptr);

  AdvertFrom adv(b, "Bob", 100);
  adv.deliverTo(a);
  EXPECT_EQ(a.getNumContacts(), 1);
  ContactInfo* c = a.lookupContactByPubKey(b.self_id.pub_key, PUBLIC_KEY_BYTES);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, &a.slot(TRANSIENT_CONTACT_SLOTS));
  EXPECT_EQ(c->out_path_len, OUT_PATH_UNKNOWN);
}

TEST_F(ContactsTest, PeerAdvertisingTypeZeroStaysARegularContact) {
  // The advert carries a name but type zero. The first must still take a regular slot, and the
  // second, newer by one, must update that entry instead of adding another.
  uint8_t app_data[4] = {ADV_FLAG_NAME | ADV_TYPE_NONE, 'Z', 'e', 'd'};
  for (uint32_t ts : {100u, 101u}) {
    b.rtc().time = ts;
    mesh::Packet* pkt = b.createAdvert(b.self_id, app_data, sizeof(app_data));
    pkt->setPathHashSizeAndCount(1, 0);
    a.onAdvertRecv(pkt, b.self_id, ts, app_data, sizeof(app_data));
    b.releasePacket(pkt);
  }
  EXPECT_EQ(a.getNumContacts(), 1);
  EXPECT_STREQ(a.slot(TRANSIENT_CONTACT_SLOTS).name, "Zed");
  EXPECT_EQ(a.slot(TRANSIENT_CONTACT_SLOTS).last_advert_timestamp, 101u);
}

TEST_F(ContactsTest, RemovalShiftsRegularsButEmptiesTransientsInPlace) {
  for (int i = 0; i < 3; i++)
    a.addContact(regular(keyWithFirstByte(uint8_t(0x50 + i), 0), i == 2 ? "third" : "r"));
  ContactInfo t;
  t.id = keyWithFirstByte(0x60, 0x60);
  a.addContact(t);
  ContactInfo* transient = a.lookupContactByPubKey(t.id.pub_key, PUBLIC_KEY_BYTES);
  ASSERT_NE(transient, nullptr);

  // Emptying a transient slot moves nothing: the total stays at the transient block plus three,
  // and the iterator steps over the gap.
  EXPECT_TRUE(a.removeContact(*transient));
  EXPECT_EQ(a.getNumContacts(), 3);
  EXPECT_EQ(a.getTotalContactSlots(), TRANSIENT_CONTACT_SLOTS + 3);
  EXPECT_EQ(a.lookupContactByPubKey(t.id.pub_key, PUBLIC_KEY_BYTES), nullptr);
  int listed = 0;
  ContactInfo c;
  for (auto it = a.startContactsIterator(); it.hasNext(&a, c);) listed++;
  EXPECT_EQ(listed, 3);

  EXPECT_TRUE(a.removeContact(a.slot(TRANSIENT_CONTACT_SLOTS + 1)));
  EXPECT_EQ(a.getNumContacts(), 2);
  EXPECT_STREQ(a.slot(TRANSIENT_CONTACT_SLOTS + 1).name, "third");

  ContactInfo unknown = regular(keyWithFirstByte(0x99, 0x99), "nobody");
  EXPECT_FALSE(a.removeContact(unknown));
  EXPECT_EQ(a.getNumContacts(), 2);
}

TEST_F(ContactsTest, PeerSearchSkipsEmptySlotsAndStopsAtEight) {
  uint8_t zero_hash = 0;
  EXPECT_EQ(a.searchPeersByHash(&zero_hash), 0) << "empty slots have an all-zero key anyone can use";
  uint8_t zeros[PUBLIC_KEY_BYTES] = {0};
  EXPECT_EQ(a.lookupContactByPubKey(zeros, 6), nullptr);

  // Eleven contacts share the hash 0x42 and differ in tag, more than the result can hold, so the
  // search must stop at its limit.
  for (int i = 0; i < 11; i++) a.addContact(regular(keyWithFirstByte(0x42, uint8_t(i + 1)), "same"));
  a.addContact(regular(keyWithFirstByte(0x43, 0), "other"));
  uint8_t hash = 0x42;
  EXPECT_EQ(a.searchPeersByHash(&hash), MAX_PEER_MATCHES);
}

TEST_F(ContactsTest, ImportedAdvertPassesTheReceivePathOnNextLoop) {
  {
    AdvertFrom adv(b, "Bob", 1000);
    adv.deliverTo(a);
  }
  ContactInfo* c = a.contactNamed("Bob");
  ASSERT_NE(c, nullptr);
  uint8_t blob[255];
  uint8_t len = a.exportContact(*c, blob);
  ASSERT_GT(len, 0);

  // Another node imports it: the contact appears after its next pass.
  TestChatNode& d = net.add();
  EXPECT_TRUE(d.importContact(blob, len));
  EXPECT_FALSE(d.importContact(blob, len)) << "one pending import at a time";
  // Taken while the pending import still holds a packet, hence the one more that is free after
  // loop().
  int free_before = d.pool().getFreeCount();
  d.loop();
  EXPECT_EQ(d.getNumContacts(), 1);
  ASSERT_NE(d.contactNamed("Bob"), nullptr);
  EXPECT_EQ(d.pool().getFreeCount(), free_before + 1) << "the imported packet goes back to the pool";

  // The same advert again is accepted but changes nothing: the replay check refuses it.
  size_t reported = d.discovered.size();
  // True means only that the packet was queued; whether the advert is new is decided in loop().
  EXPECT_TRUE(d.importContact(blob, len));
  d.loop();
  EXPECT_EQ(d.discovered.size(), reported);

  // Encodings without a payload and foreign packets are refused, and keep no packet.
  EXPECT_FALSE(d.importContact(blob, 2));
  // Decodes as a well-formed packet: type and route in the header, path length 0, then four
  // payload bytes. It is refused for its type.
  uint8_t ack_pkt[] = {uint8_t(PAYLOAD_ACK << 2 | ROUTE_FLOOD), 0, 1, 2, 3, 4};
  EXPECT_FALSE(d.importContact(ack_pkt, sizeof(ack_pkt)));
  EXPECT_EQ(d.pool().getFreeCount(), 16);
}

TEST_F(ContactsTest, ShareNeedsAStoredAdvert) {
  ContactInfo stranger = regular(keyWithFirstByte(0x77, 0x77), "x");
  EXPECT_FALSE(a.shareContactZeroHop(stranger));
  {
    AdvertFrom adv(b, "Bob", 1000);
    adv.deliverTo(a);
  }
  EXPECT_TRUE(a.shareContactZeroHop(*a.contactNamed("Bob")));
  // Must outlast the airtime of 20 ms plus one per byte, as a frame enters the log only when its
  // transmission has ended.
  net.run(200);
  ASSERT_FALSE(net.air.log.empty());
  mesh::Packet sent;
  ASSERT_TRUE(sent.readFrom(net.air.log.back().frame.data(), uint8_t(net.air.log.back().frame.size())));
  EXPECT_EQ(sent.getPayloadType(), PAYLOAD_ADVERT);
  EXPECT_EQ(sent.getRouteType(), ROUTE_DIRECT_WITH_CODES);
  EXPECT_EQ(sent.transport_codes[0], 0);
  EXPECT_EQ(sent.getPathHashCount(), 0);
}

TEST_F(ContactsTest, ClockBootstrapOnlyMovesForward) {
  a.rtc().time = 100;
  a.bootstrapRTCfromContacts();
  EXPECT_EQ(a.rtc().time, 100u) << "no contact activity leaves the clock alone";

  // The clock goes to one past the latest lastmod, so 5000 and 7000 give 7001.
  a.addContact(regular(keyWithFirstByte(0x10, 0), "x", 5000));
  a.addContact(regular(keyWithFirstByte(0x11, 0), "y", 7000));
  a.bootstrapRTCfromContacts();
  EXPECT_EQ(a.rtc().time, 7001u);

  a.rtc().time = 9000;
  a.bootstrapRTCfromContacts();
  EXPECT_EQ(a.rtc().time, 9000u) << "a clock ahead of the contacts is never set back";
}

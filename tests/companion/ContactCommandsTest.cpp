// Contact commands: the list stream and its filter, get and put of the contact record, delete,
// path forget, share, export and import.
#include <gtest/gtest.h>

#include "CompanionHarness.h"

using namespace companion_test;

namespace {

/// The 148-byte record of a contact, as the application sends and receives it.
Bytes recordOf(uint8_t code, const ContactInfo& c) {
  Bytes r{code};
  append(r, c.id.pub_key, PUBLIC_KEY_BYTES);
  r.push_back(c.type);
  r.push_back(c.flags);
  r.push_back(c.out_path_len);
  // The whole path array is written whatever out_path_len says, so the later fields keep fixed
  // places: the path takes bytes 36 to 99, the name starts at 100, the advert time at 132 and the
  // position at 136.
  append(r, c.out_path, sizeof(c.out_path));
  // Starting from zeros and copying only up to the terminator keeps leftover bytes behind a short
  // name out of the record, so two records can be compared byte by byte.
  uint8_t name[32] = {};
  memcpy(name, c.name, strnlen(c.name, sizeof(name)));
  append(r, name, sizeof(name));
  appendLE32(r, c.last_advert_timestamp);
  // The cast keeps the bit pattern, so a negative coordinate travels as two's complement.
  appendLE32(r, uint32_t(c.gps_lat));
  appendLE32(r, uint32_t(c.gps_lon));
  appendLE32(r, c.lastmod);
  return r;
}

// The frame of those commands whose body is just a contact's public key, 33 bytes in all.
Bytes keyed(uint8_t code, const uint8_t* key) {
  Bytes f{code};
  append(f, key, PUBLIC_KEY_BYTES);
  return f;
}

// Cuts a full record down to a shorter frame; n must not exceed the size of b, because nothing
// checks it here.
Bytes firstBytes(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes err(uint8_t code) { return bytesOf({RSP_ERROR, code}); }
const Bytes OK = bytesOf({RSP_OK});

/// One loop pass without a command; returns what the node wrote.
std::vector<Bytes> pass(TestNode& node) {
  // The application's list of received frames only grows, so the frames of this pass are those
  // behind the old size.
  size_t before = node.application().from_node.size();
  node.loop();
  const auto& out = node.application().from_node;
  return std::vector<Bytes>(out.begin() + long(before), out.end());
}

/// Runs passes until the contact stream has ended; returns everything written meanwhile.
std::vector<Bytes> drainStream(TestNode& node) {
  std::vector<Bytes> out;
  // The bound leaves room for one contact per pass plus the end frame. A stream that never ends
  // then fails the caller's size check instead of hanging the test.
  for (int i = 0; i < CONTACT_TABLE_SLOTS + 2; i++) {
    std::vector<Bytes> got = pass(node);
    out.insert(out.end(), got.begin(), got.end());
    // Looking at the code byte needs no size check, because FakeApp refuses to record an empty
    // frame.
    if (!got.empty() && got.back()[0] == RSP_CONTACT_LIST_END) break;
  }
  return out;
}

}  // namespace

// One started node, and three contacts that it does not know until a test adds them or sends them
// in a put. A test may change a contact's fields first and later use the same object as the
// expected record.
class ContactCommands : public ::testing::Test {
 protected:
  CompanionMesh mesh;
  // Must stay below mesh, since members are built in the order of declaration. The reference
  // outlives further mesh.add() calls, because the mesh holds its nodes through pointers.
  TestNode& node = mesh.add();
  // The 32-byte keys count up from their first byte, so the three ranges 0x10 to 0x2F, 0x30 to
  // 0x4F and 0x50 to 0x6F do not overlap.
  ContactInfo alice = contactWithKey(0x10, "alice"), bob = contactWithKey(0x30, "bob"), carol = contactWithKey(0x50, "carol");

  // The newest lastmod sits in the middle, so a test can tell the maximum from the value of the
  // contact that was merely streamed last.
  void addThree() {
    alice.lastmod = 100;
    bob.lastmod = 300;
    carol.lastmod = 200;
    ASSERT_TRUE(node.addContact(alice));
    ASSERT_TRUE(node.addContact(bob));
    ASSERT_TRUE(node.addContact(carol));
  }
};

TEST_F(ContactCommands, ListStreamsOneContactPerPassAndEndsWithTheNewestLastmod) {
  addThree();
  // The count is a little-endian 32-bit number. The begin frame is the last one of its pass, so
  // the first contact comes with the next pass.
  EXPECT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})), bytesOf({RSP_CONTACT_LIST_BEGIN, 3, 0, 0, 0}));
  std::vector<Bytes> out = drainStream(node);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], recordOf(RSP_CONTACT, alice));
  EXPECT_EQ(out[1], recordOf(RSP_CONTACT, bob));
  EXPECT_EQ(out[2], recordOf(RSP_CONTACT, carol));
  // 44 + 1 * 256 is 300, bob's lastmod, although carol with 200 was streamed after him.
  EXPECT_EQ(out[3], bytesOf({RSP_CONTACT_LIST_END, 44, 1, 0, 0}));  // 300
}

TEST_F(ContactCommands, ListFilterSendsOnlyNewerContactsButCountsAll) {
  addThree();
  Bytes since150 = bytesOf({CMD_CONTACT_LIST});
  // Four bytes behind the code turn the list into a filtered one. Here 150 drops alice (100) and
  // lets bob (300) and carol (200) through.
  appendLE32(since150, 150);
  EXPECT_EQ(node.command(since150), bytesOf({RSP_CONTACT_LIST_BEGIN, 3, 0, 0, 0}));
  std::vector<Bytes> out = drainStream(node);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], recordOf(RSP_CONTACT, bob));
  EXPECT_EQ(out[1], recordOf(RSP_CONTACT, carol));

  // Newer than every contact: the full count, then only the end frame with 0.
  Bytes since_all = bytesOf({CMD_CONTACT_LIST});
  // Equal to bob's lastmod: the filter is strict, so a contact changed exactly at the given time
  // is not sent again.
  appendLE32(since_all, 300);
  EXPECT_EQ(node.command(since_all), bytesOf({RSP_CONTACT_LIST_BEGIN, 3, 0, 0, 0}));
  EXPECT_EQ(drainStream(node), std::vector<Bytes>{bytesOf({RSP_CONTACT_LIST_END, 0, 0, 0, 0})});
}

TEST_F(ContactCommands, ASecondListIsRefusedWhileTheFirstStreamsAndHelloEndsTheStream) {
  addThree();
  ASSERT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})).at(0), RSP_CONTACT_LIST_BEGIN);
  ASSERT_EQ(pass(node).size(), 1u);  // alice
  EXPECT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})), err(ERR_WRONG_STATE));
  // Three frames are left: bob, carol and the end. The pass that refused the second list therefore
  // neither skipped a contact nor sent one.
  std::vector<Bytes> rest = drainStream(node);  // the first stream goes on where it was
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0], recordOf(RSP_CONTACT, bob));

  ASSERT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})).at(0), RSP_CONTACT_LIST_BEGIN);
  // The code and seven zero bytes make up the minimum of 8 bytes; the text behind them is
  // optional.
  Bytes hello = bytesOf({CMD_HELLO, 0, 0, 0, 0, 0, 0, 0, 'a', 'p', 'p'});
  EXPECT_EQ(node.command(hello).at(0), RSP_NODE_INFO);
  EXPECT_TRUE(pass(node).empty());  // abandoned without its end frame
  // A new list is accepted at once, so hello has cleared the streaming state that caused
  // ERR_WRONG_STATE above.
  EXPECT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})).at(0), RSP_CONTACT_LIST_BEGIN);
}

TEST_F(ContactCommands, TransientContactsAreNeitherCountedNorStreamed) {
  ContactInfo transient = contactWithKey(0x70, "");
  // The type alone makes a contact transient: it takes a slot in the table but is left out of the
  // count.
  transient.type = ADV_TYPE_NONE;
  transient.lastmod = alice.lastmod = 10;
  ASSERT_TRUE(node.addContact(transient));
  ASSERT_TRUE(node.addContact(alice));
  EXPECT_EQ(node.command(bytesOf({CMD_CONTACT_LIST})), bytesOf({RSP_CONTACT_LIST_BEGIN, 1, 0, 0, 0}));
  // Alice and the end frame.
  EXPECT_EQ(drainStream(node).size(), 2u);
}

TEST_F(ContactCommands, GetAnswersTheRecordOrNotFound) {
  alice.flags = 0x0E;
  alice.out_path_len = 2;
  alice.out_path[0] = 0xAA;
  alice.out_path[1] = 0xBB;
  // A negative latitude shows that the sign survives the unsigned encoding.
  alice.gps_lat = -33123456;
  alice.gps_lon = 151654321;
  alice.last_advert_timestamp = 1700000100;
  alice.lastmod = 1700000200;
  ASSERT_TRUE(node.addContact(alice));
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_GET, alice.id.pub_key)), recordOf(RSP_CONTACT, alice));
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_GET, bob.id.pub_key)), err(ERR_NOT_FOUND));
}

TEST_F(ContactCommands, PutAddsANewContactAndTheRecordRoundTrips) {
  // The two top bits hold the hash size less one and the six low bits the number of hops: 0x41 is
  // size 1 + 1 and 1 hop, so two path bytes are in use.
  alice.out_path_len = 0x41;  // one hop of 2-byte hashes
  alice.out_path[0] = 1;
  alice.out_path[1] = 2;
  alice.gps_lat = 48000000;
  // A full record carries its own lastmod, which is stored as it is and not replaced by the clock.
  alice.lastmod = 1234;
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, alice)), OK);
  EXPECT_EQ(node.getNumContacts(), 1);
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_GET, alice.id.pub_key)), recordOf(RSP_CONTACT, alice));
  EXPECT_EQ(node.dirty_contacts_expiry, 0u);  // the OK came after the contact file was written
}

TEST_F(ContactCommands, PutOf136BytesKeepsThePositionAndStampsLastmodNow) {
  alice.gps_lat = 1;
  alice.gps_lon = 2;
  ASSERT_TRUE(node.addContact(alice));
  ContactInfo changed = alice;
  changed.gps_lat = 99;
  changed.gps_lon = 98;
  changed.lastmod = 5;
  StrHelper::strncpy(changed.name, "alice2", sizeof(changed.name));
  // Differs from the 5 in the frame, so the check below can tell a stamp from the clock from a
  // value taken out of the record.
  node.clock().time = 1700001000;

  // 136 bytes end right behind the advert time; latitude, longitude and lastmod, the last 12
  // bytes, are missing.
  EXPECT_EQ(node.command(firstBytes(recordOf(CMD_CONTACT_PUT, changed), 136)), OK);
  ContactInfo* stored = node.contactByKey(alice.id.pub_key);
  EXPECT_STREQ(stored->name, "alice2");
  EXPECT_EQ(stored->gps_lat, 1);
  EXPECT_EQ(stored->gps_lon, 2);
  EXPECT_EQ(stored->lastmod, 1700001000u);

  // The full 148 bytes now replace the position and lastmod too. The pointer from the first put is
  // used again, since the update happens in the same slot.
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, changed)), OK);
  EXPECT_EQ(stored->gps_lat, 99);
  EXPECT_EQ(stored->gps_lon, 98);
  EXPECT_EQ(stored->lastmod, 5u);
}

TEST_F(ContactCommands, AShortPutGivesANewContactNoPathAndLeavesAnExistingOnesFields) {
  // A new contact from the smallest record: no path (flood), whatever byte 35 says.
  ContactInfo fresh = bob;
  fresh.out_path_len = 0;  // would mean "direct, zero hops" if it were taken
  EXPECT_EQ(node.command(firstBytes(recordOf(CMD_CONTACT_PUT, fresh), 36)), OK);
  ContactInfo* added = node.contactByKey(bob.id.pub_key);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_STREQ(added->name, "");
  EXPECT_EQ(added->type, ADV_TYPE_CHAT);

  // An existing contact keeps its path, name and advert time when the frame ends before them.
  alice.out_path_len = 1;
  alice.out_path[0] = 0x77;
  alice.last_advert_timestamp = 4242;
  ASSERT_TRUE(node.addContact(alice));
  ContactInfo changed = alice;
  // The flags are byte 34, inside even the shortest frame, so this change must be taken while the
  // path length behind it is ignored.
  changed.flags = 0x02;
  changed.out_path_len = OUT_PATH_UNKNOWN;
  // 36 bytes stop right behind the path length and 99 one byte short of the path's end. A path
  // length without its whole path is not taken.
  for (size_t len : {36u, 99u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(node.command(firstBytes(recordOf(CMD_CONTACT_PUT, changed), len)), OK);
    ContactInfo* stored = node.contactByKey(alice.id.pub_key);
    EXPECT_EQ(stored->flags, 0x02);
    EXPECT_EQ(stored->out_path_len, 1);
    EXPECT_EQ(stored->out_path[0], 0x77);
    EXPECT_STREQ(stored->name, "alice");
    EXPECT_EQ(stored->last_advert_timestamp, 4242u);
  }
  // With the whole path field the path is the frame's; the name still is not in it.
  EXPECT_EQ(node.command(firstBytes(recordOf(CMD_CONTACT_PUT, changed), 120)), OK);
  ContactInfo* stored = node.contactByKey(alice.id.pub_key);
  EXPECT_EQ(stored->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_STREQ(stored->name, "alice");
  EXPECT_EQ(stored->last_advert_timestamp, 4242u);
}

TEST_F(ContactCommands, PutRefusesAnInvalidPathLengthAndTheEmptySlotKeyWithoutChangingAnything) {
  ASSERT_TRUE(node.addContact(alice));
  // Cleared by hand, so that the check further down sees only a save that the refused puts would
  // have scheduled.
  node.dirty_contacts_expiry = 0;
  ContactInfo bad = alice;
  StrHelper::strncpy(bad.name, "mallory", sizeof(bad.name));
  // The path holds 64 bytes. 0x7F asks for 63 * 2 = 126 and 0x40 | 33 for 33 * 2 = 66, both too
  // many; 0xC1 asks for only 4 and is refused for its hash size.
  for (uint8_t path_len :
       {uint8_t(0xC1), uint8_t(0x7F), uint8_t(0x40 | 33)}) {  // size 4; 63 and 33 x 2 bytes
    bad.out_path_len = path_len;
    EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, bad)), err(ERR_BAD_ARGUMENT)) << int(path_len);
  }
  // The same refusal for an unknown key: the length must be checked before a slot is taken, or a
  // half-filled contact would stay behind.
  ContactInfo other = bob;
  other.out_path_len = 0x7F;
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, other)), err(ERR_BAD_ARGUMENT));
  EXPECT_EQ(node.contactByKey(bob.id.pub_key), nullptr);
  EXPECT_STREQ(node.contactByKey(alice.id.pub_key)->name, "alice");
  EXPECT_EQ(node.dirty_contacts_expiry, 0u);

  ContactInfo nobody;
  nobody.type = ADV_TYPE_CHAT;
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, nobody)), err(ERR_BAD_ARGUMENT));
  EXPECT_EQ(node.getNumContacts(), 1);

  bad.out_path_len = 0x40 | 32;  // 32 hops of 2-byte hashes fill the path exactly
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, bad)), OK);
  EXPECT_EQ(node.contactByKey(alice.id.pub_key)->out_path_len, 0x40 | 32);
}

TEST_F(ContactCommands, PutKeepsThirtyOneCharactersOfAnUnterminatedName) {
  Bytes frame = recordOf(CMD_CONTACT_PUT, alice);
  // Byte 100 is where the name starts (1 + 32 + 3 + 64). Filling all 32 bytes leaves no
  // terminator, so the node has to give up the last character for its own.
  memset(&frame[100], 'x', 32);
  EXPECT_EQ(node.command(frame), OK);
  EXPECT_EQ(std::string(node.contactByKey(alice.id.pub_key)->name), std::string(31, 'x'));
}

TEST_F(ContactCommands, PutIntoAFullTableIsRefused) {
  // Regular contacts may not use the slots kept for transient ones, so the table counts as full
  // before every slot is taken.
  for (int i = 0; node.getNumContacts() < CONTACT_TABLE_SLOTS - TRANSIENT_CONTACT_SLOTS; i++) {
    ContactInfo c = contactWithKey(1, "filler");
    // The fillers share their first 28 key bytes; the counter in the last four makes each one a
    // different contact.
    putLE32(&c.id.pub_key[28], uint32_t(i + 1));
    ASSERT_TRUE(node.addContact(c));
  }
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, alice)), err(ERR_NO_RESOURCE));
  EXPECT_EQ(node.contactByKey(alice.id.pub_key), nullptr);
}

TEST_F(ContactCommands, PutOfATransientContactMakesItRegular) {
  ContactInfo transient = alice;
  transient.type = ADV_TYPE_NONE;
  ASSERT_TRUE(node.addContact(transient));
  // The contact is in the table, but a transient one does not count.
  EXPECT_EQ(node.getNumContacts(), 0);
  EXPECT_EQ(node.command(recordOf(CMD_CONTACT_PUT, alice)), OK);
  EXPECT_EQ(node.getNumContacts(), 1);
  ContactInfo* stored = node.contactByKey(alice.id.pub_key);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->type, ADV_TYPE_CHAT);
  EXPECT_STREQ(stored->name, "alice");
}

TEST_F(ContactCommands, DeleteRemovesTheContactAndItsStoredAdvert) {
  ASSERT_TRUE(node.addContact(alice));
  ASSERT_TRUE(node.addContact(bob));
  uint8_t advert[3] = {1, 2, 3};
  // Adverts are stored apart from the contact table, under the public key, so deleting the contact
  // has to remove this entry as well.
  ASSERT_TRUE(node.dataStore().putBlobByKey(alice.id.pub_key, PUBLIC_KEY_BYTES, advert, sizeof(advert)));

  EXPECT_EQ(node.command(keyed(CMD_CONTACT_DELETE, alice.id.pub_key)), OK);
  EXPECT_EQ(node.contactByKey(alice.id.pub_key), nullptr);
  EXPECT_NE(node.contactByKey(bob.id.pub_key), nullptr);
  uint8_t buf[DataStore::MAX_BLOB_SIZE];
  EXPECT_EQ(node.dataStore().getBlobByKey(alice.id.pub_key, PUBLIC_KEY_BYTES, buf), 0);
  // Nonzero means that a save of the contacts is still due when the OK arrives, unlike after a
  // put, where it is already 0.
  EXPECT_NE(node.dirty_contacts_expiry, 0u);
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_DELETE, alice.id.pub_key)), err(ERR_NOT_FOUND));
}

TEST_F(ContactCommands, PathForgetFallsBackToFlood) {
  // One hop of a 1-byte hash. Forgetting the path must keep the contact itself and only reset this
  // length.
  alice.out_path_len = 1;
  ASSERT_TRUE(node.addContact(alice));
  EXPECT_EQ(node.command(keyed(CMD_PATH_FORGET, alice.id.pub_key)), OK);
  EXPECT_EQ(node.contactByKey(alice.id.pub_key)->out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_NE(node.dirty_contacts_expiry, 0u);
  EXPECT_EQ(node.command(keyed(CMD_PATH_FORGET, bob.id.pub_key)), err(ERR_NOT_FOUND));
}

TEST_F(ContactCommands, ShareNeedsAStoredAdvert) {
  ASSERT_TRUE(node.addContact(alice));
  // The two refusals differ: a known contact without a stored advert lacks a resource, while an
  // unknown key is not found.
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_SHARE, alice.id.pub_key)), err(ERR_NO_RESOURCE));
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_SHARE, bob.id.pub_key)), err(ERR_NOT_FOUND));

  // An advert of another node, as stored when it was heard.
  CompanionMesh other;
  // This node lives on an air of its own, so the log of mesh.air grows only by what the sharing
  // node transmits.
  TestNode& b = other.add();
  Bytes blob = b.command(bytesOf({CMD_CONTACT_EXPORT}));
  ASSERT_EQ(blob.at(0), RSP_CONTACT_BLOB);
  ContactInfo b_contact = contactWithKey(0, "b");
  // The made-up key gives way to the other node's real identity, which is the key its advert is
  // stored under.
  b_contact.id = b.self_id;
  ASSERT_TRUE(node.addContact(b_contact));
  ASSERT_TRUE(
      node.dataStore().putBlobByKey(b.self_id.pub_key, PUBLIC_KEY_BYTES, &blob[1], uint8_t(blob.size() - 1)));
  // Taken before the command, because the command's own pass may already transmit. The OK does not
  // prove a transmission, so the mesh runs on before the log is compared.
  size_t sent_before = mesh.air.log.size();
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_SHARE, b.self_id.pub_key)), OK);
  mesh.run(2000);
  EXPECT_GT(mesh.air.log.size(), sent_before);
}

TEST_F(ContactCommands, ExportOfTheNodeItselfIsItsAdvertEncodedAsAFlood) {
  Bytes blob = node.command(bytesOf({CMD_CONTACT_EXPORT}));
  ASSERT_GT(blob.size(), 1u);
  EXPECT_EQ(blob[0], RSP_CONTACT_BLOB);
  mesh::Packet pkt;
  // The blob behind the code byte is a complete encoded packet, so the ordinary packet parser must
  // accept it.
  ASSERT_TRUE(pkt.readFrom(&blob[1], uint8_t(blob.size() - 1)));
  EXPECT_EQ(pkt.getRouteType(), ROUTE_FLOOD);
  EXPECT_EQ(pkt.getPayloadType(), PAYLOAD_ADVERT);
  // An advert's payload starts with the public key of the node that it announces.
  EXPECT_EQ(memcmp(pkt.payload, node.self_id.pub_key, PUBLIC_KEY_BYTES), 0);
  EXPECT_EQ(node.packetPool().getFreeCount(), COMPANION_PACKET_POOL_SIZE);  // the packet went back
}

TEST_F(ContactCommands, ExportOfAStoredAdvertThatDoesNotFitAFrameIsRefusedWithOneReply) {
  ASSERT_TRUE(node.addContact(alice));
  // Export answers ERR_NOT_FOUND when no advert is stored, where share answers ERR_NO_RESOURCE for
  // the same contact.
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_EXPORT, alice.id.pub_key)), err(ERR_NOT_FOUND));  // none stored
  EXPECT_EQ(node.command(keyed(CMD_CONTACT_EXPORT, bob.id.pub_key)), err(ERR_NOT_FOUND));

  // An advert that came by flood over a full 64-byte path encodes to 198 bytes.
  uint8_t advert[198];
  for (size_t i = 0; i < sizeof(advert); i++) advert[i] = uint8_t(i);
  ASSERT_TRUE(node.dataStore().putBlobByKey(alice.id.pub_key, PUBLIC_KEY_BYTES, advert, 198));
  // exchange() returns every frame of the pass; command() keeps only the last and would hide a
  // second reply.
  EXPECT_EQ(node.exchange(keyed(CMD_CONTACT_EXPORT, alice.id.pub_key)),
            std::vector<Bytes>{err(ERR_NO_RESOURCE)});

  // The longest advert that still fits: 175 bytes after the code byte.
  ASSERT_TRUE(node.dataStore().putBlobByKey(alice.id.pub_key, PUBLIC_KEY_BYTES, advert, 175));
  Bytes reply = node.command(keyed(CMD_CONTACT_EXPORT, alice.id.pub_key));
  ASSERT_EQ(reply.size(), COMPANION_FRAME_MAX);
  EXPECT_EQ(reply[0], RSP_CONTACT_BLOB);
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), Bytes(advert, advert + 175));
}

TEST_F(ContactCommands, ImportedSelfExportTeachesTheOtherNode) {
  TestNode& b = mesh.add();
  Bytes blob = node.command(bytesOf({CMD_CONTACT_EXPORT}));
  // An export reply becomes an import command by swapping the code byte; the packet behind it
  // stays the same.
  Bytes import{CMD_CONTACT_IMPORT};
  import.insert(import.end(), blob.begin() + 1, blob.end());
  EXPECT_EQ(b.command(import), OK);
  // With the default step of 5 ms this gives each node 20 passes before the contact is looked up.
  mesh.run(100);
  ContactInfo* learned = b.contactByKey(node.self_id.pub_key);
  ASSERT_NE(learned, nullptr);
  EXPECT_STREQ(learned->name, node.getPrefs().node_name);

  // Bytes that are not an advert.
  Bytes junk(99, 0);
  // 99 bytes is the shortest import that the command table accepts, so the refusal comes from the
  // content and not from the length.
  junk[0] = CMD_CONTACT_IMPORT;
  EXPECT_EQ(b.command(junk), err(ERR_BAD_ARGUMENT));
}

// The node's files: byte layouts pinned by hand-written fixtures, round trips, cut and damaged files,
// failed writes, blobs, migration of the older preferences record and formatting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "DataStore.h"
#include "FakeHost.h"
#include "TestFiles.h"
#include "helpers/portduino/PortduinoRTCClock.h"
#include "support/Immutable.h"

namespace {

class DataStoreTest : public ::testing::Test {
 protected:
  ScratchFS root;
  PortduinoRTCClock clock;
  // Built from root and clock, so it has to be declared after them; members are constructed in
  // order of declaration.
  DataStore store{root.fs, clock};

  void SetUp() override { store.begin(); }
  std::string file(const char* path) { return readHostFile(root.host(path)); }
  void put(const char* path, const std::string& bytes) { writeHostFile(root.host(path), bytes); }
  /// Makes the next rewrite of path fail: its temporary file leads to a device that refuses data.
  void breakNextWrite(const char* path) {
    // Writes to /dev/full fail as on a full disk. The link cannot be made if a temporary file is
    // still there, so a leftover of an earlier save fails this assertion too.
    ASSERT_EQ(symlink("/dev/full", root.host((std::string(path) + ".tmp").c_str()).c_str()), 0);
  }
  bool tempLeft(const char* path) {
    struct stat st {};
    // lstat looks at the entry itself, so a planted link counts as a leftover whatever it points
    // to.
    return lstat(root.host((std::string(path) + ".tmp").c_str()).c_str(), &st) == 0;
  }
};

// Works on its own copy, so the caller's fixture stays unchanged. The offset must lie inside the
// string.
std::string withByte(std::string s, size_t offset, char value) {
  s[offset] = value;
  return s;
}

}  // namespace

// ---- key pair ----

TEST_F(DataStoreTest, AKeyPairWhosePublicKeyIsNotItsPrivateKeysNeverLoadsAndIsKeptAside) {
  std::string fixture = fixtureBytes("identity.hex");
  ::mkdir(root.host("/identity").c_str(), 0700);
  // The unchanged fixture must load first; otherwise the refusal further down could have some
  // other cause than the flipped bit.
  put("/identity/_main.id", fixture);
  mesh::LocalIdentity good;
  ASSERT_TRUE(store.loadMainIdentity(good));

  std::string mismatched = withByte(fixture, 5, char(fixture[5] ^ 0x01));  // one bit of the public key
  put("/identity/_main.id", mismatched);
  mesh::LocalIdentity id;
  EXPECT_FALSE(store.loadMainIdentity(id));
  testing::internal::CaptureStdout();
  // Saving inspects the file already in place. As that one holds no matching pair, it is moved to
  // ".bad" with its bytes intact before the good pair takes its name.
  ASSERT_TRUE(store.saveMainIdentity(good));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("holds no valid key pair; kept as"), std::string::npos) << out;
  EXPECT_EQ(file("/identity/_main.id.bad"), mismatched);
  EXPECT_EQ(file("/identity/_main.id"), fixture);
}

TEST_F(DataStoreTest, KeyPairFileIsPublicKeyThenPrivateKeyAndPrivate) {
  mesh::LocalIdentity id;
  EXPECT_FALSE(store.loadMainIdentity(id));

  const std::string fixture = fixtureBytes("identity.hex");
  ASSERT_EQ(fixture.size(), 96u);
  // The file and the buffer order the halves differently. In the file the public key is bytes 0 to
  // 31 and the private key 32 to 95; in the buffer the private key is bytes 0 to 63 and the public
  // key 64 to 95.
  uint8_t buffer_form[96];
  memcpy(buffer_form, fixture.data() + 32, 64);  // private key first in the buffer form
  memcpy(buffer_form + 64, fixture.data(), 32);
  ASSERT_TRUE(id.readFrom(buffer_form, 96));

  ASSERT_TRUE(store.saveMainIdentity(id));
  EXPECT_EQ(file("/identity/_main.id"), fixture);
  struct stat st {};
  ASSERT_EQ(stat(root.host("/identity/_main.id").c_str(), &st), 0);
  // The private key is stored in the clear in this layout, so the file must be readable by its
  // owner alone, and the directory likewise closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(root.host("/identity").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(tempLeft("/identity/_main.id"));

  mesh::LocalIdentity loaded;
  ASSERT_TRUE(store.loadMainIdentity(loaded));
  uint8_t out[96];
  ASSERT_EQ(loaded.writeTo(out, 96), 96u);
  EXPECT_EQ(memcmp(out, buffer_form, 96), 0);
}

TEST_F(DataStoreTest, CutKeyPairFileNeverLoadsAndIsKeptAside) {
  const std::string fixture = fixtureBytes("identity.hex");
  ::mkdir(root.host("/identity").c_str(), 0700);
  for (size_t len = 0; len < 96; len++) {
    put("/identity/_main.id", fixture.substr(0, len));
    mesh::LocalIdentity id;
    // Besides returning false, a failed load must leave the identity all zero, so that a caller
    // cannot go on with half a key. Lengths 0 to 95 are tried, which includes the cut at 32 where
    // the public key is whole and the private key is absent.
    EXPECT_FALSE(store.loadMainIdentity(id)) << len;
    uint8_t out[96];
    id.writeTo(out, 96);
    for (uint8_t b : out) ASSERT_EQ(b, 0) << "half-read key pair at length " << len;
  }

  // A new identity must not destroy a key file that exists but cannot be read.
  put("/identity/_main.id", fixture.substr(0, 50));
  mesh::LocalIdentity fresh;
  // Skips the 32 bytes of the public key and passes the 64 of the private key, so the public half
  // has to be worked out from it.
  ASSERT_TRUE(fresh.readFrom(reinterpret_cast<const uint8_t*>(fixture.data()) + 32, 64));  // private key only
  ASSERT_TRUE(store.saveMainIdentity(fresh));
  EXPECT_EQ(file("/identity/_main.id.bad"), fixture.substr(0, 50));
  put("/identity/_main.id", fixture.substr(0, 10));
  // The name ".bad" is taken by the 50-byte file, so this 10-byte one goes to ".bad1". An earlier
  // damaged file must not be overwritten, since it may be the sole remnant of a key.
  ASSERT_TRUE(store.saveMainIdentity(fresh));
  EXPECT_EQ(file("/identity/_main.id.bad"), fixture.substr(0, 50));
  EXPECT_EQ(file("/identity/_main.id.bad1"), fixture.substr(0, 10));
  // A readable key file is simply replaced.
  ASSERT_TRUE(store.saveMainIdentity(fresh));
  struct stat st {};
  // No further file set aside means that the pair saved from the private key alone was accepted as
  // valid when the next save inspected it.
  EXPECT_NE(stat(root.host("/identity/_main.id.bad2").c_str(), &st), 0);
  EXPECT_EQ(file("/identity/_main.id").size(), 96u);
}

// ---- contacts ----

TEST_F(DataStoreTest, ContactFixtureLoadsFieldByField) {
  const std::string fixture = fixtureBytes("contacts3.hex");
  ASSERT_EQ(fixture.size(), 2 * DataStore::CONTACT_RECORD_SIZE);
  put("/contacts3", fixture);
  FakeHost host;
  store.loadContacts(host);
  ASSERT_EQ(host.contacts.size(), 2u);

  const ContactInfo& a = host.contacts[0];
  for (int i = 0; i < 32; i++) EXPECT_EQ(a.id.pub_key[i], i + 1);
  EXPECT_STREQ(a.name, "Alice");
  EXPECT_EQ(a.type, 1);
  EXPECT_EQ(a.flags, 3);
  // The four bytes all differ, so a wrong byte order or a field read at a shifted offset would
  // show.
  EXPECT_EQ(a.sync_since, 0x12345678u);
  EXPECT_EQ(a.out_path_len, 2);
  EXPECT_EQ(a.last_advert_timestamp, 0x65A1B2C3u);
  EXPECT_EQ(a.out_path[0], 0xA1);
  EXPECT_EQ(a.out_path[1], 0xB2);
  EXPECT_EQ(a.out_path[2], 0);
  EXPECT_EQ(a.lastmod, 0x01020304u);
  EXPECT_EQ(a.gps_lat, -33868820);
  EXPECT_EQ(a.gps_lon, 151209296);
  EXPECT_FALSE(a.shared_secret_valid);

  const ContactInfo& b = host.contacts[1];
  EXPECT_EQ(b.id.pub_key[0], 0xEE);
  EXPECT_EQ(b.id.pub_key[31], 0x7F);
  EXPECT_STREQ(b.name, "Bob");
  EXPECT_EQ(b.type, 2);
  EXPECT_EQ(b.out_path_len, OUT_PATH_UNKNOWN);
  EXPECT_EQ(b.last_advert_timestamp, 0xFFFFFFFFu);
  EXPECT_EQ(b.out_path[63], 63);
  EXPECT_EQ(b.lastmod, 1700000000u);
  EXPECT_EQ(b.gps_lat, -1);
  // The negative values, down to the smallest a 32-bit integer holds, check that the sign survives
  // loading.
  EXPECT_EQ(b.gps_lon, INT32_MIN);

  // Written back, the records are the fixture's bytes with the reserved byte as 0.
  ASSERT_TRUE(store.saveContacts(host));
  // Offset 66 lies in the first record. The second record is compared unchanged, so its reserved
  // byte must already be 0 in the fixture.
  EXPECT_EQ(file("/contacts3"), withByte(fixture, 66, 0));
  EXPECT_FALSE(tempLeft("/contacts3"));
}

TEST_F(DataStoreTest, CutContactFileLoadsOnlyWholeRecords) {
  FakeHost full;
  for (uint32_t i = 0; i < 3; i++) full.contacts.push_back(makeContact(i));
  ASSERT_TRUE(store.saveContacts(full));
  const std::string whole = file("/contacts3");
  ASSERT_EQ(whole.size(), 3 * DataStore::CONTACT_RECORD_SIZE);
  // Cuts the file at every length, the full one included. Integer division gives the expected
  // count: one byte short of two records leaves 1, and exactly two records leave 2.
  for (size_t len = 0; len <= whole.size(); len++) {
    put("/contacts3", whole.substr(0, len));
    FakeHost host;
    store.loadContacts(host);
    ASSERT_EQ(host.contacts.size(), len / DataStore::CONTACT_RECORD_SIZE) << len;
    for (size_t i = 0; i < host.contacts.size(); i++)
      EXPECT_TRUE(sameStoredFields(host.contacts[i], full.contacts[i]));
  }
}

TEST_F(DataStoreTest, DamagedContactBytesStayInsideTheirFields) {
  std::mt19937 rng(99);
  // Four records' worth of bytes plus 17 more; the tail is no whole record and must not become a
  // fifth contact. The fixed seed gives the same junk on each run.
  std::string junk(DataStore::CONTACT_RECORD_SIZE * 4 + 17, 0);
  for (char& c : junk) c = char(rng() | 1);  // no zero byte anywhere, names included
  put("/contacts3", junk);
  FakeHost host;
  store.loadContacts(host);
  ASSERT_EQ(host.contacts.size(), 4u);
  // With no zero byte in the name field, loading has to set the terminator itself, which leaves 31
  // characters. Without it, strlen would run on into the following fields.
  for (const ContactInfo& c : host.contacts) EXPECT_EQ(strlen(c.name), 31u);
}

TEST_F(DataStoreTest, HostRefusalStopsLoading) {
  FakeHost full;
  for (uint32_t i = 0; i < 5; i++) full.contacts.push_back(makeContact(i));
  ASSERT_TRUE(store.saveContacts(full));
  FakeHost host;
  // Of the five stored contacts the host takes two and refuses the third, so three are offered and
  // the last two are not.
  host.contact_room = 2;
  store.loadContacts(host);
  EXPECT_EQ(host.contacts.size(), 2u);
  EXPECT_EQ(host.contacts_offered, 3u);  // the refused one, then nothing more
}

TEST_F(DataStoreTest, FilterKeepsOnlyAcceptedContactsInOrder) {
  FakeHost host;
  for (uint32_t i = 0; i < 6; i++) {
    host.contacts.push_back(makeContact(i));
    if (i % 2 == 0) host.contacts.back().type = 0;  // transient
  }
  ASSERT_TRUE(store.saveContacts(host, [](const ContactInfo& c) { return c.type != 0; }));
  EXPECT_EQ(file("/contacts3").size(), 3 * DataStore::CONTACT_RECORD_SIZE);
  FakeHost loaded;
  store.loadContacts(loaded);
  ASSERT_EQ(loaded.contacts.size(), 3u);
  // Contacts 0, 2 and 4 were made transient, so the loaded ones 0, 1 and 2 must equal the
  // originals 1, 3 and 5.
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(sameStoredFields(loaded.contacts[i], host.contacts[2 * i + 1]));
}

// ---- channels ----

TEST_F(DataStoreTest, ChannelFixtureLoadsByPosition) {
  const std::string fixture = fixtureBytes("channels2.hex");
  ASSERT_EQ(fixture.size(), 3 * DataStore::CHANNEL_RECORD_SIZE);
  put("/channels2", fixture);
  FakeHost host;
  store.loadChannels(host);
  // The index handed to the host is the record's position in the file, counted from 0.
  ASSERT_EQ(host.channel_indexes, (std::vector<int>{0, 1, 2}));
  EXPECT_STREQ(host.channels[0].name, "General");
  EXPECT_EQ(host.channels[0].channel.secret[0], 0xC0);
  EXPECT_EQ(host.channels[0].channel.secret[15], 0xCC);
  // The first channel has a 16-byte secret, and the rest of its 32-byte field stays zero; the
  // second fills all 32 bytes.
  EXPECT_EQ(host.channels[0].channel.secret[16], 0);
  EXPECT_STREQ(host.channels[1].name, "#ops");
  for (int i = 0; i < 32; i++) EXPECT_EQ(host.channels[1].channel.secret[i], 0x20 + i);
  EXPECT_STREQ(host.channels[2].name, "abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_EQ(host.channels[2].channel.secret[31], 0x5A);

  ASSERT_TRUE(store.saveChannels(host));
  std::string expected = fixture;
  // The first four bytes of a record are not kept on loading and are written as 0. The fixture has
  // to be adjusted in its first record to match.
  for (int i = 0; i < 4; i++) expected[size_t(i)] = 0;
  EXPECT_EQ(file("/channels2"), expected);

  // Saving stops at the first index the host does not have.
  host.channels.resize(2);
  ASSERT_TRUE(store.saveChannels(host));
  EXPECT_EQ(file("/channels2"), expected.substr(0, 2 * DataStore::CHANNEL_RECORD_SIZE));

  for (size_t len = 0; len <= expected.size(); len++) {
    put("/channels2", expected.substr(0, len));
    FakeHost cut;
    store.loadChannels(cut);
    EXPECT_EQ(cut.channel_indexes.size(), len / DataStore::CHANNEL_RECORD_SIZE) << len;
  }
}

TEST_F(DataStoreTest, ChannelHostRefusalStopsLoading) {
  std::string many;
  // Makes 45 records, five more than the host accepts. It takes indexes 0 to 39, and the refusal
  // of index 40 ends the loading.
  for (int i = 0; i < 45; i++) many += withByte(std::string(DataStore::CHANNEL_RECORD_SIZE, 0), 4, 'a');
  put("/channels2", many);
  FakeHost host;
  store.loadChannels(host);
  EXPECT_EQ(host.channel_indexes.size(), 40u);
  EXPECT_EQ(host.channel_indexes.back(), 39);
}

// ---- failed saves keep the previous file ----

TEST_F(DataStoreTest, FailedSaveKeepsThePreviousFileWhole) {
  FakeHost host;
  for (uint32_t i = 0; i < 350; i++) host.contacts.push_back(makeContact(i));  // larger than a buffer
  ASSERT_TRUE(store.saveContacts(host));
  const std::string contacts = file("/contacts3");
  FakeHost few;
  few.contacts.push_back(makeContact(7));  // small enough to fail only at the flush
  // The large save outgrows the buffer and fails while writing, the single contact when the buffer
  // is flushed. The link is planted anew in each round, because a failed save must also remove its
  // temporary file.
  for (FakeHost* h : {&host, &few}) {
    breakNextWrite("/contacts3");
    EXPECT_FALSE(store.saveContacts(*h));
    EXPECT_EQ(file("/contacts3"), contacts);
    EXPECT_FALSE(tempLeft("/contacts3"));
  }

  host.channels.resize(3);
  ASSERT_TRUE(store.saveChannels(host));
  const std::string channels = file("/channels2");
  breakNextWrite("/channels2");
  EXPECT_FALSE(store.saveChannels(host));
  EXPECT_EQ(file("/channels2"), channels);

  NodePrefs prefs;
  strcpy(prefs.node_name, "first");
  ASSERT_TRUE(store.savePrefs(prefs));
  const std::string text = file("/prefs.json");
  strcpy(prefs.node_name, "second");
  breakNextWrite("/prefs.json");
  EXPECT_FALSE(store.savePrefs(prefs));
  EXPECT_EQ(file("/prefs.json"), text);

  // The remaining 30 bytes are zero. The file name takes the first eight bytes of the key as hex
  // digits, which gives ABCD000000000000.
  const uint8_t key[32] = {0xAB, 0xCD};
  const uint8_t blob[3] = {1, 2, 3};
  ASSERT_TRUE(store.putBlobByKey(key, 32, blob, 3));
  breakNextWrite("/bl/ABCD000000000000");
  // The replacement has two bytes and the stored blob three, so the length read back below tells
  // which of them is on disk.
  EXPECT_FALSE(store.putBlobByKey(key, 32, blob, 2));
  uint8_t out[255];
  EXPECT_EQ(store.getBlobByKey(key, 32, out), 3);
}

// ---- blobs ----

TEST_F(DataStoreTest, BlobNamesComeFromTheKeyDigitsOnly) {
  uint8_t key[32];
  // The values run past 0xFF and wrap: byte 15 is 0xFF and byte 16 is 0x00. The name uses bytes 0
  // to 7, F0 to F7.
  for (int i = 0; i < 32; i++) key[i] = uint8_t(0xF0 + i);
  const uint8_t first[4] = {9, 8, 7, 6};
  const uint8_t second[2] = {5, 4};
  ASSERT_TRUE(store.putBlobByKey(key, 32, first, 4));
  EXPECT_EQ(file("/bl/F0F1F2F3F4F5F6F7"), std::string("\x09\x08\x07\x06"));
  ASSERT_TRUE(store.putBlobByKey(key, 32, second, 2));
  uint8_t out[255];
  // A length of 2 shows that the shorter blob replaced the file whole; overwriting in place would
  // have left the last two of the old four bytes behind.
  ASSERT_EQ(store.getBlobByKey(key, 32, out), 2);
  EXPECT_EQ(memcmp(out, second, 2), 0);

  // As raw characters these bytes would spell a path out of the blob directory. Written as hex
  // they become 2E2E2F, an ordinary name, and a key shorter than eight bytes is not padded.
  const uint8_t dots[3] = {'.', '.', '/'};
  ASSERT_TRUE(store.putBlobByKey(dots, 3, first, 1));
  EXPECT_EQ(file("/bl/2E2E2F"), "\x09");
  // An empty key gives no name, so reading yields 0 bytes and writing is refused, as it is for a
  // negative length.
  EXPECT_EQ(store.getBlobByKey(dots, 0, out), 0);
  EXPECT_FALSE(store.putBlobByKey(dots, 0, first, 1));
  EXPECT_FALSE(store.putBlobByKey(dots, -5, first, 1));

  EXPECT_TRUE(store.deleteBlobByKey(key, 32));
  EXPECT_EQ(store.getBlobByKey(key, 32, out), 0);
  // Deleting a blob that is already gone counts as success, so callers need not check for it
  // first.
  EXPECT_TRUE(store.deleteBlobByKey(key, 32));
}

TEST_F(DataStoreTest, BlobReadsStopAt255Bytes) {
  const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Written past the store, to get a file longer than the output buffer holds. Reading must stop
  // at 255 of the 300 bytes.
  put("/bl/0102030405060708", std::string(300, 'x'));
  uint8_t out[DataStore::MAX_BLOB_SIZE];
  EXPECT_EQ(store.getBlobByKey(key, 8, out), 255);
  const uint8_t empty[1] = {0};
  ASSERT_TRUE(store.putBlobByKey(key, 8, empty, 0));
  // A stored blob of length 0 reads back as 0, the same answer as for a key with no blob; callers
  // cannot tell the two apart.
  EXPECT_EQ(store.getBlobByKey(key, 8, out), 0);
}

// ---- preferences ----

TEST_F(DataStoreTest, OlderPreferencesRecordIsTakenOverOnce) {
  const std::string legacy = fixtureBytes("new_prefs.hex");
  ASSERT_EQ(legacy.size(), DataStore::LEGACY_PREFS_SIZE);
  put("/new_prefs", legacy);

  NodePrefs p;
  // With no "/prefs.json" in place, loading falls back to the older record and also writes the
  // values out as "/prefs.json", which the second half of the test relies on.
  store.loadPrefs(p);
  EXPECT_FLOAT_EQ(p.airtime_factor, 2.0f);
  EXPECT_STREQ(p.node_name, "Legacy Node");
  EXPECT_DOUBLE_EQ(p.node_lat, 47.123456);
  EXPECT_DOUBLE_EQ(p.node_lon, -122.5);
  EXPECT_FLOAT_EQ(p.freq, 869.525f);
  EXPECT_EQ(p.sf, 10);
  EXPECT_EQ(p.cr, 6);
  EXPECT_EQ(p._client_repeat, 1);
  EXPECT_TRUE(p.isRepeatEn());
  EXPECT_EQ(p.manual_add_contacts, 1);
  EXPECT_FLOAT_EQ(p.bw, 125.0f);
  EXPECT_EQ(p.tx_power_dbm, -3);
  EXPECT_EQ(p.telemetry_mode_base, 2);
  EXPECT_EQ(p.telemetry_mode_loc, 1);
  EXPECT_EQ(p.telemetry_mode_env, 2);
  EXPECT_FLOAT_EQ(p.rx_delay_base, 3.5f);
  EXPECT_EQ(p.advert_loc_policy, 1);
  EXPECT_EQ(p.multi_acks, 1);
  EXPECT_EQ(p.path_hash_mode, 1);
  EXPECT_EQ(p.ble_pin, 654321u);
  EXPECT_EQ(p.buzzer_quiet, 1);
  EXPECT_EQ(p.gps_enabled, 1);
  EXPECT_EQ(p.gps_interval, 3600u);
  EXPECT_EQ(p.autoadd_config, 0x1E);
  EXPECT_EQ(p.autoadd_max_hops, 3);
  EXPECT_EQ(p.rx_boosted_gain, 0);
  EXPECT_STREQ(p.default_scope_name, "#region");
  for (int i = 0; i < 16; i++) EXPECT_EQ(p.default_scope_key[i], 0xF0 + i);

  // "/prefs.json" now exists and wins; the older record stays but is ignored.
  {
    std::string text = file("/prefs.json");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.find("name:\"Legacy Node\""), std::string::npos);
  }
  // Byte 60 holds sf. It is changed from 10 to 7, so reading the older record a second time would
  // show up as 7 below.
  put("/new_prefs", withByte(legacy, 60, 7));
  NodePrefs again;
  store.loadPrefs(again);
  EXPECT_EQ(again.sf, 10);
  EXPECT_STREQ(again.node_name, "Legacy Node");
  EXPECT_EQ(file("/new_prefs").size(), legacy.size());
}

TEST_F(DataStoreTest, CutOlderRecordFillsOnlyWholeFields) {
  const std::string legacy = fixtureBytes("new_prefs.hex");
  for (size_t len = 0; len <= legacy.size(); len++) {
    ::unlink(root.host("/prefs.json").c_str());
    // The previous round's load has written "/prefs.json", which would win over this record; that
    // is why it is unlinked at the start of each round.
    put("/new_prefs", legacy.substr(0, len));
    NodePrefs p;
    p.freq = 100.0f;
    p.node_lat = 1.0;
    p.gps_interval = 77;
    strcpy(p.default_scope_name, "keep");
    store.loadPrefs(p);
    // A field is taken over once its last byte is present. The frequency occupies bytes 56 to 59,
    // so 59 bytes leave the preset 100 and 60 bytes bring 869.525.
    EXPECT_EQ(p.freq, len >= 60 ? 869.525f : 100.0f) << len;
    EXPECT_EQ(p.node_lat, len >= 48 ? 47.123456 : 1.0) << len;
    EXPECT_EQ(p.gps_interval, len >= 90 ? 3600u : 77u) << len;
    EXPECT_STREQ(p.default_scope_name, len >= 124 ? "#region" : "keep") << len;
    EXPECT_EQ(p.isRepeatEn(), len >= 63) << len;
  }
  // Names without a terminator, a NaN where a number belongs.
  std::string damaged = legacy;
  // Fills all 32 bytes of the name, offsets 4 to 35, so the loader has to cut it to 31 characters
  // and a terminator.
  for (size_t i = 4; i < 36; i++) damaged[i] = 'N';
  const float nan = NAN;
  memcpy(&damaged[56], &nan, 4);
  ::unlink(root.host("/prefs.json").c_str());
  put("/new_prefs", damaged);
  NodePrefs p;
  p.freq = 100.0f;
  store.loadPrefs(p);
  EXPECT_EQ(strlen(p.node_name), 31u);
  // The NaN is passed over and the value set beforehand stays, as if the field were missing.
  EXPECT_EQ(p.freq, 100.0f);
}

TEST_F(DataStoreTest, PreferencesRoundTripThroughTheFile) {
  NodePrefs p;
  strcpy(p.node_name, "file node");
  p.freq = 433.175f;
  p.tx_power_dbm = -9;
  p.setRepeatEn(true);
  ASSERT_TRUE(store.savePrefs(p));
  NodePrefs q;
  store.loadPrefs(q);
  EXPECT_STREQ(q.node_name, "file node");
  // Compared exactly and not within a tolerance: the text in the file must carry enough digits to
  // give back the same float.
  EXPECT_EQ(q.freq, 433.175f);
  EXPECT_EQ(q.tx_power_dbm, -9);
  EXPECT_TRUE(q.isRepeatEn());
  // No file at all leaves the values as they were.
  ::unlink(root.host("/prefs.json").c_str());
  NodePrefs untouched;
  untouched.sf = 12;
  store.loadPrefs(untouched);
  EXPECT_EQ(untouched.sf, 12);
}

// ---- file system ----

TEST_F(DataStoreTest, FormatEmptiesTheRootWithoutFollowingLinks) {
  ScratchDir outside;
  writeHostFile(outside.path() + "/keep", "precious");
  FakeHost host;
  host.contacts.push_back(makeContact(1));
  ASSERT_TRUE(store.saveContacts(host));
  const uint8_t key[8] = {1};
  ASSERT_TRUE(store.putBlobByKey(key, 8, key, 8));
  ::mkdir(root.host("/a").c_str(), 0700);
  ::mkdir(root.host("/a/b").c_str(), 0700);
  writeHostFile(root.host("/a/b/c"), "x");
  // The link leads from inside the root to a directory outside it. If formatting descended through
  // it, "keep" would be deleted; removing the link itself is what is wanted.
  ASSERT_EQ(symlink(outside.path().c_str(), root.host("/a/link").c_str()), 0);

  ASSERT_TRUE(store.formatFileSystem());
  File dir = root.fs.open("/", "r");
  ASSERT_TRUE(dir && dir.isDirectory());
  struct stat st {};
  EXPECT_EQ(lstat(root.host("/a").c_str(), &st), -1);
  EXPECT_EQ(readHostFile(outside.path() + "/keep"), "precious");
  // rmdir succeeds on an empty directory alone, so it proves that nothing was left, links
  // included. It also removes the root, which is why the next line makes it again.
  EXPECT_EQ(::rmdir(root.dir.path().c_str()), 0) << "root not empty";
  ::mkdir(root.dir.path().c_str(), 0700);

  // The next blob write creates "/bl" again.
  ASSERT_TRUE(store.putBlobByKey(key, 8, key, 3));
  EXPECT_EQ(file("/bl/0100000000000000").size(), 3u);
}

using testsupport::setImmutable;

TEST_F(DataStoreTest, FormatReportsAnEntryItCannotRemove) {
  ::mkdir(root.host("/locked").c_str(), 0700);
  writeHostFile(root.host("/locked/file"), "x");
  // A read-only directory stops an ordinary user; the superuser needs an immutable file.
  bool superuser = geteuid() == 0;
  // Permission bits do not stop the superuser, so the flag takes their place. Where it cannot be
  // set there is nothing to make the removal fail, and the test is skipped.
  if (superuser && !setImmutable(root.host("/locked/file"), true)) {
    GTEST_SKIP() << "this file system cannot make a file immutable";
  }
  // Removing a file needs write permission on its directory, so taking that away from "/locked"
  // protects the file within.
  if (!superuser) ::chmod(root.host("/locked").c_str(), 0500);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(store.formatFileSystem());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MeshFS: cannot remove "), std::string::npos) << out;
  // The flag and the mode are undone so that the scratch directory can be cleared away afterwards.
  if (superuser) setImmutable(root.host("/locked/file"), false);
  ::chmod(root.host("/locked").c_str(), 0700);
}

TEST_F(DataStoreTest, PlainFileOperations) {
  put("/note", "abc");
  File f = store.openRead("/note");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.size(), 3u);
  f.close();
  EXPECT_TRUE(store.removeFile("/note"));
  EXPECT_FALSE(store.removeFile("/note"));
  EXPECT_FALSE(store.openRead("/note"));
  // A path that climbs out of the root must not open, even though the host may well have a file
  // there.
  EXPECT_FALSE(store.openRead("/../etc/passwd"));
  EXPECT_EQ(store.getSecondaryFS(), nullptr);
  // There is no secondary file system here, so the pointer passed is null and the call has to
  // answer false without using it.
  EXPECT_FALSE(store.removeFile(store.getSecondaryFS(), "/x"));
  EXPECT_EQ(store.getStorageUsedKb(), 0u);
  EXPECT_EQ(store.getStorageTotalKb(), 0u);
}

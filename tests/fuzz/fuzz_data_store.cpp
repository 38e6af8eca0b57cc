// Loads arbitrary bytes as the node's files (key pair, contacts, channels, a keyed blob, the older
// binary preferences record or the preferences text) from a scratch tree in memory. Beyond the
// sanitizers it checks that every name loaded is terminated, and that what was loaded saves and
// loads back unchanged: contacts, channels, the blob, and preferences taken over from the older
// record.
//
// Input: byte 0 says which files exist (bit 0 key pair, 1 contacts, 2 channels, 3 older record,
// 4 preferences text, 5 blob), byte 1 the blob key's length; then the key, then each existing file
// as [16-bit little-endian length][bytes], in that order.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DataStore.h"
#include "helpers/portduino/PortduinoRTCClock.h"
#include "storage/FakeHost.h"
#include "storage/MemoryStream.h"
#include "support/TempDir.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_data_store: %s\n", what);
    abort();
  }
}

enum FileBit : uint8_t { KEY = 1, CONTACTS = 2, CHANNELS = 4, LEGACY = 8, PREFS = 16, BLOB = 32 };
const struct {
  FileBit bit;
  const char* path;
} FILES[] = {{KEY, "/identity/_main.id"}, {CONTACTS, "/contacts3"}, {CHANNELS, "/channels2"},
             {LEGACY, "/new_prefs"},      {PREFS, "/prefs.json"}, {BLOB, nullptr}};

struct Scratch {
  testsupport::TempDir dir{access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp"};
  PortduinoMeshFS fs;
  PortduinoRTCClock clock;
  Scratch() {
    if (freopen("/dev/null", "w", stdout) == nullptr) perror("stdout");
    fs.setRoot(dir.path());
  }
  std::string host(const std::string& path) const { return dir.path() + path; }
  void empty() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ignored))
      std::filesystem::remove_all(entry.path(), ignored);
    std::filesystem::create_directories(dir.path() + "/identity", ignored);
  }
  void put(const std::string& path, const uint8_t* bytes, size_t len) {
    std::ofstream(host(path), std::ios::binary).write(reinterpret_cast<const char*>(bytes), std::streamsize(len));
  }
};

Scratch& scratch() {
  static auto* s = new Scratch();
  return *s;
}

/// The path of the blob stored under key, as the store names it (by the key's first 8 bytes); empty
/// when the key is refused.
std::string blobPath(const uint8_t* key, size_t key_len) {
  if (key_len == 0) return "";
  char hex[2 * 8 + 1];
  mesh::Utils::toHex(hex, key, key_len < 8 ? key_len : 8);
  return std::string("/bl/") + hex;
}

std::string savedText(NodePrefs& prefs) {
  MemoryStream out;
  prefs.saveSerial(out);
  return out.out;
}

void checkContactsRoundTrip(DataStore& store, const FakeHost& loaded) {
  FakeHost saved = loaded;
  require(store.saveContacts(saved), "saving contacts failed");
  FakeHost again;
  store.loadContacts(again);
  require(again.contacts.size() == loaded.contacts.size(), "contact count changed");
  for (size_t i = 0; i < loaded.contacts.size(); i++) {
    require(memchr(loaded.contacts[i].name, 0, sizeof(loaded.contacts[i].name)) != nullptr,
            "a contact name lost its terminator");
    require(sameStoredFields(again.contacts[i], loaded.contacts[i]), "a contact changed");
  }
}

void checkChannelsRoundTrip(DataStore& store, const FakeHost& loaded) {
  FakeHost saved = loaded;
  require(store.saveChannels(saved), "saving channels failed");
  FakeHost again;
  store.loadChannels(again);
  require(again.channels.size() == loaded.channels.size(), "channel count changed");
  for (size_t i = 0; i < loaded.channels.size(); i++) {
    const ChannelDetails& a = again.channels[i];
    const ChannelDetails& b = loaded.channels[i];
    require(memchr(b.name, 0, sizeof(b.name)) != nullptr, "a channel name lost its terminator");
    require(strcmp(a.name, b.name) == 0 && memcmp(a.channel.secret, b.channel.secret, 32) == 0,
            "a channel changed");
  }
}

void writeSeed(const std::string& dir, const char* name, uint8_t files, const std::vector<std::string>& parts,
               const std::string& key = "") {
  std::string input;
  input.push_back(char(files));
  input.push_back(char(key.size()));
  input += key;
  for (const std::string& p : parts) {
    input.push_back(char(p.size() & 0xFF));
    input.push_back(char(p.size() >> 8));
    input += p;
  }
  std::ofstream(dir + "/" + name, std::ios::binary) << input;
}

std::string hostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Seeds are files the store itself wrote, so that the search starts from well-formed records.
void writeSeeds(const std::string& dir) {
  Scratch& s = scratch();
  s.empty();
  DataStore store(s.fs, s.clock);
  store.begin();
  FakeHost host;
  for (uint32_t i = 0; i < 3; i++) host.contacts.push_back(makeContact(i));
  host.channels.resize(2);
  strcpy(host.channels[0].name, "Public");
  strcpy(host.channels[1].name, "#hike");
  memset(host.channels[1].channel.secret, 0x5A, 16);
  store.saveContacts(host);
  store.saveChannels(host);
  NodePrefs prefs;
  strcpy(prefs.node_name, "seed");
  prefs.freq = 869.618f;
  prefs.sf = 8;
  store.savePrefs(prefs);
  const uint8_t blob[] = {1, 2, 3, 4, 5};
  store.putBlobByKey(reinterpret_cast<const uint8_t*>("keyA"), 4, blob, sizeof(blob));
  std::string key_pair(96, '\x11');
  writeSeed(dir, "all", KEY | CONTACTS | CHANNELS | PREFS | BLOB,
            {key_pair, hostFile(s.host("/contacts3")), hostFile(s.host("/channels2")),
             hostFile(s.host("/prefs.json")), hostFile(s.host(blobPath(reinterpret_cast<const uint8_t*>("keyA"), 4)))},
            "keyA");
  std::string legacy(DataStore::LEGACY_PREFS_SIZE, '\0');
  memcpy(&legacy[4], "old node", 8);
  float freq = 915.0f;
  memcpy(&legacy[56], &freq, 4);
  legacy[60] = 10;
  writeSeed(dir, "legacy", LEGACY, {legacy});
  writeSeed(dir, "cut_records", CONTACTS | CHANNELS,
            {hostFile(s.host("/contacts3")).substr(0, 200), hostFile(s.host("/channels2")).substr(0, 100)});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch();
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Scratch& s = scratch();
  s.empty();
  const uint8_t files = data[0];
  size_t pos = 2;
  const size_t key_len = data[1] <= size - pos ? data[1] : size - pos;
  const uint8_t* key = data + pos;
  pos += key_len;
  for (const auto& f : FILES) {
    if (!(files & f.bit) || size - pos < 2) continue;
    size_t len = size_t(data[pos]) | size_t(data[pos + 1]) << 8;
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::string path = f.path ? f.path : blobPath(key, key_len);
    if (!path.empty()) {
      std::filesystem::create_directories(s.host("/bl"));
      s.put(path, data + pos, len);
    }
    pos += len;
  }

  DataStore store(s.fs, s.clock);
  store.begin();
  mesh::LocalIdentity id;
  store.loadMainIdentity(id);

  NodePrefs prefs;
  store.loadPrefs(prefs);
  require(memchr(prefs.node_name, 0, sizeof(prefs.node_name)) != nullptr, "the node name lost its terminator");
  if ((files & LEGACY) && !(files & PREFS)) {
    // The older record was taken over: the file written for it must load to the preferences as
    // the text holds them (a number beyond what the text can hold is written as "ovf" and dropped).
    NodePrefs reloaded, expected;
    store.loadPrefs(reloaded);
    MemoryStream text(savedText(prefs));
    expected.loadSerial(text);
    require(savedText(reloaded) == savedText(expected), "preferences taken over from the older record changed");
  }

  FakeHost host;
  store.loadContacts(host);
  store.loadChannels(host);
  checkContactsRoundTrip(store, host);
  checkChannelsRoundTrip(store, host);

  uint8_t blob[DataStore::MAX_BLOB_SIZE];
  uint8_t blob_len = store.getBlobByKey(key, int(key_len), blob);
  if (blob_len > 0 && store.putBlobByKey(key, int(key_len), blob, blob_len)) {
    uint8_t again[DataStore::MAX_BLOB_SIZE];
    require(store.getBlobByKey(key, int(key_len), again) == blob_len && memcmp(again, blob, blob_len) == 0,
            "a blob changed");
  }
  return 0;
}

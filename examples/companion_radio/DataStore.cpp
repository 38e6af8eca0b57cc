/*
 * Keeps the node's identity, preferences, contacts, channels and small keyed blobs as files.
 * Contacts and channels are fixed-size little-endian records, streamed one at a time between the
 * file and a DataStoreHost, so no whole list is held here. Saves other than the identity's write
 * through a FileReplacement and end in commitSave(), which either commits or abandons it and
 * records the reason in _save_failure. Preferences fall back to an older binary record when the
 * current file does not exist.
 */
#include "DataStore.h"

#include <Log.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Utils.h"

namespace {

const char* const PREFS_FILE = "/prefs.json";
const char* const LEGACY_PREFS_FILE = "/new_prefs";
const char* const CONTACTS_FILE = "/contacts3";
const char* const CHANNELS_FILE = "/channels2";

// Contact record, 152 bytes.
constexpr size_t C_ID = 0, C_NAME = 32, C_TYPE = 64, C_FLAGS = 65, C_RESERVED = 66, C_SYNC_SINCE = 67,
                 C_OUT_PATH_LEN = 71, C_LAST_ADVERT = 72, C_OUT_PATH = 76, C_LASTMOD = 140, C_GPS_LAT = 144,
                 C_GPS_LON = 148;
// Channel record, 68 bytes.
constexpr size_t CH_RESERVED = 0, CH_NAME = 4, CH_SECRET = 36;

// Writes the low byte first whatever the host's byte order, so files can move between machines:
// 0x11223344 is stored as 44 33 22 11.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A stored name may lack its terminator (a damaged file); the last byte of the field always ends it.
void copyStoredText(char* dest, const uint8_t* src, size_t size) {
  memcpy(dest, src, size);
  dest[size - 1] = 0;
}

// Fields are placed by offset instead of copying the struct, so compiler padding cannot change the
// file. Some offsets are unaligned, such as sync_since at 67, which is why put32 works byte by
// byte. decodeContact must mirror each change made here.
void encodeContact(const ContactInfo& c, uint8_t* rec) {
  memcpy(rec + C_ID, c.id.pub_key, 32);
  memcpy(rec + C_NAME, c.name, 32);
  rec[C_TYPE] = c.type;
  rec[C_FLAGS] = c.flags;
  // Written as zero so that no stale buffer byte reaches the file; decodeContact ignores it.
  rec[C_RESERVED] = 0;
  put32(rec + C_SYNC_SINCE, c.sync_since);
  rec[C_OUT_PATH_LEN] = c.out_path_len;
  put32(rec + C_LAST_ADVERT, c.last_advert_timestamp);
  memcpy(rec + C_OUT_PATH, c.out_path, 64);
  put32(rec + C_LASTMOD, c.lastmod);
  put32(rec + C_GPS_LAT, uint32_t(c.gps_lat));
  put32(rec + C_GPS_LON, uint32_t(c.gps_lon));
}

ContactInfo decodeContact(const uint8_t* rec) {
  ContactInfo c;
  c.id = mesh::Identity(rec + C_ID);
  copyStoredText(c.name, rec + C_NAME, sizeof(c.name));
  c.type = rec[C_TYPE];
  c.flags = rec[C_FLAGS];
  c.sync_since = get32(rec + C_SYNC_SINCE);
  c.out_path_len = rec[C_OUT_PATH_LEN];
  c.last_advert_timestamp = get32(rec + C_LAST_ADVERT);
  memcpy(c.out_path, rec + C_OUT_PATH, 64);
  c.lastmod = get32(rec + C_LASTMOD);
  c.gps_lat = int32_t(get32(rec + C_GPS_LAT));
  c.gps_lon = int32_t(get32(rec + C_GPS_LON));
  return c;
}

void encodeChannel(const ChannelDetails& ch, uint8_t* rec) {
  memset(rec + CH_RESERVED, 0, 4);
  memcpy(rec + CH_NAME, ch.name, 32);
  memcpy(rec + CH_SECRET, ch.channel.secret, 32);
}

ChannelDetails decodeChannel(const uint8_t* rec) {
  ChannelDetails ch;
  copyStoredText(ch.name, rec + CH_NAME, sizeof(ch.name));
  memcpy(ch.channel.secret, rec + CH_SECRET, 32);
  return ch;
}

// The fields of the older binary preferences record that lie wholly inside the bytes read.
class LegacyPrefsReader {
 public:
  LegacyPrefsReader(const uint8_t* rec, size_t len) : _rec(rec), _len(len) {}

  // A field counts only when its last byte was read. With 62 bytes read, offset 61 is present and
  // 62 is not, and a four-byte field at 60 is rejected whole. The take methods then leave the
  // destination at its earlier value.
  bool has(size_t offset, size_t width) const { return offset + width <= _len; }
  void take(size_t offset, uint8_t& v) const {
    if (has(offset, 1)) v = _rec[offset];
  }
  void take(size_t offset, int8_t& v) const {
    if (has(offset, 1)) v = int8_t(_rec[offset]);
  }
  void take(size_t offset, uint32_t& v) const {
    if (has(offset, 4)) v = get32(_rec + offset);
  }
  template <typename T>
  void takeNumber(size_t offset, T& v) const {  // float or double in host order; non-finite is ignored
    T read;
    if (!has(offset, sizeof(T))) return;
    memcpy(&read, _rec + offset, sizeof(T));
    // A NaN or infinity from a damaged record would otherwise spread into later arithmetic, so the
    // current value stays.
    if (std::isfinite(read)) v = read;
  }
  void takeText(size_t offset, char* dest, size_t size) const {
    if (has(offset, size)) copyStoredText(dest, _rec + offset, size);
  }
  void takeBytes(size_t offset, uint8_t* dest, size_t size) const {
    if (has(offset, size)) memcpy(dest, _rec + offset, size);
  }

 private:
  const uint8_t* _rec;
  size_t _len;
};

}  // namespace

DataStore::DataStore(PortduinoMeshFS& fs, mesh::RTCClock& clock)
    : _fs(&fs), _clock(&clock), identity_store(fs, "/identity") {}

// Creates the blob directory, which must exist before blobs are saved, then clears leftovers in
// each directory written to.
void DataStore::begin() {
  _fs->mkdir("/bl");
  // A save killed part-way leaves its temporary file; nothing would remove it before the next save
  // of the same file, which may never come.
  for (const char* dir : {"/", "/identity", "/bl"}) _fs->removeStaleReplacements(dir);
}

bool DataStore::loadMainIdentity(mesh::LocalIdentity& identity) {
  return identity_store.load("_main", identity);
}

bool DataStore::saveMainIdentity(const mesh::LocalIdentity& identity) {
  return identity_store.save("_main", identity);
}

// ---- preferences ----

void DataStore::loadPrefs(NodePrefs& prefs) {
  if (_fs->exists(PREFS_FILE)) {
    FileStream in(_fs->open(PREFS_FILE, "r"));
    // A failed parse is only logged: values read before the failure stay in prefs, and the older
    // record is not tried.
    if (in && !prefs.loadSerial(in)) log_w("DataStore: %s is damaged; kept what could be read", PREFS_FILE);
  } else if (_fs->exists(LEGACY_PREFS_FILE)) {
    loadLegacyPrefs(prefs);
    // From now on "/prefs.json" exists and the older record is ignored.
    if (!savePrefs(prefs))
      log_w("DataStore: cannot save %s; the older record is read again next time", saveFailure());
  }
}

// Offsets are fixed by the old format, but takeNumber, takeText and takeBytes get their widths
// from the NodePrefs members. Changing such a member's type or size would misread old files.
void DataStore::loadLegacyPrefs(NodePrefs& prefs) {
  File file = _fs->open(LEGACY_PREFS_FILE, "r");
  if (!file) return;
  uint8_t rec[LEGACY_PREFS_SIZE];
  // The length is what was actually read, so a shorter file supplies just its leading fields.
  LegacyPrefsReader r(rec, file.read(rec, sizeof(rec)));
  r.takeNumber(0, prefs.airtime_factor);
  r.takeText(4, prefs.node_name, sizeof(prefs.node_name));
  r.takeNumber(40, prefs.node_lat);
  r.takeNumber(48, prefs.node_lon);
  r.takeNumber(56, prefs.freq);
  r.take(60, prefs.sf);
  r.take(61, prefs.cr);
  r.take(62, prefs._client_repeat);
  r.take(63, prefs.manual_add_contacts);
  r.takeNumber(64, prefs.bw);
  r.take(68, prefs.tx_power_dbm);
  r.take(69, prefs.telemetry_mode_base);
  r.take(70, prefs.telemetry_mode_loc);
  r.take(71, prefs.telemetry_mode_env);
  r.takeNumber(72, prefs.rx_delay_base);
  r.take(76, prefs.advert_loc_policy);
  r.take(77, prefs.multi_acks);
  r.take(78, prefs.path_hash_mode);
  r.take(80, prefs.ble_pin);
  r.take(84, prefs.buzzer_quiet);
  r.take(85, prefs.gps_enabled);
  r.take(86, prefs.gps_interval);
  r.take(90, prefs.autoadd_config);
  r.take(91, prefs.autoadd_max_hops);
  r.take(92, prefs.rx_boosted_gain);
  r.takeText(93, prefs.default_scope_name, sizeof(prefs.default_scope_name));
  r.takeBytes(124, prefs.default_scope_key, sizeof(prefs.default_scope_key));
  // Applied only if the byte was in the file; otherwise the current repeat setting stands.
  if (r.has(62, 1)) prefs.setRepeatEn(prefs._client_repeat != 0);
}

bool DataStore::savePrefs(NodePrefs& prefs) {
  FileReplacement out = openWrite(*_fs, PREFS_FILE);
  return commitSave(out, out && prefs.saveSerial(out), PREFS_FILE);
}

// Common end of the saves. A commit is tried only if all writes succeeded, so a partial file does
// not replace the good one.
bool DataStore::commitSave(FileReplacement& out, bool written, const char* file) {
  if (written && out.commit()) return true;
  out.abandon();
  // Falls back to EIO when no error was recorded, because strerror(0) would describe success. The
  // text stays until the next failed save overwrites it.
  snprintf(_save_failure, sizeof(_save_failure), "%s: %s", file, strerror(out.error() ? out.error() : EIO));
  return false;
}

// ---- contacts and channels ----

void DataStore::loadContacts(DataStoreHost& host) {
  File file = _fs->open(CONTACTS_FILE, "r");
  if (!file) return;
  uint8_t rec[CONTACT_RECORD_SIZE];
  // A trailing partial record (a cut file) is ignored.
  while (file.read(rec, sizeof(rec)) == sizeof(rec)) {
    // The host ends loading early by returning false, for example when it can take no more.
    if (!host.onContactLoaded(decodeContact(rec))) break;
  }
}

// Asks the host for index 0, 1, 2 and so on until it returns false. Contacts the filter rejects
// are skipped without leaving a gap, so a record's position has no meaning here. A failed write
// also ends the loop.
bool DataStore::saveContacts(DataStoreHost& host, ContactFilter filter) {
  FileReplacement out = openWrite(*_fs, CONTACTS_FILE);
  bool ok = bool(out);
  ContactInfo c;
  for (uint32_t idx = 0; ok && host.getContactForSave(idx, c); idx++) {
    if (filter && !filter(c)) continue;
    uint8_t rec[CONTACT_RECORD_SIZE];
    encodeContact(c, rec);
    ok = out.writeAll(rec, sizeof(rec));
  }
  return commitSave(out, ok, CONTACTS_FILE);
}

void DataStore::loadChannels(DataStoreHost& host) {
  File file = _fs->open(CHANNELS_FILE, "r");
  if (!file) return;
  uint8_t rec[CHANNEL_RECORD_SIZE];
  // A record's position is its channel index; the index is one byte, so at most 256 records count.
  for (unsigned idx = 0; idx <= 0xFF && file.read(rec, sizeof(rec)) == sizeof(rec); idx++) {
    if (!host.onChannelLoaded(uint8_t(idx), decodeChannel(rec))) break;
  }
}

bool DataStore::saveChannels(DataStoreHost& host) {
  FileReplacement out = openWrite(*_fs, CHANNELS_FILE);
  bool ok = bool(out);
  ChannelDetails ch;
  // Nothing may be skipped here, since loadChannels() takes the index from the record's position.
  // The wider counter matters: a uint8_t would wrap from 255 to 0 and never end the loop.
  for (unsigned idx = 0; ok && idx <= 0xFF && host.getChannelForSave(uint8_t(idx), ch); idx++) {
    uint8_t rec[CHANNEL_RECORD_SIZE];
    encodeChannel(ch, rec);
    ok = out.writeAll(rec, sizeof(rec));
  }
  return commitSave(out, ok, CHANNELS_FILE);
}

// ---- blobs ----

// Only hexadecimal digits of the key go into the name, so no key can reach outside "/bl/".
bool DataStore::makeBlobPath(const uint8_t key[], int key_len, char* path, size_t size) {
  // Only the first eight key bytes name the file, so keys that agree in those share one blob.
  int n = key_len < 8 ? key_len : 8;
  // Room for "/bl/", two digits per byte and the terminator: 4 + 16 + 1 = 21 bytes for a full
  // prefix. An empty or negative key length is refused.
  if (n < 1 || size < 4 + 2 * size_t(n) + 1) return false;
  memcpy(path, "/bl/", 4);
  mesh::Utils::toHex(path + 4, key, size_t(n));
  return true;
}

// dest_buf must have room for MAX_BLOB_SIZE bytes, as no size is passed. A result of 0 covers an
// unusable key, a missing file and an empty one alike.
uint8_t DataStore::getBlobByKey(const uint8_t key[], int key_len, uint8_t dest_buf[]) {
  char path[BLOB_PATH_SIZE];
  if (!makeBlobPath(key, key_len, path, sizeof(path)) || !_fs->exists(path)) return 0;
  File file = _fs->open(path, "r");
  return file ? uint8_t(file.read(dest_buf, MAX_BLOB_SIZE)) : 0;
}

bool DataStore::putBlobByKey(const uint8_t key[], int key_len, const uint8_t src_buf[], uint8_t len) {
  char path[BLOB_PATH_SIZE];
  if (!makeBlobPath(key, key_len, path, sizeof(path))) return false;
  FileReplacement out = openWrite(*_fs, path);
  return commitSave(out, out && out.writeAll(src_buf, len), path);
}

// Returns true even when there was no such blob, so the result does not tell whether a file was
// removed.
bool DataStore::deleteBlobByKey(const uint8_t key[], int key_len) {
  char path[BLOB_PATH_SIZE];
  if (makeBlobPath(key, key_len, path, sizeof(path))) _fs->remove(path);
  return true;
}

// ---- plain files ----

File DataStore::openRead(PortduinoMeshFS* fs, const char* filename) {
  // A null file system yields an empty File, which callers can test like a failed open.
  return fs ? fs->open(filename, "r") : File();
}

bool DataStore::removeFile(PortduinoMeshFS* fs, const char* filename) { return fs && fs->remove(filename); }

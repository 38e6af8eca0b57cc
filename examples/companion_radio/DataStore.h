#pragma once
#include <Identity.h>
#include <RTCClock.h>
#include <helpers/ChannelDetails.h>
#include <helpers/ContactInfo.h>
#include <helpers/IdentityStore.h>
#include <helpers/portduino/PortduinoMeshFS.h>

#include <cstdint>

#include "NodePrefs.h"

/// The owner of the contacts and channels: the store hands it records one by one and asks for them back.
class DataStoreHost {
 public:
  /// Takes one loaded contact; false means no room (loading stops).
  virtual bool onContactLoaded(const ContactInfo& contact) = 0;
  /// Fills contact with the one at position idx; false when there is none.
  virtual bool getContactForSave(uint32_t idx, ContactInfo& contact) = 0;
  /// Takes the channel with index channel_idx; false stops loading.
  virtual bool onChannelLoaded(uint8_t channel_idx, const ChannelDetails& channel) = 0;
  /// Fills channel with channel channel_idx; false when there is none.
  virtual bool getChannelForSave(uint8_t channel_idx, ChannelDetails& channel) = 0;

 protected:
  ~DataStoreHost() = default;
};

/// Chooses the contacts that are saved; false skips a contact.
using ContactFilter = bool (*)(const ContactInfo& contact);

/// The node's files: key pair, preferences, contacts, channels and keyed blobs. Every save replaces its
/// file as a whole, so an interrupted save leaves the previous file in place.
class DataStore {
 public:
  static constexpr size_t CONTACT_RECORD_SIZE = 152;
  static constexpr size_t CHANNEL_RECORD_SIZE = 68;
  static constexpr size_t LEGACY_PREFS_SIZE = 140;
  static constexpr size_t MAX_BLOB_SIZE = 255;

  DataStore(PortduinoMeshFS& fs, mesh::RTCClock& clock);

  void begin();

  /// The file and the system's reason of the last save that failed ("/prefs.json: Read-only file
  /// system"), for the warning its caller gives.
  const char* saveFailure() const { return _save_failure; }

  bool loadMainIdentity(mesh::LocalIdentity& identity);
  bool saveMainIdentity(const mesh::LocalIdentity& identity);

  /// Reads "/prefs.json" over the values prefs holds; without it, takes over the older binary record once.
  void loadPrefs(NodePrefs& prefs);
  bool savePrefs(NodePrefs& prefs);

  void loadContacts(DataStoreHost& host);
  /// Writes the host's contacts (those the filter keeps, when one is given); false when the file could
  /// not be replaced (the previous one then stays).
  bool saveContacts(DataStoreHost& host, ContactFilter filter = nullptr);
  void loadChannels(DataStoreHost& host);
  bool saveChannels(DataStoreHost& host);

  /// Copies the blob stored under key into dest_buf (room for MAX_BLOB_SIZE bytes); its length, 0 if none.
  uint8_t getBlobByKey(const uint8_t key[], int key_len, uint8_t dest_buf[]);
  bool putBlobByKey(const uint8_t key[], int key_len, const uint8_t src_buf[], uint8_t len);
  bool deleteBlobByKey(const uint8_t key[], int key_len);

  File openRead(const char* filename) { return openRead(_fs, filename); }
  File openRead(PortduinoMeshFS* fs, const char* filename);
  bool removeFile(const char* filename) { return removeFile(_fs, filename); }
  bool removeFile(PortduinoMeshFS* fs, const char* filename);
  bool formatFileSystem() { return _fs->format(); }
  PortduinoMeshFS* getSecondaryFS() const { return _fsExtra; }
  uint32_t getStorageUsedKb() const { return 0; }
  uint32_t getStorageTotalKb() const { return 0; }

 private:
  static constexpr size_t BLOB_PATH_SIZE = 24;

  static bool makeBlobPath(const uint8_t key[], int key_len, char* path, size_t size);
  void loadLegacyPrefs(NodePrefs& prefs);
  /// Commits out over file; on failure notes why in saveFailure() and returns false.
  bool commitSave(FileReplacement& out, bool written, const char* file);

  PortduinoMeshFS* _fs;
  PortduinoMeshFS* _fsExtra = nullptr;  // this node keeps everything on one file system
  mesh::RTCClock* _clock;
  IdentityStore identity_store;
  char _save_failure[96] = {};
};

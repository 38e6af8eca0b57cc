/*
 * Plays the application's side of a DataStore in tests, keeping contacts and channels in vectors.
 * The load callbacks copy records in, and the save callbacks hand them out by index, returning
 * false past the end. A filled host can thus be saved, a second one loaded, and their contacts
 * compared with sameStoredFields.
 */
#pragma once
// A DataStoreHost over plain vectors, with an optional limit on how many records it takes.
#include <vector>

#include "DataStore.h"

class FakeHost : public DataStoreHost {
 public:
  std::vector<ContactInfo> contacts;
  std::vector<ChannelDetails> channels;  // index = channel index
  std::vector<int> channel_indexes;      // indexes offered while loading
  size_t contact_room = SIZE_MAX;
  size_t contacts_offered = 0;

  bool onContactLoaded(const ContactInfo& c) override {
    // Counted before the room check, so refused contacts are included: five offers with room for
    // two leave 5 here and two in contacts.
    contacts_offered++;
    if (contacts.size() >= contact_room) return false;
    contacts.push_back(c);
    return true;
  }
  bool getContactForSave(uint32_t idx, ContactInfo& c) override {
    if (idx >= contacts.size()) return false;
    c = contacts[idx];
    return true;
  }
  bool onChannelLoaded(uint8_t idx, const ChannelDetails& ch) override {
    if (idx >= 40) return false;
    channel_indexes.push_back(idx);
    // Channels may arrive with gaps: index 3 on an empty vector makes four entries, with 0 to 2
    // value-initialized.
    if (channels.size() <= idx) channels.resize(idx + 1u);
    channels[idx] = ch;
    return true;
  }
  bool getChannelForSave(uint8_t idx, ChannelDetails& ch) override {
    if (idx >= channels.size()) return false;
    ch = channels[idx];
    return true;
  }
};

/// A contact whose every stored field is derived from seed.
inline ContactInfo makeContact(uint32_t seed) {
  ContactInfo c;
  for (int i = 0; i < 32; i++) c.id.pub_key[i] = uint8_t(seed * 7 + uint32_t(i) + 1);
  snprintf(c.name, sizeof(c.name), "node-%u", seed);
  c.type = uint8_t(1 + seed % 4);
  c.flags = uint8_t(seed);
  // Stays within 0 to 64, the size of out_path; seed 65 gives 0 again.
  c.out_path_len = uint8_t(seed % 65);
  for (int i = 0; i < 64; i++) c.out_path[i] = uint8_t(seed + uint32_t(i));
  c.last_advert_timestamp = 1700000000u + seed;
  c.lastmod = seed;
  c.gps_lat = -int32_t(seed) * 1000;
  c.gps_lon = int32_t(seed) * 2000;
  c.sync_since = seed * 3;
  return c;
}

inline bool sameStoredFields(const ContactInfo& a, const ContactInfo& b) {
  return memcmp(a.id.pub_key, b.id.pub_key, 32) == 0 && strcmp(a.name, b.name) == 0 && a.type == b.type &&
         a.flags == b.flags && a.out_path_len == b.out_path_len && memcmp(a.out_path, b.out_path, 64) == 0 &&
         a.last_advert_timestamp == b.last_advert_timestamp && a.lastmod == b.lastmod &&
         a.gps_lat == b.gps_lat && a.gps_lon == b.gps_lon && a.sync_since == b.sync_since;
}

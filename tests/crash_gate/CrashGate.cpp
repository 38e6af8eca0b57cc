// The crash gate: ombrix-companion processes are killed with SIGKILL at random moments while a
// client drives saves over TCP (bursts of contact puts, name changes, channel changes). After each
// kill, before the node starts again, every file must load whole and hold a state the node could
// have written: for the contacts and channels, the table as it stood at one moment of the client's
// sequence of changes (the old file or a newer one, never a mix or a cut record); for the
// preferences, a complete text with one of the names the client set. The key pair never changes,
// and the node then starts and answers with the same identity.
//
// Half of the runs are killed early, in the middle of changes; the others about when the delayed
// contact write is due, 5 s after the last contact put.
//
// Usage: crash-gate [--kills N] [--parallel P] [--seed S]
#include <getopt.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CompanionProtocol.h"
#include "DataStore.h"
#include "companion_e2e/CompanionProcess.h"
#include "ed25519_keys.h"
#include "helpers/portduino/PortduinoRTCClock.h"

using companion_e2e::Bytes;
using companion_e2e::CompanionNode;

namespace {

constexpr int CONTACT_KEYS = 12;
constexpr uint8_t CHANNEL_SLOTS[] = {1, 2, 3};
constexpr int CONTACT_WRITE_DELAY_MS = 5000;

/// One change the client sent: which record (contact key or channel slot) took which generation.
struct Change {
  int record;
  uint32_t gen;
};

/// The client's changes to one table since the files were last checked, on top of what they held.
struct ChangeLog {
  std::map<int, uint32_t> base;  // record -> generation held when the log started (absent: none)
  std::vector<Change> sent;

  void rebase(const std::map<int, uint32_t>& held) {
    base = held;
    sent.clear();
  }
  /// Whether `stored` is the table as it stood after some prefix of `sent`: each record's stored
  /// state holds for one run of prefix lengths (generations are never reused and nothing is
  /// deleted), and those runs must share a length.
  bool isSnapshot(const std::map<int, uint32_t>& stored, std::string& why) const {
    long lo = 0, hi = long(sent.size());
    std::map<int, bool> records;
    for (const auto& r : stored) records[r.first] = true;
    for (const auto& r : base) records[r.first] = true;
    for (const Change& c : sent) records[c.record] = true;
    for (const auto& entry : records) {
      const int record = entry.first;
      auto s = stored.find(record);
      auto b = base.find(record);
      // States of the record, each with the first prefix length at which it holds.
      std::vector<std::pair<long, long>> states;  // (first prefix length, generation or -1 for absent)
      states.push_back({0, b == base.end() ? -1 : long(b->second)});
      for (size_t j = 0; j < sent.size(); j++)
        if (sent[j].record == record) states.push_back({long(j) + 1, long(sent[j].gen)});
      const long want = s == stored.end() ? -1 : long(s->second);
      bool found = false;
      for (size_t m = 0; m < states.size() && !found; m++) {
        if (states[m].second != want) continue;
        found = true;
        lo = std::max(lo, states[m].first);
        hi = std::min(hi, m + 1 < states.size() ? states[m + 1].first - 1 : long(sent.size()));
      }
      if (!found) {
        why = "record " + std::to_string(record) + " holds a state the client never set";
        return false;
      }
    }
    if (lo > hi) {
      why = "the records come from different moments";
      return false;
    }
    return true;
  }
};

struct Totals {
  std::mutex mu;
  int kills = 0, failures = 0, aimed = 0;
  int contact_files_changed = 0, channel_files_changed = 0, prefs_changed = 0;
  uint64_t commands = 0;
  std::vector<std::string> messages;
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failures++;
    if (messages.size() < 20) messages.push_back(what);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The key pair of contact k, from a fixed seed, so that every key is a valid one.
const uint8_t* contactKey(int k) {
  static uint8_t keys[CONTACT_KEYS][32];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < CONTACT_KEYS; i++) {
      uint8_t seed[32] = {}, prv[64];
      seed[0] = uint8_t(i + 1);
      seed[31] = 0x5C;
      ed25519_create_keypair(keys[i], prv, seed);
    }
  });
  return keys[k];
}

void contactName(char* out, size_t size, int k, uint32_t gen) { snprintf(out, size, "k%dg%u", k, gen); }

Bytes contactPut(int k, uint32_t gen) {
  Bytes f(148, 0);
  f[0] = CMD_CONTACT_PUT;
  memcpy(&f[1], contactKey(k), 32);
  f[33] = 1;     // a chat node
  f[35] = 0xFF;  // no path known
  contactName(reinterpret_cast<char*>(&f[100]), 32, k, gen);
  for (int i = 0; i < 4; i++) {
    f[132 + i] = uint8_t((1700000000u + gen) >> (8 * i));
    f[136 + i] = uint8_t(gen >> (8 * i));
    f[144 + i] = uint8_t(gen >> (8 * i));
  }
  return f;
}

void channelSecret(uint8_t* secret, int slot, uint32_t gen) {
  for (int i = 0; i < 16; i++) secret[i] = uint8_t(gen * 31 + uint32_t(slot) * 7 + uint32_t(i));
}

Bytes channelPut(int slot, uint32_t gen) {
  Bytes f(50, 0);
  f[0] = CMD_CHANNEL_PUT;
  f[1] = uint8_t(slot);
  snprintf(reinterpret_cast<char*>(&f[2]), 32, "c%dg%u", slot, gen);
  channelSecret(&f[34], slot, gen);
  return f;
}

std::string nodeName(uint32_t gen) { return "crash-" + std::to_string(gen); }

Bytes nameSet(uint32_t gen) {
  Bytes f = {CMD_NAME_SET};
  std::string n = nodeName(gen);
  f.insert(f.end(), n.begin(), n.end());
  return f;
}

class GateHost : public DataStoreHost {
 public:
  std::vector<ContactInfo> contacts;
  std::map<int, ChannelDetails> channels;
  bool onContactLoaded(const ContactInfo& c) override {
    contacts.push_back(c);
    return true;
  }
  bool getContactForSave(uint32_t, ContactInfo&) override { return false; }
  bool onChannelLoaded(uint8_t idx, const ChannelDetails& ch) override {
    channels[idx] = ch;
    return true;
  }
  bool getChannelForSave(uint8_t, ChannelDetails&) override { return false; }
};

/// What the files of one node hold, checked record by record.
struct FileState {
  std::map<int, uint32_t> contacts, channels;
  std::string name;
  std::string contacts_bytes, channels_bytes, prefs_bytes;
};

bool readState(const std::string& root, FileState& st, std::string& why) {
  st.contacts_bytes = readFile(root + "/contacts3");
  st.channels_bytes = readFile(root + "/channels2");
  st.prefs_bytes = readFile(root + "/prefs.json");
  if (st.contacts_bytes.size() % DataStore::CONTACT_RECORD_SIZE != 0) {
    why = "the contact file was cut inside a record (" + std::to_string(st.contacts_bytes.size()) + " bytes)";
    return false;
  }
  if (st.channels_bytes.size() % DataStore::CHANNEL_RECORD_SIZE != 0) {
    why = "the channel file was cut inside a record";
    return false;
  }
  PortduinoMeshFS fs;
  fs.setRoot(root);
  PortduinoRTCClock clock;
  DataStore store(fs, clock);
  GateHost host;
  if (!st.contacts_bytes.empty()) store.loadContacts(host);
  if (!st.channels_bytes.empty()) store.loadChannels(host);
  for (const ContactInfo& c : host.contacts) {
    int k = -1;
    for (int i = 0; i < CONTACT_KEYS; i++)
      if (memcmp(c.id.pub_key, contactKey(i), 32) == 0) k = i;
    unsigned gen = 0;
    char expected[32];
    if (k < 0 || sscanf(c.name, "k%*dg%u", &gen) != 1) {
      why = std::string("a contact the client never put: ") + c.name;
      return false;
    }
    contactName(expected, sizeof(expected), k, gen);
    if (strcmp(expected, c.name) != 0 || c.last_advert_timestamp != 1700000000u + gen || c.gps_lat != int32_t(gen)) {
      why = std::string("a contact record is not the one put: ") + c.name;
      return false;
    }
    if (st.contacts.count(k)) {
      why = "a contact is stored twice";
      return false;
    }
    st.contacts[k] = gen;
  }
  for (uint8_t slot : CHANNEL_SLOTS) {
    auto it = host.channels.find(slot);
    if (it == host.channels.end() || it->second.name[0] == 0) continue;
    unsigned gen = 0;
    uint8_t secret[16];
    if (sscanf(it->second.name, "c%*dg%u", &gen) != 1) {
      why = std::string("a channel the client never set: ") + it->second.name;
      return false;
    }
    channelSecret(secret, slot, gen);
    if (memcmp(secret, it->second.channel.secret, 16) != 0) {
      why = "a channel's secret does not go with its name";
      return false;
    }
    st.channels[slot] = gen;
  }
  if (!st.prefs_bytes.empty()) {
    NodePrefs prefs;
    File f = fs.open("/prefs.json", "r");
    FileStream in(std::move(f));
    if (!prefs.loadSerial(in) || st.prefs_bytes.back() != '}') {
      why = "the preferences file does not load whole";
      return false;
    }
    st.name = prefs.node_name;
  }
  return true;
}

/// One node slot: its own file tree and station id, started and killed again and again.
class Runner {
 public:
  Runner(int id, uint64_t seed, Totals& totals) : _id(id), _rng(seed), _totals(totals) {}

  void run(std::atomic<int>& kills_left) {
    testsupport::TempDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    _root = dir.path() + "/fs";
    while (kills_left.fetch_sub(1) > 0) {
      if (!cycle()) return;
    }
    // The node also comes up after the last kill.
    CompanionNode node(_id, "", _root);
    if (started(node)) node.process().stop();
  }

 private:
  /// Starts the node and checks that it kept its identity and the name its file holds.
  bool started(CompanionNode& node) {
    if (!node.start()) return fail("the node did not start after a kill");
    Bytes info = node.client.command(Bytes{CMD_HELLO, 0, 0, 0, 0, 0, 0, 0});
    if (info.size() < 58 || info[0] != RSP_NODE_INFO) return fail("no node information after start");
    std::string key(info.begin() + 4, info.begin() + 36);
    std::string name(info.begin() + 58, info.end());
    if (_identity.empty()) {
      _identity = key;
      _key_file = readFile(_root + "/identity/_main.id");
      FileState st;
      std::string why;
      if (!readState(_root, st, why)) return fail("first start: " + why);
      rebase(st);
      _names = {name};  // before the first save the node runs with its default name
    } else if (key != _identity || readFile(_root + "/identity/_main.id") != _key_file) {
      return fail("the identity changed");
    }
    if (!_names.empty() && name != _names.front()) return fail("the node started with another name than its file holds");
    return true;
  }

  bool cycle() {
    CompanionNode node(_id, "", _root);
    if (!started(node)) return false;

    const bool aimed = _rng() % 2 == 1;
    const uint64_t start = platform::monotonicMillis();
    const uint64_t puts_until = start + _rng() % 1500;
    const uint64_t kill_at = aimed ? puts_until + CONTACT_WRITE_DELAY_MS - 400 + _rng() % 800 : puts_until;
    uint64_t commands = 0;
    bool wait_reply = true;
    while (platform::monotonicMillis() < kill_at) {
      bool puts = platform::monotonicMillis() < puts_until;
      unsigned pick = unsigned(_rng() % 10);
      // Near the moment of the kill, changes are sent without waiting for their answers.
      wait_reply = kill_at - platform::monotonicMillis() > 30 || _rng() % 2;
      if (puts && pick < 6) {
        int burst = 1 + int(_rng() % 6);
        for (int i = 0; i < burst; i++) {
          int k = int(_rng() % CONTACT_KEYS);
          uint32_t gen = ++_gen;
          _contacts.sent.push_back({k, gen});
          if (!send(node, contactPut(k, gen), wait_reply)) return fail("a contact put was not answered OK");
          commands++;
        }
      } else if (pick < 8 || !puts) {
        if (!puts && _rng() % 4 != 0) {
          platform::sleepMicros(20000 + _rng() % 200000);
          continue;
        }
        int slot = CHANNEL_SLOTS[_rng() % 3];
        uint32_t gen = ++_gen;
        _channels.sent.push_back({slot, gen});
        if (!send(node, channelPut(slot, gen), wait_reply)) return fail("a channel put was not answered OK");
        commands++;
      } else {
        uint32_t gen = ++_gen;
        _names.push_back(nodeName(gen));
        if (!send(node, nameSet(gen), wait_reply)) return fail("a name change was not answered OK");
        commands++;
      }
      platform::sleepMicros(_rng() % 20000);
    }
    platform::sleepMicros(_rng() % 3000);
    node.process().stop();
    node.client.disconnect();

    FileState st;
    std::string why;
    if (!readState(_root, st, why)) return fail(why);
    if (st.prefs_bytes.empty()) {
      if (!_last.prefs_bytes.empty()) return fail("the preferences file disappeared");
      st.name = _names.front();  // still none written: the node runs with its default name
    }
    if (!_contacts.isSnapshot(st.contacts, why)) return fail("contacts: " + why);
    if (!_channels.isSnapshot(st.channels, why)) return fail("channels: " + why);
    bool known_name = false;
    for (const std::string& n : _names) known_name = known_name || n == st.name;
    if (!known_name) return fail("the stored name '" + st.name + "' was never set");
    {
      std::lock_guard<std::mutex> lock(_totals.mu);
      _totals.kills++;
      _totals.aimed += aimed;
      _totals.commands += commands;
      _totals.contact_files_changed += st.contacts_bytes != _last.contacts_bytes;
      _totals.channel_files_changed += st.channels_bytes != _last.channels_bytes;
      _totals.prefs_changed += st.prefs_bytes != _last.prefs_bytes;
    }
    rebase(st);
    return true;
  }

  bool send(CompanionNode& node, const Bytes& frame, bool wait_reply) {
    if (!wait_reply) return node.client.send(frame) || true;
    Bytes reply = node.client.command(frame);
    return reply.size() == 1 && reply[0] == RSP_OK;
  }

  void rebase(const FileState& st) {
    _contacts.rebase(st.contacts);
    _channels.rebase(st.channels);
    _names = {st.name};
    _last = st;
  }

  bool fail(const std::string& what) {
    _totals.fail("station " + std::to_string(_id) + ": " + what);
    return false;
  }

  int _id;
  std::mt19937_64 _rng;
  Totals& _totals;
  std::string _root, _identity, _key_file;
  uint32_t _gen = 0;
  ChangeLog _contacts, _channels;
  std::vector<std::string> _names;
  FileState _last;
};

}  // namespace

int main(int argc, char** argv) {
  int kills = 1000, parallel = 8;
  uint64_t seed = 1;
  const option opts[] = {{"kills", required_argument, nullptr, 'k'},
                         {"parallel", required_argument, nullptr, 'p'},
                         {"seed", required_argument, nullptr, 's'},
                         {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "k:p:s:", opts, nullptr)) != -1;) {
    if (c == 'k') kills = atoi(optarg);
    else if (c == 'p') parallel = atoi(optarg);
    else if (c == 's') seed = strtoull(optarg, nullptr, 10);
    else return 2;
  }
  Totals totals;
  std::atomic<int> kills_left{kills};
  std::vector<std::thread> threads;
  const uint64_t began = platform::monotonicMillis();
  for (int i = 0; i < parallel; i++) {
    threads.emplace_back([&, i] { Runner(100 + i, seed * 1000 + uint64_t(i), totals).run(kills_left); });
  }
  for (std::thread& t : threads) t.join();
  printf("crash gate: %d kills (%d about the delayed contact write) in %.0f s, %llu changes sent\n", totals.kills,
         totals.aimed, double(platform::monotonicMillis() - began) / 1000.0, (unsigned long long)totals.commands);
  printf("files changed between kills: contacts %d, channels %d, preferences %d\n", totals.contact_files_changed,
         totals.channel_files_changed, totals.prefs_changed);
  for (const std::string& m : totals.messages) printf("FAILED: %s\n", m.c_str());
  bool ok = totals.failures == 0 && totals.kills == kills;
  printf("%s\n", ok ? "every file loaded whole after every kill; the identity never changed" : "crash gate FAILED");
  return ok ? 0 : 1;
}

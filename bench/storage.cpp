// Cost of saving and loading a full contact table and the preferences file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "DataStore.h"
#include "helpers/portduino/PortduinoRTCClock.h"

namespace {

constexpr uint32_t FULL_TABLE = 350;  // regular contact slots of the node

// Serves both directions from one array: saving reads contacts by index, loading writes them back
// from slot 0 on and counts them in loaded.
class TableHost : public DataStoreHost {
 public:
  ContactInfo contacts[FULL_TABLE];
  uint32_t loaded = 0;

  TableHost() {
    for (uint32_t i = 0; i < FULL_TABLE; i++) {
      ContactInfo& c = contacts[i];
      for (int b = 0; b < 32; b++) c.id.pub_key[b] = uint8_t(i * 31 + uint32_t(b));
      snprintf(c.name, sizeof(c.name), "contact %u", i);
      c.type = 1;
      c.out_path_len = 3;
    }
  }
  bool onContactLoaded(const ContactInfo& c) override {
    // Refusing when full keeps the write inside the array. It also means loaded must be set back
    // to 0 before another load.
    if (loaded >= FULL_TABLE) return false;
    contacts[loaded++] = c;
    return true;
  }
  bool getContactForSave(uint32_t idx, ContactInfo& c) override {
    if (idx >= FULL_TABLE) return false;
    c = contacts[idx];
    return true;
  }
  // Channels are refused both ways, so the contact benchmarks bring no channel data with them.
  bool onChannelLoaded(uint8_t, const ChannelDetails&) override { return false; }
  bool getChannelForSave(uint8_t, ChannelDetails&) override { return false; }
};

struct BenchStore {
  std::string dir;
  PortduinoMeshFS fs;
  PortduinoRTCClock clock;
  // Declared after fs and clock because it is built from them.
  DataStore store{fs, clock};

  BenchStore() {
    // mkdtemp replaces the XXXXXX in place, so it needs this writable string. The timings depend
    // on the file system that holds the temporary directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    // The root must be set before begin(), so that the store works inside the new directory.
    fs.setRoot(dir);
    store.begin();
  }
  ~BenchStore() { std::filesystem::remove_all(dir); }
};

NodePrefs samplePrefs() {
  NodePrefs p;
  strcpy(p.node_name, "bench node");
  p.freq = 869.618f;
  p.bw = 62.5f;
  p.sf = 8;
  p.cr = 5;
  p.tx_power_dbm = 22;
  return p;
}

void BM_SaveContacts(benchmark::State& state) {
  BenchStore s;
  TableHost host;
  for (auto _ : state) {
    if (!s.store.saveContacts(host)) state.SkipWithError("save failed");
  }
  // Lets the report show contacts per second: 10 iterations count as 3500 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * FULL_TABLE);
}
BENCHMARK(BM_SaveContacts)->Unit(benchmark::kMillisecond);

void BM_LoadContacts(benchmark::State& state) {
  BenchStore s;
  TableHost host;
  // Saved once outside the timed loop, so there is a full table to load.
  s.store.saveContacts(host);
  for (auto _ : state) {
    host.loaded = 0;
    s.store.loadContacts(host);
    // A short load would otherwise pass for a fast one.
    if (host.loaded != FULL_TABLE) state.SkipWithError("load incomplete");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * FULL_TABLE);
}
BENCHMARK(BM_LoadContacts)->Unit(benchmark::kMicrosecond);

void BM_SavePrefs(benchmark::State& state) {
  BenchStore s;
  NodePrefs prefs = samplePrefs();
  for (auto _ : state) {
    if (!s.store.savePrefs(prefs)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SavePrefs)->Unit(benchmark::kMillisecond);

void BM_LoadPrefs(benchmark::State& state) {
  BenchStore s;
  NodePrefs prefs = samplePrefs();
  s.store.savePrefs(prefs);
  for (auto _ : state) {
    // A fresh object each time, so its construction is part of the measured time.
    NodePrefs loaded;
    s.store.loadPrefs(loaded);
    benchmark::DoNotOptimize(loaded.freq);
  }
}
BENCHMARK(BM_LoadPrefs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

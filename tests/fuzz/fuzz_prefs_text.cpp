// Reads arbitrary text as the preferences file. Beyond the sanitizers it checks that every text
// member stays terminated, that whatever the node writes back it can read again, and that writing
// and reading settle: a second round trip changes nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "NodePrefs.h"
#include "storage/MemoryStream.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_prefs_text: %s\n", what);
    abort();
  }
}

bool terminated(const char* text, size_t capacity) { return memchr(text, 0, capacity) != nullptr; }

std::string save(NodePrefs& prefs) {
  MemoryStream out;
  require(prefs.saveSerial(out), "saving into memory failed");
  return out.out;
}

/// Loads text over fresh preferences and writes them back.
std::string roundTrip(const std::string& text, bool& loaded) {
  NodePrefs prefs;
  MemoryStream in(text);
  loaded = prefs.loadSerial(in);
  require(terminated(prefs.node_name, sizeof(prefs.node_name)), "the node name lost its terminator");
  require(terminated(prefs.default_scope_name, sizeof(prefs.default_scope_name)),
          "the scope name lost its terminator");
  return save(prefs);
}

void writeSeed(const std::string& dir, const char* name, const std::string& text) {
  std::ofstream(dir + "/" + name, std::ios::binary) << text;
}

void writeSeeds(const std::string& dir) {
  NodePrefs prefs;
  strcpy(prefs.node_name, "base \"camp\"\\\n");
  prefs.freq = 869.618f;
  prefs.bw = 62.5f;
  prefs.sf = 8;
  prefs.cr = 8;
  prefs.tx_power_dbm = 22;
  prefs.node_lat = -33.865143;
  prefs.node_lon = 151.2099;
  prefs.airtime_factor = 1.0f;
  prefs.gps_interval = 900;
  prefs.ble_pin = 123456;
  strcpy(prefs.default_scope_name, "#local");
  for (int i = 0; i < 16; i++) prefs.default_scope_key[i] = uint8_t(i * 17);
  prefs.setRepeatEn(true);
  writeSeed(dir, "full", save(prefs));
  NodePrefs defaults;
  writeSeed(dir, "defaults", save(defaults));
  writeSeed(dir, "spaced", "{ name : \"n\" ,\n radio : { freq : 869.5 , sf : 12 } , unknown : { a : [1] } }\n");
  writeSeed(dir, "odd_numbers", "{lat:1e308,lon:-nan,radio:{freq:inf,tx:-129,sf:300,af:0.00001}}");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool loaded = false;
  const std::string first = roundTrip(std::string(reinterpret_cast<const char*>(data), size), loaded);
  const std::string second = roundTrip(first, loaded);
  require(loaded, "the node cannot read back what it wrote");
  if (second == first) return 0;  // already settled: a further round trip gives the same text
  const std::string third = roundTrip(second, loaded);
  require(second == third, "writing and reading again changed the preferences");
  return 0;
}

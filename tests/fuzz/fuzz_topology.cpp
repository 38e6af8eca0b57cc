// Reads arbitrary text as a topology file. Beyond the sanitizers it checks that a topology that
// loads answers every pair of stations with a loss probability between 0 and 1 and a finite RSSI
// and SNR, and that a refused one says why.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Topology.h"

using namespace simradio;

namespace {

// Turns each fuzz input into the text of a JSON topology and hands it to Topology::parse. When
// that accepts, it asks for the link between every ordered pair from a fixed list of station ids
// at three transmit powers. A broken rule goes to require, which prints it and aborts, so the
// fuzzer records the input as a crash. Sample topologies are written once at start-up if the
// environment names a directory.
void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_topology: %s\n", what);
    abort();
  }
}

// Covers the stations the seeds use (1 to 5) as well as negative, zero and very large ids that a
// file need not mention.
const int IDS[] = {-1, 0, 1, 2, 3, 4, 5, 17, 1000, 2147483647};
const double POWERS[] = {-9.0, 14.0, 22.0};

void writeSeeds(const std::string& dir) {
  const struct {
    const char* name;
    const char* text;
  } seeds[] = {
      {"full", R"({"default":{"snr":10.0,"rssi":-70.0},
  "links":[{"from":1,"to":2,"snr":6.5,"rssi":-95.0,"loss":0.1,"both":true},{"from":2,"to":3,"snr":-12.0,"rssi":-118.0}],
  "nodes":{"4":{"x":0.0,"y":0.0},"5":{"x":1200.0,"y":300.0,"z":12}},
  "path_loss":{"ref_db":40.0,"exponent":2.7,"noise_dbm":-120.0},"capture_db":6.0})"},
      {"line_lossy", R"({"default":null,"links":[{"from":1,"to":2,"snr":8,"rssi":-90,"loss":0.2,"both":true},
  {"from":2,"to":3,"snr":8,"rssi":-90,"loss":0.2,"both":true},{"from":3,"to":4,"snr":8,"rssi":-90,"loss":0.2,"both":true}]})"},
      {"positions_only", R"({"nodes":{"1":{"x":0,"y":0},"2":{"x":0,"y":0},"3":{"x":1e6,"y":-1e6}},"path_loss":{}})"},
      {"unknown_key", R"({"links":[{"from":1,"to":2,"snr":1,"rssi":-1,"lost":0.5}]})"},
  };
  for (const auto& s : seeds) std::ofstream(dir + "/" + s.name) << s.text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Topology topology;
  std::string error;
  if (!Topology::parse(std::string(reinterpret_cast<const char*>(data), size), "fuzz.json", topology, error)) {
    require(!error.empty() && error.find("fuzz.json") != std::string::npos, "a refusal that does not name the file");
    return 0;
  }
  require(std::isfinite(topology.captureDb()), "capture margin");
  for (int from : IDS) {
    for (int to : IDS) {
      for (double power : POWERS) {
        std::optional<LinkQuality> q = topology.link(from, to, power);
        // No link is a valid answer, so only links that exist are checked.
        if (!q) continue;
        // A NaN fails both comparisons, so this catches it too.
        require(q->loss >= 0.0 && q->loss <= 1.0, "a loss probability outside 0..1");
        require(std::isfinite(q->rssi) && std::isfinite(q->snr), "a link with an RSSI or SNR that is not finite");
      }
    }
  }
  return 0;
}

#pragma once
// Who hears whom, and how well: explicit directed links, positions with a log-distance path-loss
// model, and a default for every other pair.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "AirPhysics.h"

namespace simradio {

/// Reference loss at 1 m, dB, path-loss exponent and receiver noise used without a "path_loss" entry.
constexpr double PATH_LOSS_REF_DB_DEFAULT = 40.0;
constexpr double PATH_LOSS_EXPONENT_DEFAULT = 2.7;
constexpr double PATH_LOSS_NOISE_DBM_DEFAULT = -120.0;
/// What every pair hears when no topology file is given.
constexpr double DEFAULT_LINK_SNR_DB = 10.0;
constexpr double DEFAULT_LINK_RSSI_DBM = -70.0;
/// Distances below this are treated as this, m (the model's reference distance).
constexpr double PATH_LOSS_MIN_DISTANCE_M = 1.0;

struct LinkQuality {
  double rssi = DEFAULT_LINK_RSSI_DBM;
  double snr = DEFAULT_LINK_SNR_DB;
  /// Probability that a frame on this link is not delivered at all.
  double loss = 0.0;
  /// From the path-loss model rather than listed.
  bool modelled = false;
};

class Topology {
 public:
  /// Every station hears every other at the default link.
  Topology() = default;

  /// The largest topology file read; anything larger is refused.
  static constexpr uint64_t MAX_FILE_BYTES = 16u << 20;

  /// Reads a topology file (a regular file of at most MAX_FILE_BYTES); on failure returns false with a
  /// message naming the file and the key, or the line and column of a syntax error.
  static bool load(const std::string& path, Topology& out, std::string& error);
  /// The same from JSON text; `origin` names the source in messages.
  static bool parse(const std::string& text, const std::string& origin, Topology& out, std::string& error);

  /// How `to` hears a frame `from` sends at tx_power_dbm; empty when it cannot hear it.
  std::optional<LinkQuality> link(int from, int to, double tx_power_dbm) const;
  double captureDb() const { return _captureDb; }

  /// A change from this instant on, as the control interface words it: "link FROM TO cut",
  /// "link FROM TO restore" (the link as the file has it again), "link FROM TO [snr X] [rssi X]
  /// [loss X]" (those values replace the link's own) or "move ID X Y Z" (a position for the
  /// path-loss model). False with the reason when the words are not one or a value is implausible.
  bool change(const std::string& command, std::string& error);

 private:
  struct Position {
    double x = 0, y = 0, z = 0;
  };
  struct LinkOverride {
    bool cut = false;
    std::optional<double> snr, rssi, loss;
  };
  /// The link as the file describes it.
  std::optional<LinkQuality> ownLink(int from, int to, double tx_power_dbm) const;
  bool changeLink(std::istringstream& words, std::string& error);
  bool move(std::istringstream& words, std::string& error);

  std::map<std::pair<int, int>, LinkOverride> _overrides;

  std::map<std::pair<int, int>, LinkQuality> _links;
  std::map<int, Position> _nodes;
  bool _pathLoss = false;
  double _refDb = PATH_LOSS_REF_DB_DEFAULT;
  double _exponent = PATH_LOSS_EXPONENT_DEFAULT;
  double _noiseDbm = PATH_LOSS_NOISE_DBM_DEFAULT;
  std::optional<LinkQuality> _default = LinkQuality{};
  double _captureDb = CAPTURE_DB_DEFAULT;

  friend class TopologyReader;
};

}  // namespace simradio

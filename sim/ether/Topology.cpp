/*
 * Decides how well one station hears another, from a JSON file and from changes made while
 * running. load reads the file and hands its text to parse, which goes over it twice: a streaming
 * pass for syntax and repeated keys, then TopologyReader on the parsed tree for keys, types and
 * ranges. link answers from ownLink, the file's view of the pair, with an entry of _overrides laid
 * on top. change writes those entries or, for a move, a station's position, so the next link call
 * sees the result.
 */
#include "Topology.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "WholeNumber.h"

namespace simradio {

using nlohmann::json;

namespace {

/// Plausible ranges of the file's values; a value outside is a mistake in the file (a huge one
/// would overflow into infinities in the link computations).
struct Range {
  double min, max;
};
constexpr Range SNR_DB = {-100.0, 100.0};
constexpr Range RSSI_DBM = {-200.0, 50.0};
constexpr Range LOSS = {0.0, 1.0};
constexpr Range POSITION_M = {-1e8, 1e8};
constexpr Range REF_DB = {0.0, 200.0};
constexpr Range EXPONENT = {0.5, 10.0};
constexpr Range NOISE_DBM = {-200.0, 0.0};
constexpr Range CAPTURE_DB = {0.0, 100.0};
/// Station ids are the nodes' TAMRIN_NODE_ID values.
constexpr long long STATION_ID_MAX = 2147483647;

std::string rangeText(const Range& r) {
  std::ostringstream text;
  text << "between " << r.min << " and " << r.max;
  return text.str();
}

/// What the parsed tree does not keep: where a syntax error is, and a key given twice in one object
/// (the tree would keep the last and drop the other without a word).
class SyntaxCheck : public nlohmann::json_sax<json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    _keys.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // insert tells whether the name is new to the innermost open object. {"a":{"x":1},"b":{"x":2}}
    // passes, as each x goes into a set of its own.
    if (_keys.back().insert(name).second) return true;
    error = "the key '" + name + "' is given twice in one object";
    return false;
  }
  bool end_object() override {
    _keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at line 2, column 7: syntax error ..." without its tag.
    std::string what = e.what();
    size_t tag_end = what.find("] ");
    error = "not valid JSON: " + (tag_end == std::string::npos ? what : what.substr(tag_end + 2));
    return false;
  }

 private:
  std::vector<std::set<std::string>> _keys;
};

}  // namespace

/// Walks the parsed file, checking every key and type, and fills a Topology.
class TopologyReader {
 public:
  // out is filled while the tree is still being checked, so after a failure it holds a partial
  // result; parse therefore hands in a temporary.
  TopologyReader(const std::string& origin, Topology& out) : _origin(origin), _out(out) {}

  bool read(const json& root) {
    if (!root.is_object()) return fail("the top level must be an object");
    // Unknown keys are refused first, so that a misspelt one is reported instead of quietly
    // leaving a default in force.
    if (!onlyKeys(root, "", {"default", "links", "nodes", "path_loss", "capture_db"})) return false;
    if (root.contains("default") && !readDefault(root["default"])) return false;
    if (root.contains("links") && !readLinks(root["links"])) return false;
    if (root.contains("nodes") && !readNodes(root["nodes"])) return false;
    if (root.contains("path_loss") && !readPathLoss(root["path_loss"])) return false;
    if (root.contains("capture_db") && !number(root, "capture_db", "", CAPTURE_DB, _out._captureDb))
      return false;
    return true;
  }

  std::string error;

 private:
  // Always returns false, so that callers can report and stop in one statement; the first mistake
  // ends the read.
  bool fail(const std::string& what) {
    error = _origin + ": " + what;
    return false;
  }

  bool onlyKeys(const json& obj, const std::string& where, std::initializer_list<const char*> allowed) {
    for (const auto& item : obj.items()) {
      bool known = false;
      for (const char* k : allowed) known = known || item.key() == k;
      if (!known) return fail("unknown key '" + where + item.key() + "'");
    }
    return true;
  }

  // The key must be present, as operator[] on a const json object cannot add a missing one;
  // optionalNumber and read test contains first. out changes only when the value passes.
  bool number(const json& obj, const char* key, const std::string& where, const Range& range, double& out) {
    const json& v = obj[key];
    if (!v.is_number()) return fail("'" + where + key + "' must be a number");
    double value = v.get<double>();
    if (!std::isfinite(value) || value < range.min || value > range.max)
      return fail("'" + where + key + "' must be " + rangeText(range));
    out = value;
    return true;
  }

  bool optionalNumber(const json& obj, const char* key, const std::string& where, const Range& range,
                      double& out) {
    return !obj.contains(key) || number(obj, key, where, range, out);
  }

  bool stationId(const json& obj, const char* key, const std::string& where, int& out) {
    const json& v = obj[key];
    // nlohmann parses a whole number without a minus sign as unsigned, so -1, 3.0 and "3" fail the
    // type test, and 2147483648 fails the bound that lets the value fit an int.
    bool whole = v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(STATION_ID_MAX);
    if (!whole)
      return fail("'" + where + key + "' must be a station id (a whole number from 0 to 2147483647)");
    out = int(v.get<uint64_t>());
    return true;
  }

  // A value that is not given stays as q came in: {"snr":-5} read into a fresh LinkQuality leaves
  // rssi -70 and loss 0.
  bool readQuality(const json& obj, const std::string& where, LinkQuality& q) {
    return optionalNumber(obj, "snr", where, SNR_DB, q.snr) &&
           optionalNumber(obj, "rssi", where, RSSI_DBM, q.rssi) &&
           optionalNumber(obj, "loss", where, LOSS, q.loss);
  }

  bool readDefault(const json& v) {
    if (v.is_null()) {
      // null means no default link: pairs neither listed nor modelled cannot hear each other.
      // Leaving the key out keeps the built-in link instead.
      _out._default.reset();
      return true;
    }
    if (!v.is_object()) return fail("'default' must be an object or null");
    if (!onlyKeys(v, "default.", {"snr", "rssi", "loss"})) return false;
    LinkQuality q;
    if (!readQuality(v, "default.", q)) return false;
    _out._default = q;
    return true;
  }

  bool readLinks(const json& v) {
    if (!v.is_array()) return fail("'links' must be an array");
    for (size_t i = 0; i < v.size(); i++) {
      const json& l = v[i];
      std::string where = "links[" + std::to_string(i) + "].";
      if (!l.is_object()) return fail("'" + where.substr(0, where.size() - 1) + "' must be an object");
      if (!onlyKeys(l, where, {"from", "to", "snr", "rssi", "loss", "both"})) return false;
      if (!l.contains("from") || !l.contains("to")) return fail("'" + where + "from' and 'to' are required");
      int from = 0, to = 0;
      LinkQuality q;
      if (!stationId(l, "from", where, from) || !stationId(l, "to", where, to) || !readQuality(l, where, q))
        return false;
      bool both = false;
      if (l.contains("both")) {
        if (!l["both"].is_boolean()) return fail("'" + where + "both' must be true or false");
        both = l["both"].get<bool>();
      }
      // Entries apply in file order and a later one for the same pair wins. After 1 to 2 with
      // both, a later entry from 2 to 1 replaces only that direction.
      _out._links[{from, to}] = q;
      if (both) _out._links[{to, from}] = q;
    }
    return true;
  }

  bool readNodes(const json& v) {
    if (!v.is_object()) return fail("'nodes' must be an object keyed by station id");
    for (const auto& item : v.items()) {
      long long id;
      if (!platform::parseWholeNumber(item.key().c_str(), 0, STATION_ID_MAX, id))
        return fail("'nodes." + item.key() + "' is not a station id");
      std::string where = "nodes." + item.key() + ".";
      if (!item.value().is_object()) return fail("'nodes." + item.key() + "' must be an object");
      if (!onlyKeys(item.value(), where, {"x", "y", "z"})) return false;
      // A coordinate left out is 0, so an empty object puts the station at the origin.
      Topology::Position p;
      if (!optionalNumber(item.value(), "x", where, POSITION_M, p.x) ||
          !optionalNumber(item.value(), "y", where, POSITION_M, p.y) ||
          !optionalNumber(item.value(), "z", where, POSITION_M, p.z))
        return false;
      _out._nodes[int(id)] = p;
    }
    return true;
  }

  bool readPathLoss(const json& v) {
    if (!v.is_object()) return fail("'path_loss' must be an object");
    if (!onlyKeys(v, "path_loss.", {"ref_db", "exponent", "noise_dbm"})) return false;
    // The entry's presence turns the model on: an empty object gives 40 dB, exponent 2.7 and -120
    // dBm noise.
    _out._pathLoss = true;
    return optionalNumber(v, "ref_db", "path_loss.", REF_DB, _out._refDb) &&
           optionalNumber(v, "exponent", "path_loss.", EXPONENT, _out._exponent) &&
           optionalNumber(v, "noise_dbm", "path_loss.", NOISE_DBM, _out._noiseDbm);
  }

  std::string _origin;
  Topology& _out;
};

bool Topology::parse(const std::string& text, const std::string& origin, Topology& out, std::string& error) {
  SyntaxCheck check;
  if (!json::sax_parse(text, &check)) {
    error = origin + ": " + check.error;
    return false;
  }
  // The text has passed the first parse. With exceptions off, a failure here would give a
  // discarded value, which the reader refuses as not an object.
  json root = json::parse(text, nullptr, false);
  // Built aside, so that out keeps its old topology when the reader refuses the file.
  Topology t;
  TopologyReader reader(origin, t);
  if (!reader.read(root)) {
    error = reader.error;
    return false;
  }
  // The whole object is replaced, so overrides that out held before are gone too.
  out = t;
  return true;
}

bool Topology::load(const std::string& path, Topology& out, std::string& error) {
  // Not blocking: a FIFO given by mistake is refused below instead of waiting for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // fstat looks at the opened descriptor, not at the path again, so the checks below are about the
  // very file that is read.
  if (fd < 0 || fstat(fd, &st) != 0) {
    error = path + ": cannot be read: " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  const std::string too_large = path + ": larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
  std::string text, problem;
  if (!S_ISREG(st.st_mode)) {
    problem = path + ": not a regular file";
  } else if (uint64_t(st.st_size) > MAX_FILE_BYTES) {
    problem = too_large;
  } else {
    // No more than the limit is read, even from a file that grows meanwhile.
    char buf[65536];
    // A file of exactly 16777216 bytes gets one more read, which returns 0 and ends the loop; a
    // longer one takes text past the limit and is refused.
    ssize_t n = 0;
    while (text.size() <= MAX_FILE_BYTES && (n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, size_t(n));
    if (n < 0) problem = path + ": cannot be read: " + strerror(errno);
    if (text.size() > MAX_FILE_BYTES) problem = too_large;
  }
  close(fd);
  if (!problem.empty()) {
    error = problem;
    return false;
  }
  return parse(text, path, out, error);
}

std::optional<LinkQuality> Topology::link(int from, int to, double tx_power_dbm) const {
  std::optional<LinkQuality> own = ownLink(from, to, tx_power_dbm);
  auto changed = _overrides.find({from, to});
  if (changed == _overrides.end()) return own;
  const LinkOverride& o = changed->second;
  if (o.cut) return std::nullopt;
  // An override can open a link where there was none: values not set by hand are then snr 10, rssi
  // -70 and loss 0. A loss alone leaves modelled as it was.
  LinkQuality q = own.value_or(LinkQuality{});
  if (o.snr || o.rssi) q.modelled = false;  // set by hand: always delivered, as a listed link is
  q.snr = o.snr.value_or(q.snr);
  q.rssi = o.rssi.value_or(q.rssi);
  q.loss = o.loss.value_or(q.loss);
  return q;
}

namespace {

bool readStation(std::istringstream& words, int& id) {
  std::string word;
  long long value;
  if (!(words >> word) || !platform::parseWholeNumber(word.c_str(), 0, STATION_ID_MAX, value)) return false;
  id = int(value);
  return true;
}

bool readValue(std::istringstream& words, const Range& range, double& value) {
  std::string word;
  if (!(words >> word)) return false;
  char* end = nullptr;
  value = strtod(word.c_str(), &end);
  // The number must fill the word, so 5dB is refused; strtod also takes inf and nan, which
  // isfinite turns away.
  return end && *end == 0 && std::isfinite(value) && value >= range.min && value <= range.max;
}

}  // namespace

bool Topology::change(const std::string& command, std::string& error) {
  std::istringstream words(command);
  std::string verb;
  words >> verb;
  if (verb == "link") return changeLink(words, error);
  if (verb == "move") return move(words, error);
  error = "not a change of the topology: " + command;
  return false;
}

bool Topology::changeLink(std::istringstream& words, std::string& error) {
  int from, to;
  std::string key;
  if (!readStation(words, from) || !readStation(words, to) || !(words >> key)) {
    error = "link FROM TO cut|restore|[snr X] [rssi X] [loss X], FROM and TO station ids";
    return false;
  }
  if (key == "restore" || key == "cut") {
    // Only the flag is set, so values given earlier stay in the entry; restore drops flag and
    // values together.
    if (key == "cut") _overrides[{from, to}].cut = true;
    if (key == "restore") _overrides.erase({from, to});
    return true;
  }
  // Works on a copy of the entry, stored only after every word has passed, so "snr 3 loss 9"
  // changes nothing. After "loss 0.5" and "cut", "snr 3" leaves both snr 3 and loss 0.5 in force.
  LinkOverride o;
  auto known = _overrides.find({from, to});
  if (known != _overrides.end()) o = known->second;
  o.cut = false;  // new values bring a cut link back
  do {
    const Range* range = key == "snr" ? &SNR_DB : key == "rssi" ? &RSSI_DBM : key == "loss" ? &LOSS : nullptr;
    double value;
    if (!range || !readValue(words, *range, value)) {
      error = "link FROM TO: '" + key + "' is not snr, rssi or loss followed by a plausible value";
      return false;
    }
    (key == "snr" ? o.snr : key == "rssi" ? o.rssi : o.loss) = value;
  } while (words >> key);
  _overrides[{from, to}] = o;
  return true;
}

bool Topology::move(std::istringstream& words, std::string& error) {
  int id;
  Position p;
  if (!readStation(words, id) || !readValue(words, POSITION_M, p.x) || !readValue(words, POSITION_M, p.y) ||
      !readValue(words, POSITION_M, p.z)) {
    error = "move ID X Y Z: a station id and a position in metres";
    return false;
  }
  if (!_pathLoss) {
    error = "move: the topology has no path_loss model, so positions mean nothing";
    return false;
  }
  // A station without a position gets one here. Listed links do not change, as ownLink looks at
  // them first.
  _nodes[id] = p;
  return true;
}

// The first source that knows the pair wins: a listed link, then the model if both stations have
// positions, then the default, which may be empty.
std::optional<LinkQuality> Topology::ownLink(int from, int to, double tx_power_dbm) const {
  auto listed = _links.find({from, to});
  if (listed != _links.end()) return listed->second;
  auto a = _nodes.find(from), b = _nodes.find(to);
  if (_pathLoss && a != _nodes.end() && b != _nodes.end()) {
    double dx = a->second.x - b->second.x, dy = a->second.y - b->second.y, dz = a->second.z - b->second.z;
    // Keeps log10 at 0 or above; two stations at the same spot would otherwise give an infinite
    // signal.
    double d = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), PATH_LOSS_MIN_DISTANCE_M);
    LinkQuality q;
    // With the defaults, 14 dBm over 100 m loses 40 + 27 * 2 = 94 dB: rssi is -80 and snr 40.
    q.rssi = tx_power_dbm - (_refDb + 10.0 * _exponent * std::log10(d));
    q.snr = q.rssi - _noiseDbm;
    q.modelled = true;
    return q;
  }
  return _default;
}

}  // namespace simradio

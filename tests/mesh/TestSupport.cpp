/*
 * Turns bytes into hex text and back, and reads fixture tables of whitespace-separated fields for
 * the tests. Rows come back as plain strings, so a test decodes the fields itself with fromHex.
 */
#include "TestSupport.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

Bytes fromHex(const std::string& hex) {
  Bytes out;
  if (hex == "-") return out;
  // The bound i + 1 < size leaves out an unpaired last digit: "abc" yields the single byte AB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<std::vector<std::string>> readVectorFile(const std::string& name) {
  std::ifstream in(std::string(OMBRIX_FIXTURES_DIR) + "/crypto/" + name);
  // Throwing here keeps an absent fixture from looking like an empty one.
  if (!in) throw std::runtime_error("missing fixture " + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testsupport

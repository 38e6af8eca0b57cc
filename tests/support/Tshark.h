#pragma once
// Reads captures back with tshark, for tests of what the ether writes and of our dissector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace testsupport {

/// The tshark program on PATH, or empty when there is none.
inline std::string findTshark() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    std::string candidate = d + "/tshark";
    if (!d.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

using TsharkRow = std::vector<std::string>;

/// The given fields of every frame of a capture (first occurrence of each), as tshark prints them
/// with the Lua dissector loaded. home keeps any personal profile or plugin out of the run.
inline std::vector<TsharkRow> tsharkFields(const std::string& tshark, const std::string& dissector,
                                           const std::string& capture, const std::vector<std::string>& fields,
                                           const std::string& home, int timeout_ms = 60000) {
  std::vector<std::string> argv = {tshark, "-n",     "-r", capture,        "-X", "lua_script:" + dissector,
                                   "-T",   "fields", "-E", "separator=/t", "-E", "occurrence=f"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  Subprocess run(argv, {{"HOME", home}});
  EXPECT_EQ(run.waitExit(timeout_ms), 0) << run.output();
  EXPECT_EQ(run.output().find("Lua"), std::string::npos) << "a Lua error: " << run.output();
  std::vector<TsharkRow> rows;
  std::stringstream lines(run.output());
  for (std::string line; std::getline(lines, line);) {
    // Skips what else tshark says, such as its warning when run as root.
    if (line.rfind("Running as user", 0) == 0 ||
        size_t(std::count(line.begin(), line.end(), '\t')) + 1 != fields.size())
      continue;
    TsharkRow row;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testsupport

/*
 * Makes scratch directories, and reads or writes host files and fixtures for tests. Loading is
 * layered: the hexadecimal reader parses what the text loader returns, which comes from the plain
 * file reader, so a file that cannot be opened arrives as an empty string and is then recorded as
 * a test failure. Recording a failure does not end the helper, so callers get an empty or partial
 * result.
 */
#include "TestFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-storage-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (!made) ADD_FAILURE() << "cannot create a scratch directory";
  _path = made ? made : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // An empty path means creation failed; the error_code overload keeps the destructor from
  // throwing.
  if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
}

std::string readHostFile(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeHostFile(const std::string& host_path, const std::string& content) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string fixtureText(const char* name) {
  std::string text = readHostFile(std::string(OMBRIX_FIXTURES_DIR) + "/storage/" + name);
  if (text.empty()) ADD_FAILURE() << "missing fixture " << name;
  return text;
}

std::string fixtureBytes(const char* name) {
  std::string text = fixtureText(name), bytes;
  int high = -1;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (comment || isspace(uint8_t(c))) continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    if (!isxdigit(uint8_t(c))) {
      ADD_FAILURE() << "bad character in fixture " << name;
      return bytes;
    }
    int nibble = isdigit(uint8_t(c)) ? c - '0' : (tolower(c) - 'a' + 10);
    // high is -1 between pairs: "1D" stores 1, then pushes 1 << 4 | 13 = 0x1D.
    if (high < 0) {
      high = nibble;
    } else {
      bytes.push_back(char(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of digits in fixture " << name;
  return bytes;
}

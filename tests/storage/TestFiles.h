#pragma once
// Helpers shared by the storage tests: a scratch root per test and fixture files.
#include <helpers/portduino/PortduinoMeshFS.h>

#include <cstdint>
#include <string>
#include <vector>

/// A fresh, empty directory below the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return _path; }

 private:
  std::string _path;
};

/// A file system rooted at a fresh scratch directory.
struct ScratchFS {
  ScratchDir dir;
  PortduinoMeshFS fs;
  ScratchFS() { fs.setRoot(dir.path()); }
  std::string host(const char* path) const { return dir.path() + path; }
};

std::string readHostFile(const std::string& host_path);
void writeHostFile(const std::string& host_path, const std::string& content);
/// A fixture from tests/fixtures/storage as text.
std::string fixtureText(const char* name);
/// A fixture written as hexadecimal bytes: '#' starts a comment, white space is ignored.
std::string fixtureBytes(const char* name);

#pragma once
// A temporary directory for one test, removed with everything in it.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class TempDir {
 public:
  /// base: where to make it; a memory file system (/dev/shm) suits tests that write files all the time.
  explicit TempDir(const std::string& base = "/tmp") {
    std::string tmpl = base + "/ombrix-test-XXXXXX";
    const char* made = mkdtemp(tmpl.data());
    _path = made ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!_path.empty()) std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  /// The path of an entry inside this directory.
  std::string operator/(const std::string& name) const { return _path + "/" + name; }
  /// Writes a file inside this directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = *this / name;
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string _path;
};

}  // namespace testsupport

#pragma once
// A file tree held in memory, behind the same File handles as a tree on the host's disk. A node
// that must start thousands of times a second from the same files (a fuzzed one) keeps its tree
// here: no system call, and a snapshot is restored by assignment.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs {

class MemoryTree {
 public:
  using Content = std::shared_ptr<std::string>;

  MemoryTree() = default;
  /// A copy holds its own bytes: what is written to one tree never shows in the other.
  MemoryTree(const MemoryTree& other) { *this = other; }
  MemoryTree& operator=(const MemoryTree& other);

  // Paths are below the root and normalised ("/a/b"); the root is "/" and always a directory.
  bool isDirectory(const std::string& path) const { return path == "/" || _dirs.count(path) != 0; }
  /// The file's bytes, shared with every handle open on it; null when there is no such file.
  Content file(const std::string& path) const;
  /// The file at path, emptied or new; null (errno set) when its folder is missing or path is a folder.
  Content create(const std::string& path);
  bool remove(const std::string& path);
  bool mkdir(const std::string& path);
  /// Removes an empty folder.
  bool rmdir(const std::string& path);
  /// Moves a file onto to, replacing a file there; folders are not moved.
  bool rename(const std::string& from, const std::string& to);
  /// The names directly inside a folder, in order.
  std::vector<std::string> children(const std::string& dir) const;
  /// Removes everything; the root stays.
  void clear();

  /// The normalised form of a path below the root: no empty or "." components, no trailing "/".
  static std::string normalise(const char* path);

 private:
  bool parentIsDirectory(const std::string& path) const;

  std::map<std::string, Content> _files;
  std::set<std::string> _dirs;
};

}  // namespace fs

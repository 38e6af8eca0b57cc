#pragma once
// A file system rooted at a host directory: Arduino-style File handles over POSIX files. Paths start
// with "/" and are taken relative to the root. A tree in memory can stand in for the directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "MemoryTree.h"
#include "StorageFault.h"

namespace fs {

enum SeekMode { SeekSet = 0, SeekCur = 1, SeekEnd = 2 };

/// How far a flushed write or a rename reaches before it counts as done.
enum class Durability : uint8_t {
  /// The disk itself: it survives the machine losing power. What a node process on a real disk needs.
  Disk,
  /// The operating system: it survives the process ending however it ends, but not the machine losing
  /// power. Enough for nodes whose end is simulated inside a process that outlives them.
  System,
};

class File {
 public:
  File() = default;
  ~File() { close(); }
  File(File&& other) noexcept { *this = static_cast<File&&>(other); }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return _fp != nullptr || _dir != nullptr || _bytes != nullptr || _in_memory_dir; }

  size_t read(uint8_t* buf, size_t len);
  int read();
  int peek();
  int available();
  /// Writes len bytes; the count returned is what really reached the file's buffer.
  size_t write(const uint8_t* buf, size_t len);
  size_t write(uint8_t c) { return write(&c, 1); }
  bool seek(uint32_t pos, SeekMode mode = SeekSet);
  size_t position() const;
  size_t size() const;
  /// Pushes buffered bytes to the file and, as its file system's durability asks, the file to the
  /// disk; false when either failed.
  bool flush();
  void close();

  bool isDirectory() const { return _dir != nullptr || _in_memory_dir; }
  /// The entry's name (last path component).
  const char* name() const { return _name.c_str(); }
  /// The entry's path below the root.
  const char* path() const { return _path.c_str(); }
  /// For a directory handle: the next entry, or a false handle when there are no more.
  File openNextFile();

 private:
  friend class FS;
  FILE* _fp = nullptr;
  void* _dir = nullptr;  // DIR*
  std::string _path;
  std::string _name;
  std::string _host;  // full host path
  bool _write_failed = false;
  bool _no_space = false;  // opened for writing while the host simulates a full disk
  bool _to_disk = true;    // flush() waits for the disk

  // A handle on a tree in memory: a file's shared bytes, or a folder's listing taken at its opening.
  MemoryTree* _tree = nullptr;
  MemoryTree::Content _bytes;
  size_t _pos = 0;
  bool _readable = false, _writable = false, _appending = false;
  bool _in_memory_dir = false;
  std::vector<std::string> _listing;
  size_t _next = 0;

  void openInMemory(MemoryTree& tree, const std::string& path, const char* mode);
  File openEntryInMemory(const std::string& name);
};

class FS {
 public:
  FS() = default;
  explicit FS(const std::string& root) : _root(root) {}
  virtual ~FS() = default;

  void setRoot(const std::string& root) { _root = root; }
  /// The host directory this file system is rooted at; empty when not mounted.
  const std::string& mountpoint() const { return _root; }
  bool mounted() const { return !_root.empty(); }
  /// The host file whose content makes this tree's changes fail (StorageFault.h); empty: the
  /// process's own switch.
  void setStorageSwitch(const std::string& path) { _storage_switch = path; }
  const std::string& storageSwitch() const { return _storage_switch; }
  /// Keeps this tree in memory instead of below the root, which then only names it; null: on disk.
  void useMemory(MemoryTree* tree) { _memory = tree; }
  MemoryTree* memory() const { return _memory; }
  void setDurability(Durability durability) { _durability = durability; }
  Durability durability() const { return _durability; }

  /// Modes: "r" read, "w" write from the start (create/empty), "a" append, "r+" read/write.
  File open(const char* path, const char* mode = "r");
  bool exists(const char* path);
  bool remove(const char* path);
  bool mkdir(const char* path);
  bool rmdir(const char* path);
  /// Replaces to with from in one step, and makes the change as durable as durability() says.
  bool rename(const char* from, const char* to);
  /// Host path of a path below the root; empty when not mounted or path is not absolute.
  std::string hostPath(const char* path) const;
  /// Lets only the owner read or write the file (in memory there is no one else).
  bool restrictToOwner(const char* path);

 private:
  StorageFault storageFault() const { return currentStorageFault(_storage_switch.c_str()); }

  std::string _root;
  std::string _storage_switch;
  MemoryTree* _memory = nullptr;
  Durability _durability = Durability::Disk;
};

/// True when some component of the path is "..": such a path would lead out of the root.
bool pathClimbsOut(const char* path);

}  // namespace fs

using fs::File;
using fs::FS;

namespace platform {
/// The current node's file tree.
fs::FS& currentFiles();
}  // namespace platform

/// The platform's own file system, mounted at the root chosen for the current node (the process
/// entry chooses the process's).
#define PortduinoFS (platform::currentFiles())

/*
 * Binds the node's file system to the platform's mount and rewrites files through a temporary
 * sibling. The FileReplacement constructor opens the target's name plus ".tmp", write() keeps the
 * first failure in _error, and commit() renames over the target only if nothing failed. A process
 * killed in between leaves the ".tmp" file behind; removeStaleReplacements() recognises it by that
 * suffix.
 */
#include "PortduinoMeshFS.h"

#include <Log.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

PortduinoMeshFS MeshFS;

namespace {

/// What a whole-file rewrite appends to the target's name for its new content.
constexpr const char* REPLACEMENT_SUFFIX = ".tmp";

bool isReplacementName(const std::string& path) {
  size_t n = strlen(REPLACEMENT_SUFFIX);
  // The size test comes first, so the subtraction cannot wrap on a path shorter than the suffix.
  return path.size() > n && path.compare(path.size() - n, n, REPLACEMENT_SUFFIX) == 0;
}

int removeBelowRoot(const char* path, const struct stat*, int, FTW* ftw) {
  if (ftw->level == 0) return 0;  // the root itself stays
  if (::remove(path) == 0) return 0;
  log_w("MeshFS: cannot remove %s", path);
  // A non-zero result stops nftw, so format() returns false with the remaining entries still
  // there.
  return -1;
}

}  // namespace

bool PortduinoMeshFS::begin() {
  if (!PortduinoFS.mounted()) {
    log_e("MeshFS: Portduino has mounted no file system");
    return false;
  }
  setRoot(PortduinoFS.mountpoint());
  setStorageSwitch(PortduinoFS.storageSwitch());
  setDurability(PortduinoFS.durability());
  return true;
}

const char* PortduinoMeshFS::root() const {
  return mounted() ? mountpoint().c_str() : PortduinoFS.mountpoint().c_str();
}

void PortduinoMeshFS::makeParentDirs(const char* path) {
  std::string dir(path);
  // The search starts at 1 to pass the leading slash: "/a/b/c.id" makes "/a", then "/a/b", and
  // leaves the last part to open.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (!exists(parent.c_str())) mkdir(parent.c_str());
  }
}

File PortduinoMeshFS::open(const char* path, const char* mode, bool create) {
  if (create && path && path[0] == '/' && mode[0] != 'r') makeParentDirs(path);
  return fs::FS::open(path, mode);
}

bool PortduinoMeshFS::format() {
  if (!mounted()) return false;
  if (memory()) {
    memory()->clear();
    return true;
  }
  // FTW_DEPTH visits a directory after its contents, so remove() finds it already emptied.
  return nftw(mountpoint().c_str(), removeBelowRoot, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void PortduinoMeshFS::removeStaleReplacements(const char* dir) {
  File listing = open(dir, "r");
  if (!listing || !listing.isDirectory()) return;
  for (File entry = listing.openNextFile(); entry; entry = listing.openNextFile()) {
    std::string path = entry.path();
    if (entry.isDirectory() || !isReplacementName(path)) continue;
    entry.close();
    if (!remove(path.c_str())) continue;
    log_w("MeshFS: removed %s, left by an interrupted save", path.c_str());
  }
}

FileReplacement::FileReplacement(PortduinoMeshFS& fs, const char* path, bool owner_only)
    : _fs(&fs), _path(path ? path : ""), _tmp_path(_path + REPLACEMENT_SUFFIX) {
  if (_path.empty()) {
    fail(EINVAL);
    return;
  }
  errno = 0;
  _file = fs.open(_tmp_path.c_str(), "w", true);
  if (!_file) {
    fail(errno);
    return;
  }
  // Narrow the rights before the first byte is written, so the content is never readable by others.
  if (owner_only && !fs.restrictToOwner(_tmp_path.c_str())) {
    fail(errno);
    abandon();
  }
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : FileStream(static_cast<File&&>(other._file)),
      _fs(other._fs),
      _path(static_cast<std::string&&>(other._path)),
      _tmp_path(static_cast<std::string&&>(other._tmp_path)),
      _error(other._error) {}

void FileReplacement::fail(int err) {
  // Later errors never replace the first. Callers zero errno before a step, so a failure that sets
  // none is recorded as EIO, not as a stale number.
  if (_error == 0) _error = err != 0 ? err : EIO;
}

size_t FileReplacement::write(const uint8_t* buf, size_t len) {
  errno = 0;
  size_t n = _file.write(buf, len);
  if (n != len) fail(errno);
  return n;
}

bool FileReplacement::commit() {
  if (!_file) {
    // After a failed open this changes nothing, since the constructor has already recorded its
    // error.
    fail(EBADF);
    return false;
  }
  errno = 0;
  // An earlier short write makes the commit fail even when this flush succeeds, so a truncated
  // file never replaces the target.
  bool ok = _file.flush() && _error == 0;
  if (!ok) fail(errno);
  _file.close();
  if (ok) {
    errno = 0;
    if (_fs->rename(_tmp_path.c_str(), _path.c_str())) return true;
    fail(errno);
  }
  _fs->remove(_tmp_path.c_str());
  return false;
}

void FileReplacement::abandon() {
  if (!_file) return;
  _file.close();
  _fs->remove(_tmp_path.c_str());
}

FileReplacement openWrite(PortduinoMeshFS& fs, const char* path, bool owner_only) {
  return FileReplacement(fs, path, owner_only);
}

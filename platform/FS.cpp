/*
 * Serves files, folders and path operations from either a host directory or a tree in memory,
 * behind one handle type. Path calls on FS first go through hostPath, whose empty result refuses
 * an unmounted root, a relative path or one with a ".." component; remove, mkdir, rmdir and rename
 * then ask for the simulated storage fault before changing anything. open fills at most one of a
 * File's backings, and the handle's later calls branch on which one is set. A failed write is
 * remembered in the handle, so a later flush reports it.
 */
#include "FS.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Log.h"
#include "StorageFault.h"

namespace fs {

namespace {

/// True when some component of the path is "..", which would leave the root.
bool climbsOut(const char* path) {
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    const char* end = p;
    while (*end && *end != '/') end++;
    // Only a component of exactly two dots counts: "/a/../b" is refused, while "/a..b" and "/..."
    // pass.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return true;
    p = end;
  }
  return false;
}

// The result points into path's own buffer, so it is good only while that string lives unchanged;
// a path ending in "/" gives an empty name.
const char* lastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

/// False, with errno set as the disk would, when the host has made changes to the tree fail.
bool changesAllowed(StorageFault fault, bool needs_room) {
  // A full disk refuses only what needs room, so mkdir fails with ENOSPC while remove, rmdir and
  // rename still go through.
  if (fault == StorageFault::ReadOnly || (fault == StorageFault::Full && needs_room)) {
    errno = fault == StorageFault::ReadOnly ? EROFS : ENOSPC;
    return false;
  }
  return true;
}

bool writingMode(const char* mode) { return mode[0] != 'r' || strchr(mode, '+') != nullptr; }

void syncDirectoryOf(const std::string& host) {
  size_t slash = host.find_last_of('/');
  // For "/x" the slash is at 0, and taking one character gives "/" instead of an empty name.
  std::string dir = slash == std::string::npos ? "." : host.substr(0, slash ? slash : 1);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    ::close(fd);
  }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    _fp = other._fp;
    _dir = other._dir;
    _path = std::move(other._path);
    _name = std::move(other._name);
    _host = std::move(other._host);
    _write_failed = other._write_failed;
    _no_space = other._no_space;
    _tree = other._tree;
    _bytes = std::move(other._bytes);
    _pos = other._pos;
    _readable = other._readable;
    _writable = other._writable;
    _appending = other._appending;
    _in_memory_dir = other._in_memory_dir;
    _listing = std::move(other._listing);
    _next = other._next;
    _to_disk = other._to_disk;
    // The source must lose its handles, or its destructor would close the stream or directory now
    // held here.
    other._fp = nullptr;
    other._dir = nullptr;
    other._bytes = nullptr;
    other._in_memory_dir = false;
  }
  return *this;
}

void File::openInMemory(MemoryTree& tree, const std::string& path, const char* mode) {
  _tree = &tree;
  if (tree.isDirectory(path)) {
    if (mode[0] != 'r') {
      errno = EISDIR;
      return;
    }
    _in_memory_dir = true;
    _listing = tree.children(path);
    return;
  }
  bool plus = strchr(mode, '+') != nullptr;
  // "r" and "r+" take only a file that exists; "a" creates one only when it is missing, and "w"
  // goes to create either way.
  _bytes = mode[0] == 'r' ? tree.file(path) : mode[0] == 'a' && tree.file(path) ? tree.file(path) : tree.create(path);
  if (!_bytes && mode[0] == 'r') errno = ENOENT;
  _readable = mode[0] == 'r' || plus;
  _writable = mode[0] != 'r' || plus;
  _appending = mode[0] == 'a';
}

File File::openEntryInMemory(const std::string& name) {
  File entry;
  std::string path = _path == "/" ? "/" + name : _path + "/" + name;
  entry.openInMemory(*_tree, MemoryTree::normalise(path.c_str()), "r");
  entry._path = path;
  entry._host = _host + "/" + name;
  entry._name = lastComponent(path);
  return entry;
}

size_t File::read(uint8_t* buf, size_t len) {
  if (_bytes) {
    // Besides ending the read, the position check keeps the subtraction below from wrapping after
    // a seek past the end. With 10 bytes, position 8 and len 5, 2 bytes are read.
    if (!_readable || _pos >= _bytes->size()) return 0;
    size_t n = std::min(len, _bytes->size() - _pos);
    memcpy(buf, _bytes->data() + _pos, n);
    _pos += n;
    return n;
  }
  return _fp ? fread(buf, 1, len, _fp) : 0;
}

int File::read() {
  uint8_t c;
  return read(&c, 1) == 1 ? c : -1;
}

int File::peek() {
  // The cast keeps a byte 0xFF at 255; as a signed char it would become -1 and look like the end.
  if (_bytes) return _readable && _pos < _bytes->size() ? uint8_t((*_bytes)[_pos]) : -1;
  if (!_fp) return -1;
  int c = fgetc(_fp);
  if (c != EOF) ungetc(c, _fp);
  return c == EOF ? -1 : c;
}

int File::available() {
  if (_bytes) return _readable && _pos < _bytes->size() ? int(_bytes->size() - _pos) : 0;
  if (!_fp) return 0;
  long here = ftell(_fp);
  size_t total = size();
  return here < 0 || size_t(here) >= total ? 0 : int(total - size_t(here));
}

size_t File::write(const uint8_t* buf, size_t len) {
  if (!_fp && !_bytes) return 0;
  // This was settled when the file was opened, so the handle keeps failing even if the simulated
  // fault is lifted meanwhile.
  if (_no_space) {
    errno = ENOSPC;
    _write_failed = true;
    return 0;
  }
  if (_bytes) {
    if (!_writable) {
      errno = EBADF;
      _write_failed = true;
      return 0;
    }
    // Append mode writes at the end whatever position seek chose, as the C library does with "a".
    if (_appending) _pos = _bytes->size();
    // A seek may have gone past the end: with 4 bytes and position 10, six zero bytes fill the gap
    // first.
    if (_pos > _bytes->size()) _bytes->resize(_pos, '\0');
    const char* bytes = reinterpret_cast<const char*>(buf);
    // An overwrite that runs past the end also grows the file: with 10 bytes, position 8 and len
    // 5, replace swaps 2 bytes for 5 and leaves 13.
    if (_pos == _bytes->size())
      _bytes->append(bytes, len);  // the usual case: a file written from start to end
    else
      _bytes->replace(_pos, std::min(len, _bytes->size() - _pos), bytes, len);
    _pos += len;
    return len;
  }
  size_t n = fwrite(buf, 1, len, _fp);
  if (n != len) _write_failed = true;
  return n;
}

bool File::seek(uint32_t pos, SeekMode mode) {
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (_bytes) {
    size_t base = mode == SeekSet ? 0 : mode == SeekCur ? _pos : _bytes->size();
    _pos = base + pos;
    return true;
  }
  return _fp && fseek(_fp, long(pos), whence[mode]) == 0;
}

size_t File::position() const {
  if (_bytes) return _pos;
  long pos = _fp ? ftell(_fp) : -1;
  return pos < 0 ? 0 : size_t(pos);
}

size_t File::size() const {
  if (_bytes) return _bytes->size();
  if (!_fp) return 0;
  // Bytes still in the stream's buffer are unknown to fstat, so they go out first; available()
  // relies on this too.
  fflush(_fp);
  struct stat st {};
  return fstat(fileno(_fp), &st) == 0 ? size_t(st.st_size) : 0;
}

bool File::flush() {
  if (_bytes) return !_write_failed;
  if (!_fp) return false;
  bool ok = fflush(_fp) == 0;
  // fsync stands left of && so that it runs even after a failed fflush, without hiding that
  // failure.
  if (_to_disk) ok = fsync(fileno(_fp)) == 0 && ok;
  return ok && !_write_failed;
}

void File::close() {
  if (_fp) fclose(_fp);
  if (_dir) closedir(static_cast<DIR*>(_dir));
  _fp = nullptr;
  _dir = nullptr;
  _bytes = nullptr;
  _in_memory_dir = false;
  _listing.clear();
}

File File::openNextFile() {
  File entry;
  if (_in_memory_dir) {
    // The listing dates from the folder's opening, so a name may be gone from the tree by now;
    // opening it then gives a false handle and the loop moves on.
    while (_next < _listing.size() && !(entry = openEntryInMemory(_listing[_next++]))) {
    }
    return entry;
  }
  if (!_dir) return entry;
  while (dirent* de = readdir(static_cast<DIR*>(_dir))) {
    if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
    std::string path = _path == "/" ? "/" + std::string(de->d_name) : _path + "/" + de->d_name;
    std::string host = _host + "/" + de->d_name;
    struct stat st {};
    // lstat does not follow links, so a link is seen as one and skipped, even where its target is
    // a regular file.
    if (lstat(host.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entry._dir = opendir(host.c_str());
    } else if (S_ISREG(st.st_mode)) {
      entry._fp = fopen(host.c_str(), "rbe");
    } else {
      continue;  // links and special files are not entries of this file system
    }
    if (!entry) continue;
    entry._path = path;
    entry._host = host;
    entry._name = lastComponent(path);
    return entry;
  }
  return entry;
}

bool pathClimbsOut(const char* path) { return climbsOut(path); }

// With root "/data", "/a" becomes "/data/a" and "/" becomes "/data", with no trailing slash.
// Callers take an empty string as a refusal.
std::string FS::hostPath(const char* path) const {
  if (_root.empty() || !path || path[0] != '/' || climbsOut(path)) return std::string();
  return path[1] ? _root + path : _root;
}

File FS::open(const char* path, const char* mode) {
  File f;
  std::string host = hostPath(path);
  if (host.empty()) return f;
  struct stat st {};
  if (_memory && writingMode(mode) && storageFault() == StorageFault::ReadOnly) {
    errno = EROFS;
    return f;
  } else if (_memory) {
    f.openInMemory(*_memory, MemoryTree::normalise(path), mode);
    f._no_space = f._bytes && writingMode(mode) && storageFault() == StorageFault::Full;
  } else if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (mode[0] != 'r') return f;
    f._dir = opendir(host.c_str());
  } else if (writingMode(mode) && storageFault() == StorageFault::ReadOnly) {
    errno = EROFS;
    return f;
  } else {
    std::string m = std::string(mode) + "be";  // binary, close-on-exec
    f._fp = fopen(host.c_str(), m.c_str());
    // A file that is not there yet is what every first start meets: only worth a debug line.
    if (!f._fp && mode[0] == 'r') {
      if (errno == ENOENT)
        log_d("FS: %s does not exist yet", path);
      else
        log_w("FS: cannot open %s: %s", path, strerror(errno));
    }
    // A full disk still opens and empties a file; what is written then finds no room.
    f._no_space = f._fp && writingMode(mode) && storageFault() == StorageFault::Full;
  }
  if (f) {
    f._to_disk = _durability == Durability::Disk;
    f._path = path;
    f._host = host;
    f._name = lastComponent(f._path);
  }
  return f;
}

bool FS::exists(const char* path) {
  std::string host = hostPath(path);
  if (_memory && !host.empty()) {
    std::string key = MemoryTree::normalise(path);
    return _memory->isDirectory(key) || _memory->file(key) != nullptr;
  }
  struct stat st {};
  return !host.empty() && stat(host.c_str(), &st) == 0;
}

bool FS::remove(const char* path) {
  std::string host = hostPath(path);
  if (host.empty() || !changesAllowed(storageFault(), false)) return false;
  return _memory ? _memory->remove(MemoryTree::normalise(path)) : unlink(host.c_str()) == 0;
}

bool FS::mkdir(const char* path) {
  std::string host = hostPath(path);
  // An existing directory counts as success before the fault is asked for, so making it again
  // works even on a read-only or full disk.
  if (_memory && !host.empty() && _memory->isDirectory(MemoryTree::normalise(path))) return true;
  struct stat st {};
  if (!_memory && !host.empty() && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (host.empty() || !changesAllowed(storageFault(), true)) return false;
  bool made = _memory ? _memory->mkdir(MemoryTree::normalise(path)) : ::mkdir(host.c_str(), 0700) == 0;
  return made || errno == EEXIST;
}

bool FS::rmdir(const char* path) {
  std::string host = hostPath(path);
  if (host.empty() || !changesAllowed(storageFault(), false)) return false;
  return _memory ? _memory->rmdir(MemoryTree::normalise(path)) : ::rmdir(host.c_str()) == 0;
}

bool FS::rename(const char* from, const char* to) {
  std::string a = hostPath(from), b = hostPath(to);
  if (a.empty() || b.empty() || !changesAllowed(storageFault(), false)) return false;
  if (_memory) return _memory->rename(MemoryTree::normalise(from), MemoryTree::normalise(to));
  if (::rename(a.c_str(), b.c_str()) != 0) return false;
  // Only the new name is made durable here; the content survives a power loss only if it was
  // flushed through its own handle before.
  if (_durability == Durability::Disk) syncDirectoryOf(b);
  return true;
}

bool FS::restrictToOwner(const char* path) {
  std::string host = hostPath(path);
  return !host.empty() && (_memory || chmod(host.c_str(), 0600) == 0);
}

}  // namespace fs

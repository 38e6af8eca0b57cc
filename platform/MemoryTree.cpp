/*
 * Holds a file tree as two collections sorted by path, one of folder paths and one of file paths
 * with shared byte strings; what lies in a folder is found by comparing path text. Lookups and
 * changes expect paths already in the form normalise returns. A change that fails returns null or
 * false and leaves the reason in errno.
 */
#include "MemoryTree.h"

#include <cerrno>

namespace fs {

namespace {

// "/a/b" gives "/a"; "/a" has its last slash at 0 and gives "/".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

/// True when path lies directly inside dir.
bool directlyInside(const std::string& path, const std::string& dir) {
  // Where the child's name begins: 3 for "/a", so "/a/b" leaves "b". The root already ends in its
  // slash, hence 1.
  size_t start = dir == "/" ? 1 : dir.size() + 1;
  if (path.size() <= start || path.compare(0, start - 1, dir, 0, start - 1) != 0) return false;
  // Without this, "/abc" would count as a child of "/a".
  if (dir != "/" && path[dir.size()] != '/') return false;
  return path.find('/', start) == std::string::npos;
}

}  // namespace

MemoryTree& MemoryTree::operator=(const MemoryTree& other) {
  if (this == &other) return *this;
  _dirs = other._dirs;
  _files.clear();
  // Copying the pointers instead would let a write in one tree show in the other.
  for (const auto& [path, content] : other._files) _files.emplace(path, std::make_shared<std::string>(*content));
  return *this;
}

std::string MemoryTree::normalise(const char* path) {
  std::string out;
  const char* p = path;
  while (*p) {
    while (*p == '/') p++;
    const char* end = p;
    while (*end && *end != '/') end++;
    // "/a//./b/" becomes "/a/b"; a ".." is kept as an ordinary name.
    if (end > p && !(end - p == 1 && *p == '.')) out.append("/").append(p, size_t(end - p));
    p = end;
  }
  return out.empty() ? "/" : out;
}

bool MemoryTree::parentIsDirectory(const std::string& path) const { return isDirectory(parentOf(path)); }

MemoryTree::Content MemoryTree::file(const std::string& path) const {
  auto it = _files.find(path);
  return it == _files.end() ? nullptr : it->second;
}

MemoryTree::Content MemoryTree::create(const std::string& path) {
  if (isDirectory(path)) {
    errno = EISDIR;
    return nullptr;
  }
  if (!parentIsDirectory(path)) {
    errno = ENOENT;
    return nullptr;
  }
  Content& slot = _files[path];
  // An existing string is emptied in place, so handles open on the file see it truncated.
  if (slot)
    slot->clear();
  else
    slot = std::make_shared<std::string>();
  return slot;
}

bool MemoryTree::remove(const std::string& path) {
  if (_files.erase(path) != 0) return true;
  errno = isDirectory(path) ? EISDIR : ENOENT;
  return false;
}

bool MemoryTree::mkdir(const std::string& path) {
  if (isDirectory(path) || _files.count(path) != 0) {
    errno = EEXIST;
    return false;
  }
  if (!parentIsDirectory(path)) {
    errno = ENOENT;
    return false;
  }
  _dirs.insert(path);
  return true;
}

bool MemoryTree::rmdir(const std::string& path) {
  if (path == "/" || _dirs.count(path) == 0) {
    errno = path == "/" ? EBUSY : ENOTDIR;
    return false;
  }
  if (!children(path).empty()) {
    errno = ENOTEMPTY;
    return false;
  }
  _dirs.erase(path);
  return true;
}

bool MemoryTree::rename(const std::string& from, const std::string& to) {
  Content content = file(from);
  if (!content || isDirectory(to) || !parentIsDirectory(to)) {
    errno = !content ? (isDirectory(from) ? EXDEV : ENOENT) : isDirectory(to) ? EISDIR : ENOENT;
    return false;
  }
  // Erasing first keeps a rename onto the same path harmless: content still holds the bytes and
  // puts them back.
  _files.erase(from);
  _files[to] = content;
  return true;
}

std::vector<std::string> MemoryTree::children(const std::string& dir) const {
  std::vector<std::string> names;
  size_t start = dir == "/" ? 1 : dir.size() + 1;
  for (const auto& path : _dirs)
    if (directlyInside(path, dir)) names.push_back(path.substr(start));
  for (const auto& entry : _files)
    if (directlyInside(entry.first, dir)) names.push_back(entry.first.substr(start));
  return names;
}

void MemoryTree::clear() {
  _files.clear();
  _dirs.clear();
}

}  // namespace fs

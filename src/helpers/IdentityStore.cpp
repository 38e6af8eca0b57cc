#include "IdentityStore.h"

#include <Log.h>

#include <cstdio>

bool IdentityStore::makePath(char* dest, const char* name) const {
  int len = snprintf(dest, PATH_MAX_LEN, "%s/%s.id", _dir, name);
  return len > 0 && size_t(len) < PATH_MAX_LEN;
}

bool IdentityStore::readPair(const char* path, mesh::LocalIdentity& id) {
  if (!_fs->exists(path)) return false;
  FileStream in(_fs->open(path, "r"));
  if (!in) return false;
  // Read into a scratch pair so that a short file never leaves half a key in id.
  mesh::LocalIdentity read_id;
  if (!read_id.readFrom(in) || !read_id.hasMatchingKeys()) return false;
  id = read_id;
  return true;
}

bool IdentityStore::load(const char* name, mesh::LocalIdentity& id) {
  char path[PATH_MAX_LEN];
  return makePath(path, name) && readPair(path, id);
}

// A key file that exists but does not load (cut short, or a public key that is not its private key's)
// may still be the only copy of the node's identity: move it out of the way under a name nothing else
// uses, so that a new key never destroys it.
bool IdentityStore::keepAside(const char* path) {
  char kept[PATH_MAX_LEN + 8];
  for (int n = 0; n < 100; n++) {
    if (n == 0) {
      snprintf(kept, sizeof(kept), "%s.bad", path);
    } else {
      snprintf(kept, sizeof(kept), "%s.bad%d", path, n);
    }
    if (_fs->exists(kept)) continue;
    if (!_fs->rename(path, kept)) break;
    log_w("IdentityStore: %s cannot be read or holds no valid key pair; kept as %s", path, kept);
    return true;
  }
  log_e("IdentityStore: %s cannot be read or holds no valid key pair, and cannot be kept; not replaced",
        path);
  return false;
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id) {
  char path[PATH_MAX_LEN];
  if (!makePath(path, name)) return false;
  mesh::LocalIdentity existing;
  if (_fs->exists(path) && !readPair(path, existing) && !keepAside(path)) return false;
  FileReplacement out = openWrite(*_fs, path, true);
  return out && id.writeTo(out) && out.commit();
}

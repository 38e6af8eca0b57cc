#pragma once
#include <Identity.h>
#include <helpers/portduino/PortduinoMeshFS.h>

/// Key-pair files: "<dir>/<name>.id", 96 bytes, the public key and then the private key.
class IdentityStore {
 public:
  IdentityStore(PortduinoMeshFS& fs, const char* dir) : _fs(&fs), _dir(dir) {}

  /// Reads the key pair; false (id untouched) when the file is absent, holds less than a whole pair or
  /// a public key that does not belong to the private key.
  bool load(const char* name, mesh::LocalIdentity& id);
  /// Replaces the key-pair file as a whole, readable by its owner only; true only when all of it reached
  /// the disk. A file there that cannot be read is kept under another name rather than overwritten.
  bool save(const char* name, const mesh::LocalIdentity& id);

 private:
  static constexpr size_t PATH_MAX_LEN = 96;

  bool makePath(char* dest, const char* name) const;
  bool readPair(const char* path, mesh::LocalIdentity& id);
  bool keepAside(const char* path);

  PortduinoMeshFS* _fs;
  const char* _dir;
};

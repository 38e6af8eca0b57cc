#pragma once
#include <FS.h>
#include <Stream.h>

#include <string>

/// The node's file system: the tree the platform mounted at process start.
class PortduinoMeshFS : public fs::FS {
 public:
  /// Takes the platform's mount point (and storage switch) as this file system's; false when there
  /// is none.
  bool begin();
  /// This file system's root, or the platform's mount point before begin.
  const char* root() const;
  /// Opens path in mode; with create (and a writing mode) the missing directories on the way are made first.
  File open(const char* path, const char* mode = "r", bool create = false);
  /// Removes everything below the root (the root stays), never following symbolic links.
  bool format();
  /// Removes the temporary files that saves killed part-way left in dir (each is reported); the files
  /// they were to replace are whole.
  void removeStaleReplacements(const char* dir);

 private:
  void makeParentDirs(const char* path);
};

extern PortduinoMeshFS MeshFS;

/// A Stream over an open file, so that stream readers and writers can work on files.
class FileStream : public Stream {
 public:
  FileStream() = default;
  explicit FileStream(File file) : _file(static_cast<File&&>(file)) {}
  explicit operator bool() const { return bool(_file); }

  size_t write(uint8_t c) override { return _file.write(c); }
  size_t write(const uint8_t* buf, size_t len) override { return _file.write(buf, len); }
  int available() override { return _file.available(); }
  int read() override { return _file.read(); }
  int peek() override { return _file.peek(); }
  size_t readBytes(uint8_t* buf, size_t len) override { return _file.read(buf, len); }
  void close() { _file.close(); }

 protected:
  File _file;
};

/// A whole-file rewrite. Bytes go to a temporary file in the target's directory; commit() flushes it to
/// disk and renames it over the target, so a crash at any moment leaves either the old or the new file
/// whole. Dropping the object without a successful commit leaves the old file untouched.
class FileReplacement : public FileStream {
 public:
  FileReplacement(PortduinoMeshFS& fs, const char* path, bool owner_only);
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement() override { abandon(); }

  size_t write(uint8_t c) override { return write(&c, 1); }
  size_t write(const uint8_t* buf, size_t len) override;
  /// Writes len bytes; true only when all of them were taken.
  bool writeAll(const void* buf, size_t len) { return write(static_cast<const uint8_t*>(buf), len) == len; }
  /// Makes the new content the file's; false when any write, the flush or the rename failed (the old file
  /// then stays as it was).
  bool commit();
  /// Gives up the new content and removes the temporary file.
  void abandon();
  /// The system's error number of the first step that failed (open, write, flush or rename); 0 if none.
  int error() const { return _error; }

 private:
  void fail(int err);

  PortduinoMeshFS* _fs;
  std::string _path;
  std::string _tmp_path;
  int _error = 0;
};

/// Opens path on fs for a whole-file rewrite (missing directories are created); owner_only makes the new
/// file readable by its owner alone (for secrets).
FileReplacement openWrite(PortduinoMeshFS& fs, const char* path, bool owner_only = false);

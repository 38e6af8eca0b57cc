#pragma once
#include <FS.h>

/// The node's file system: the tree the platform mounted at process start.
class PortduinoMeshFS : public fs::FS {
 public:
  /// Takes the platform's mount point as this file system's root; false when there is none.
  bool begin();
  /// This file system's root, or the platform's mount point before begin.
  const char* root() const;
};

extern PortduinoMeshFS MeshFS;

#include "PortduinoMeshFS.h"

#include <cstdio>

PortduinoMeshFS MeshFS;

bool PortduinoMeshFS::begin() {
  if (!PortduinoFS.mounted()) {
    printf("MeshFS: Portduino has mounted no file system\n");
    return false;
  }
  setRoot(PortduinoFS.mountpoint());
  return true;
}

const char* PortduinoMeshFS::root() const {
  return mounted() ? mountpoint().c_str() : PortduinoFS.mountpoint().c_str();
}

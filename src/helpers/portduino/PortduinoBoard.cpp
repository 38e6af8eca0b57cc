#include "PortduinoBoard.h"

#include <unistd.h>

#include <cstdio>

#include "PortduinoMeshFS.h"
#include "helpers/FirmwareVersion.h"
#include "idle.h"

void PortduinoBoard::reboot() {
  fflush(nullptr);
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) { tobu_idle(max_ms); }

void PortduinoBoard::begin() {
  printBanner();
  fflush(stdout);
}

void PortduinoBoard::printBanner() {
  printf("Ombrix: %s\n", FirmwareVersion::VERSION);
  printf("commit: %s\n", FirmwareVersion::COMMIT);
  printf("built: %s\n", FirmwareVersion::BUILD_TIME);
  printf("board: %s\n", getManufacturerName());
  printf("filesystem: %s\n", MeshFS.root());
}

/*
 * Ties the board interface to the Linux process: console banner, idling and process exit. Version
 * details fall back to defaults unless the build defines them.
 */
#include "PortduinoBoard.h"

#include <unistd.h>

#include <cstdio>

#include "PortduinoMeshFS.h"
#include "idle.h"

#ifndef OMBRIX_VERSION
#define OMBRIX_VERSION "dev"
#endif
#ifndef OMBRIX_COMMIT
#define OMBRIX_COMMIT "unknown"
#endif
#ifndef OMBRIX_BUILD_TIME
#define OMBRIX_BUILD_TIME __DATE__ " " __TIME__
#endif

void PortduinoBoard::reboot() {
  // _exit() skips the usual stdio flush, exit handlers and static destructors, so buffered output
  // would be lost without this.
  fflush(nullptr);
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) { tobu_idle(max_ms); }

void PortduinoBoard::begin() {
  printBanner();
  fflush(stdout);
}

void PortduinoBoard::printBanner() {
  printf("Ombrix: %s\n", OMBRIX_VERSION);
  printf("commit: %s\n", OMBRIX_COMMIT);
  printf("built: %s\n", OMBRIX_BUILD_TIME);
  printf("board: %s\n", getManufacturerName());
  printf("filesystem: %s\n", MeshFS.root());
}

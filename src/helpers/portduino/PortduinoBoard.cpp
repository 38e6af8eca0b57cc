/*
 * Ends the process for a reboot, hands idling to tobu_idle and prints the start-up banner to
 * nodeOutput().
 */
#include "PortduinoBoard.h"

#include <unistd.h>

#include <Log.h>

#include <cstdio>

#include "PortduinoMeshFS.h"
#include "helpers/FirmwareVersion.h"
#include "idle.h"

void PortduinoBoard::reboot() {
  // _exit skips the stdio flush that exit would do, so buffered output has to go out first.
  fflush(nullptr);
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) { tobu_idle(max_ms); }

void PortduinoBoard::begin() {
  printBanner();
  fflush(nodeOutput());
}

void PortduinoBoard::printBanner() {
  fprintf(nodeOutput(), "Ombrix: %s\n", FirmwareVersion::VERSION);
  fprintf(nodeOutput(), "commit: %s\n", FirmwareVersion::COMMIT);
  fprintf(nodeOutput(), "built: %s\n", FirmwareVersion::BUILD_TIME);
  fprintf(nodeOutput(), "board: %s\n", getManufacturerName());
  fprintf(nodeOutput(), "filesystem: %s\n", MeshFS.root());
}

/*
 * Reads the switch file afresh on each call and maps its first bytes to a fault; a file that
 * cannot be read means none.
 */
#include "StorageFault.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

StorageFault currentStorageFault(const char* switch_path) {
  // The variable is read each time: tests set it late.
  const char* path = switch_path && *switch_path ? switch_path : getenv("OMBRIX_SIM_STORAGE_FAULT");
  if (!path || !*path) return StorageFault::None;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StorageFault::None;
  char state[16] = {};
  // The last byte stays zero and ends the text.
  ssize_t n = read(fd, state, sizeof(state) - 1);
  close(fd);
  if (n <= 0) return StorageFault::None;
  // Compares the beginning, so "full" with a newline still matches.
  if (strncmp(state, "full", 4) == 0) return StorageFault::Full;
  if (strncmp(state, "read-only", 9) == 0) return StorageFault::ReadOnly;
  return StorageFault::None;
}

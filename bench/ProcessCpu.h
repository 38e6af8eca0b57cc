#pragma once
// What a process costs, read from /proc: run time from the scheduler's own account (nanoseconds), not
// the 10 ms ticks of /proc/PID/stat, which an idle node rarely reaches.
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

/// Run time of every thread of a process so far, in nanoseconds.
inline uint64_t cpuNanos(pid_t pid) {
  uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(dir + "/" + e->d_name + "/schedstat");
      uint64_t on_cpu = 0;
      if (stat >> on_cpu) total += on_cpu;
    }
    closedir(d);
  }
  return total;
}

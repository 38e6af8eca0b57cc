// What one log line costs when standard output is a file, as it is under `ombrix mesh --dir` or a
// service manager: the line is formatted and has to reach the file before the next one.
#include <Log.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// Standard output goes to a scratch file while the object lives.
class OutputToFile {
 public:
  OutputToFile() {
    fflush(stdout);
    _saved = dup(1);
    char path[] = "/tmp/ombrix-bench-log-XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    dup2(fd, 1);
    close(fd);
  }
  ~OutputToFile() {
    fflush(stdout);
    dup2(_saved, 1);
    close(_saved);
  }

 private:
  int _saved;
};

void BM_LogLineToFile(benchmark::State& state) {
  OutputToFile to_file;
  unsigned n = 0;
  for (auto _ : state) log_w("MyMesh: cannot save %s; the contacts stay in memory (%u)", "/contacts3", n++);
}
BENCHMARK(BM_LogLineToFile);

}  // namespace

BENCHMARK_MAIN();

/*
 * Turns the command line into options, finds and prepares the directory that holds the file tree,
 * and turns stop signals into a flag that the node can poll. resolveRoot's result feeds
 * prepareRoot, then rootProblem, and eraseBelow works on that same directory. The kept options and
 * the signal state are shared by the whole process.
 */
#include "PortduinoEntry.h"

#include <ftw.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

constexpr int EXIT_USAGE = 64;
/// --rescue has no short form; its getopt code lies outside the characters.
constexpr int OPT_RESCUE = 256;

EntryOptions start_options;

// Written by the signal handler, so it has a type that a handler may set.
volatile sig_atomic_t s_stop_requested = 0;
void (*s_stop_wake)() = nullptr;

void onStopSignal(int) {
  // The flag is set before the wake, so whoever is woken already finds the request.
  s_stop_requested = 1;
  if (s_stop_wake) s_stop_wake();
}

void printUsage(const char* prog) {
  printf(
      "Usage: %s [OPTION...]\n"
      "  -e, --erase          Erase virtual filesystem before use\n"
      "  -d, --fsdir=DIR      The directory to use as the virtual filesystem\n"
      "      --rescue         Start the rescue console on the companion stream instead of the\n"
      "                       companion protocol\n",
      prog);
}

/// HOME, or the password database's home directory when HOME is unset or empty.
std::string homeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) {
    if (pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  }
  return std::string();
}

// A path that already exists counts as success.
bool makeDir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

int removeEntry(const char* path, const struct stat*, int, FTW* ftw) {
  if (ftw->level == 0) return 0;  // the root itself stays
  // A nonzero result ends the walk, so the first entry that cannot be removed stops the erase.
  return remove(path) == 0 ? 0 : -1;
}

}  // namespace

EntryOptions parseEntryOptions(int argc, char** argv) {
  static const option longopts[] = {{"erase", no_argument, nullptr, 'e'},
                                    {"fsdir", required_argument, nullptr, 'd'},
                                    {"rescue", no_argument, nullptr, OPT_RESCUE},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  EntryOptions opts;
  // Starts the scan at the first argument, even if getopt ran earlier in this process.
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, "ed:h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'e': opts.erase = true; break;
      case 'd': opts.fsdir = optarg; break;
      case OPT_RESCUE: opts.rescue = true; break;
      case 'h': printUsage(argv[0]); exit(0);
      default: printUsage(argv[0]); exit(EXIT_USAGE);
    }
  }
  // Whatever getopt_long leaves from optind on is no option, and the program takes no operands.
  if (optind < argc) {
    fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
    printUsage(argv[0]);
    exit(EXIT_USAGE);
  }
  return opts;
}

const EntryOptions& startOptions() { return start_options; }

void keepStartOptions(const EntryOptions& opts) { start_options = opts; }

std::string resolveRoot(const EntryOptions& opts) {
  if (!opts.fsdir.empty()) return opts.fsdir;
  std::string home = homeDirectory();
  return home.empty() ? std::string() : home + "/.portduino/default";
}

RootState prepareRoot(const EntryOptions& opts, const std::string& root) {
  // "/home/u/.portduino/default" needs "/home/u/.portduino" first, as mkdir creates one level. A
  // failure here shows in the mkdir of the root below.
  if (opts.fsdir.empty()) makeDir(root.substr(0, root.find_last_of('/')));
  struct stat st {};
  RootState state{};
  // Taken before the mkdir, so the caller can tell an old tree from a new one. It is also true for
  // a plain file, which rootProblem then reports.
  state.existed = stat(root.c_str(), &st) == 0;
  state.ready = state.existed || mkdir(root.c_str(), 0700) == 0;
  return state;
}

std::string rootProblem(const std::string& root) {
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) return std::string("cannot be used: ") + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // Permission bits do not tell (the superuser ignores them, a read-only mount or an immutable
  // directory stops everyone): create a file and remove it again.
  std::string probe = root + "/.portduino-probe-XXXXXX";
  // mkstemp replaces the X characters with the name it chose, so probe then names the file to
  // unlink.
  int fd = mkstemp(&probe[0]);
  if (fd < 0) return std::string("cannot be written: ") + strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return std::string();
}

bool eraseBelow(const std::string& root) {
  // FTW_DEPTH visits a folder after its contents, so it is empty when removed; FTW_PHYS reports
  // links themselves. At most 16 directories are held open at once.
  return nftw(root.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void catchStopSignals(void (*wake)()) {
  // Stored before the handlers are installed, so the first signal already finds it.
  s_stop_wake = wake;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  // Interrupted system calls that can be restarted carry on instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

bool stopRequested() { return s_stop_requested != 0; }

}  // namespace platform

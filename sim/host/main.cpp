// ombrix-mesh-host: a whole mesh of companion nodes in one process on virtual time.
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "MeshHost.h"
#include "Topology.h"
#include "WholeNumber.h"

namespace {

// Turns the command line into a list of nodes and host settings, then sets up one MeshHost and
// runs it. The host's own output is first moved to a copy of standard output, and descriptor 1 is
// handed to whatever the nodes print. Directories, nodes, the control listener and captures
// follow, and the listen line is written once they are all in place. After run returns, the
// counters go out as the stop line. A bad command line exits with 64, a failed setup step with 1.
void usage(const char* argv0) {
  fprintf(stderr,
          "Usage: %s (--node ID,DIR,HOST:PORT ... | --nodes N --dir DIR) [--topology FILE] [--log FILE | --quiet]\n"
          "          [--seed N] [--epoch SECONDS] [--control HOST:PORT] [--node-output FILE | --node-output-dir DIR]\n"
          "          [--pcap FILE] [--pcap-dir DIR]\n"
          "  --node ID,DIR,HOST:PORT  a node: its station id, file tree and companion port (port 0: any)\n"
          "  --nodes N --dir DIR      nodes 1..N with their trees in DIR/nodeID, on any free ports\n"
          "  --log FILE               the medium's events (default: standard output)\n"
          "  --quiet                  no event lines; the listen and stop lines still go to stdout\n"
          "  --node-output FILE       what the nodes print, all in one file (default: nowhere)\n"
          "  --node-output-dir DIR    what each node prints, in DIR/nodeID.log\n"
          "  --control HOST:PORT      the control commands (default 127.0.0.1:0)\n",
          argv0);
}

// One node as asked for on the command line. The --nodes form fills the same struct, so the setup
// loop in main treats both forms alike.
struct NodeArg {
  int32_t id;
  std::string dir, companion;
};

// Splits at the first two commas, so the directory cannot contain one, while the companion part
// takes all the rest. "3,trees/a,localhost:0" gives id 3, directory "trees/a" and companion
// "localhost:0". An empty directory or companion is refused, but the form of HOST:PORT is not
// checked here. On false, out may already have been overwritten.
bool parseNode(const std::string& text, NodeArg& out) {
  // Without a first comma b becomes npos as well, so the one test below covers both missing
  // commas.
  size_t a = text.find(','), b = a == std::string::npos ? a : text.find(',', a + 1);
  if (b == std::string::npos) return false;
  long long id;
  if (!platform::parseWholeNumber(text.substr(0, a).c_str(), 0, 2147483647, id)) return false;
  out = {int32_t(id), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
  return !out.dir.empty() && !out.companion.empty();
}

/// Each node holds a listener, its client and its output file: a large mesh needs more descriptors
/// than the usual soft limit, and may take up to the hard one.
void raiseOpenFileLimit() {
  rlimit files;
  // A process may raise its soft limit as far as the hard one without privileges; if it is already
  // there, nothing is left to do.
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  static const option options[] = {
      {"node", required_argument, nullptr, 'n'},     {"nodes", required_argument, nullptr, 'N'},
      {"dir", required_argument, nullptr, 'd'},      {"topology", required_argument, nullptr, 't'},
      {"log", required_argument, nullptr, 'l'},      {"quiet", no_argument, nullptr, 'q'},
      {"seed", required_argument, nullptr, 's'},     {"epoch", required_argument, nullptr, 'e'},
      {"control", required_argument, nullptr, 'c'},  {"node-output", required_argument, nullptr, 'o'},
      {"pcap", required_argument, nullptr, 'p'},     {"pcap-dir", required_argument, nullptr, 'P'},
      {"node-output-dir", required_argument, nullptr, 'O'}, {nullptr, 0, nullptr, 0}};
  std::vector<NodeArg> nodes;
  // count stays 0 unless --nodes was given, since the parser accepts only 1 and up; the checks
  // after the loop rely on that.
  long long count = 0, value = 0;
  std::string dir, topology_path, log_path, control = "127.0.0.1:0", node_output, pcap, pcap_dir;
  bool quiet = false;
  meshhost::HostSettings settings;
  int opt;
  // The short option string is empty, so only long options exist; the letters in the table are
  // just codes for this switch.
  while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (opt) {
      case 'n': {
        NodeArg n;
        if (!parseNode(optarg, n)) {
          fprintf(stderr, "ombrix-mesh-host: --node '%s' is not ID,DIR,HOST:PORT\n", optarg);
          return 64;
        }
        nodes.push_back(n);
        break;
      }
      case 'N':
        if (!platform::parseWholeNumber(optarg, 1, 100000, count)) {
          fprintf(stderr, "ombrix-mesh-host: --nodes '%s' is not a number of nodes from 1 to 100000\n", optarg);
          return 64;
        }
        break;
      case 'd': dir = optarg; break;
      case 't': topology_path = optarg; break;
      case 'l': log_path = optarg; break;
      case 'q': quiet = true; break;
      case 's':
        if (!platform::parseWholeNumber(optarg, 0, LLONG_MAX, value)) {
          fprintf(stderr, "ombrix-mesh-host: --seed '%s' is not a whole number\n", optarg);
          return 64;
        }
        settings.seed = uint64_t(value);
        break;
      case 'e':
        if (!platform::parseWholeNumber(optarg, 0, 4294967295ll, value)) {
          fprintf(stderr, "ombrix-mesh-host: --epoch '%s' is not a number of seconds since 1970\n", optarg);
          return 64;
        }
        // Seconds become microseconds. The largest accepted value gives about 4.3e15, far inside a
        // signed 64-bit range.
        settings.wallAtZeroUs = value * 1000000;
        break;
      case 'c': control = optarg; break;
      case 'o': node_output = optarg; break;
      case 'O': settings.nodeOutputDir = optarg; break;
      case 'p': pcap = optarg; break;
      case 'P': pcap_dir = optarg; break;
      default: usage(argv[0]); return 64;
    }
  }
  bool both_outputs = !node_output.empty() && !settings.nodeOutputDir.empty();
  // The comparison of count with the node list rejects both forms together as well as neither:
  // with --nodes 3 alone it is true == false and passes. It must run before the loop below, which
  // fills nodes from count.
  if (optind < argc || (quiet && !log_path.empty()) || both_outputs || (count > 0) == !nodes.empty() ||
      (count > 0 && dir.empty())) {
    usage(argv[0]);
    return 64;
  }
  // With --nodes 2 --dir mesh this adds nodes 1 and 2 with trees mesh/node1 and mesh/node2. Only
  // that last path component is created later, so the directory mesh itself must already exist.
  for (long long i = 1; i <= count; i++)
    nodes.push_back({int32_t(i), dir + "/node" + std::to_string(i), "127.0.0.1:0"});

  std::string error;
  simradio::Topology topology;
  if (!topology_path.empty() && !simradio::Topology::load(topology_path, topology, error)) {
    fprintf(stderr, "ombrix-mesh-host: %s\n", error.c_str());
    return 1;
  }
  // The listen and stop lines (and the events, without --log) go to the standard output the host
  // was started with; what the nodes print goes elsewhere (each node's own file, or the one of them
  // all), so that it cannot mix into them.
  FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  // A null log is normal under --quiet and an error otherwise, which is why the check below looks
  // at quiet too.
  FILE* log = quiet ? nullptr : log_path.empty() ? out : fopen(log_path.c_str(), "w");
  if (!out || (!quiet && !log)) {
    fprintf(stderr, "ombrix-mesh-host: cannot write %s\n", log_path.empty() ? "standard output" : log_path.c_str());
    return 1;
  }
  // Node output is appended to an existing file, whereas the --log file above is truncated. The
  // dup2 must come after out was duplicated, or the host's lines would follow the nodes' output.
  int node_out = open(node_output.empty() ? "/dev/null" : node_output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (node_out < 0 || dup2(node_out, STDOUT_FILENO) < 0) {
    fprintf(stderr, "ombrix-mesh-host: cannot write %s\n", node_output.c_str());
    return 1;
  }
  close(node_out);

  raiseOpenFileLimit();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A signalfd reports only signals that are blocked; left unblocked, SIGINT or SIGTERM would end
  // the process before the stop line is written. Blocking before the host is built also lets any
  // thread started later inherit the mask.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  if (!settings.nodeOutputDir.empty() && mkdir(settings.nodeOutputDir.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "ombrix-mesh-host: cannot make %s\n", settings.nodeOutputDir.c_str());
    return 1;
  }
  meshhost::MeshHost host(topology, log, settings);
  for (const NodeArg& n : nodes) {
    // An existing directory is accepted, so a mesh can be started again over the trees of an
    // earlier run.
    if (mkdir(n.dir.c_str(), 0700) != 0 && errno != EEXIST) {
      fprintf(stderr, "ombrix-mesh-host: cannot make %s\n", n.dir.c_str());
      return 1;
    }
    if (!host.addNode(n.id, n.dir, n.companion, error)) {
      fprintf(stderr, "ombrix-mesh-host: node %d: %s\n", n.id, error.c_str());
      return 1;
    }
  }
  // The chain stops at the first failure, leaving its reason in error. Each capture is opened only
  // if its path was given.
  if (!host.listenControl(control, error) || (!pcap.empty() && !host.capture().openTransmissions(pcap, error)) ||
      (!pcap_dir.empty() && !host.capture().openPerStation(pcap_dir, error))) {
    fprintf(stderr, "ombrix-mesh-host: %s\n", error.c_str());
    return 1;
  }
  fprintf(out, "{\"event\":\"listen\",\"addr\":\"in-process\",\"control\":\"%s\",\"virtual_time\":true,\"nodes\":{",
          host.controlAddress().c_str());
  for (size_t i = 0; i < nodes.size(); i++)
    fprintf(out, "%s\"%d\":\"%s\"", i ? "," : "", nodes[i].id, host.companionAddress(nodes[i].id).c_str());
  fprintf(out, "}}\n");
  // A stream to a pipe or file is buffered, so without this flush a program waiting for the
  // addresses might not see them until the end of the run.
  fflush(out);

  host.run(stop_fd);

  const meshhost::HostCounters n = host.counters();
  // With --log the stop line closes that file; under --quiet, where log is null, it goes to the
  // saved standard output.
  FILE* end = log ? log : out;
  fprintf(end,
          "{\"event\":\"stop\",\"transmissions\":%llu,\"deliveries\":%llu,\"lost\":%llu,\"inaudible\":%llu,"
          "\"malformed\":0,\"t_ms\":%.3f,\"steps\":%llu,\"runs\":%llu}\n",
          (unsigned long long)n.transmissions, (unsigned long long)n.deliveries, (unsigned long long)n.lost,
          (unsigned long long)n.inaudible, double(host.now()) / 1e6, (unsigned long long)n.steps,
          (unsigned long long)n.runs);
  fflush(end);
  return 0;
}

// simradio-ether: the shared radio medium of simulated stations.
#include <getopt.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "RealTimeEther.h"
#include "Topology.h"
#include "VirtualTimeEther.h"
#include "WholeNumber.h"

namespace {

// Exit status for a command line that is refused; failures after parsing, such as an unreadable
// topology or an address that cannot be bound, return 1 instead.
constexpr int EXIT_USAGE = 2;

// Goes to stdout when help was asked for and to stderr when the arguments were wrong, so a caller
// that reads stdout never mistakes the help text for events.
void usage(FILE* to, const char* prog) {
  fprintf(
      to,
      "Usage: %s --listen HOST:PORT [--topology FILE] [--log FILE | --quiet] [--seed N] [--pcap FILE]\n"
      "          [--pcap-dir DIR] [--virtual-time [--control HOST:PORT] [--epoch SECONDS]\n"
      "          [--stall-timeout SECONDS]] [--station-expiry SECONDS]\n"
      "  --listen HOST:PORT  UDP address the stations join (port 0: any free port)\n"
      "  --topology FILE     links and positions (JSON, a regular file of at most 16 MiB); without it\n"
      "                      every station hears every other\n"
      "  --log FILE          JSON-lines log of joins, transmissions and deliveries (default: stdout)\n"
      "  --quiet             no such log; the listen and stop lines still go to stdout\n"
      "  --seed N            seed of the link-loss draws (default: random)\n"
      "  --pcap FILE         every transmission as a pcap record (LoRaTap), for Wireshark or tcpdump\n"
      "  --pcap-dir DIR      what each station heard, with the link's RSSI and SNR: DIR/station-ID.pcap\n"
      "  --virtual-time      the ether owns time: it starts paused at 0 and moves only when told to on the\n"
      "                      control address, as fast as the stations go; the same seed gives the same run\n"
      "  --control HOST:PORT TCP address of the control commands (default 127.0.0.1:0, any free port)\n"
      "  --epoch SECONDS     the stations' wall clock at time 0 (default 1767225600, 2026-01-01 UTC)\n"
      "  --stall-timeout S   a station that owes an answer this long (real time) is dropped (default 30)\n"
      "  --station-expiry S  a station that renews no join for this long is forgotten (default 15)\n",
      prog);
}

}  // namespace

// Runs in a fixed order: parse and check the options, load the topology, open the log, block the
// stop signals, build one of the two ethers, open its control, capture and listening ends,
// announce the addresses, relay until stopped, then write the totals. Each step before the relay
// can end the program with a message on stderr.
int main(int argc, char** argv) {
  // Each long option returns the letter of its short form, so one switch serves both. Case
  // matters: 's' is the seed and 'S' the stall timeout. The row of zeros ends the table, as
  // getopt_long requires.
  static const option longopts[] = {
      {"listen", required_argument, nullptr, 'l'}, {"topology", required_argument, nullptr, 't'},
      {"log", required_argument, nullptr, 'o'},    {"seed", required_argument, nullptr, 's'},
      {"pcap", required_argument, nullptr, 'p'},   {"pcap-dir", required_argument, nullptr, 'd'},
      {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
      {"virtual-time", no_argument, nullptr, 'v'}, {"control", required_argument, nullptr, 'c'},
      {"epoch", required_argument, nullptr, 'e'},  {"stall-timeout", required_argument, nullptr, 'S'},
      {"station-expiry", required_argument, nullptr, 'x'}, {nullptr, 0, nullptr, 0}};
  std::string listen, topology_path, log_path, pcap_path, pcap_dir, control;
  bool virtual_time = false;
  simradio::VirtualTimeSettings vt;
  simradio::EtherLimits limits;
  // Differs from run to run, so a repeatable run has to pass --seed.
  uint64_t seed = std::random_device{}();
  bool quiet = false;
  int c;
  while ((c = getopt_long(argc, argv, "l:t:o:s:p:d:qhvc:e:S:x:", longopts, nullptr)) != -1) {
    switch (c) {
      case 'l': listen = optarg; break;
      case 't': topology_path = optarg; break;
      case 'o': log_path = optarg; break;
      case 's': {
        long long value;
        if (!platform::parseWholeNumber(optarg, 0, LLONG_MAX, value)) {
          fprintf(stderr, "simradio-ether: --seed '%s' is not a whole number from 0 to %lld\n", optarg,
                  LLONG_MAX);
          return EXIT_USAGE;
        }
        seed = uint64_t(value);
        break;
      }
      case 'p': pcap_path = optarg; break;
      case 'd': pcap_dir = optarg; break;
      case 'q': quiet = true; break;
      case 'v': virtual_time = true; break;
      case 'c': control = optarg; break;
      case 'e': {
        long long value;
        if (!platform::parseWholeNumber(optarg, 0, 253402300799LL, value)) {
          fprintf(stderr, "simradio-ether: --epoch '%s' is not a number of seconds since 1970\n", optarg);
          return EXIT_USAGE;
        }
        // Seconds become microseconds. The largest accepted value, 253402300799, gives about
        // 2.5e17, well inside 64 signed bits.
        vt.wallAtZeroUs = value * 1000000;
        break;
      }
      case 'S': {
        long long value;
        if (!platform::parseWholeNumber(optarg, 1, 86400, value)) {
          fprintf(stderr, "simradio-ether: --stall-timeout '%s' is not a number of seconds from 1 to 86400\n",
                  optarg);
          return EXIT_USAGE;
        }
        // The limit of 86400 seconds makes at most 86400000 ms, which fits an int.
        vt.stallTimeoutMs = int(value) * 1000;
        break;
      }
      case 'x': {
        long long value;
        if (!platform::parseWholeNumber(optarg, 6, 86400, value)) {
          fprintf(stderr, "simradio-ether: --station-expiry '%s' is not a number of seconds from 6 to 86400\n",
                  optarg);
          return EXIT_USAGE;
        }
        limits.expiryMs = uint64_t(value) * 1000;
        break;
      }
      case 'h': usage(stdout, argv[0]); return 0;
      // getopt_long has already named the unknown option or missing argument on stderr.
      default: usage(stderr, argv[0]); return EXIT_USAGE;
    }
  }
  // Refuses what parsing alone lets through: no listening address, stray words after the options,
  // --quiet together with --log, and a control address without virtual time.
  if (listen.empty() || optind < argc || (quiet && !log_path.empty()) || (!virtual_time && !control.empty())) {
    usage(stderr, argv[0]);
    return EXIT_USAGE;
  }

  simradio::Topology topology;
  std::string error;
  // Loaded before the log is opened, because opening with "w" empties the file: a bad topology
  // leaves the log of an earlier run intact. Without a path the default-constructed topology is
  // used.
  if (!topology_path.empty() && !simradio::Topology::load(topology_path, topology, error)) {
    fprintf(stderr, "simradio-ether: %s\n", error.c_str());
    return 1;
  }
  FILE* log = stdout;
  if (!log_path.empty() && !(log = fopen(log_path.c_str(), "w"))) {
    fprintf(stderr, "simradio-ether: cannot write %s\n", log_path.c_str());
    return 1;
  }

  // SIGINT and SIGTERM end the relay loop through a descriptor, so no frame is cut in half.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The signals must be blocked before they can be read from the descriptor; otherwise their
  // default action would kill the process. One that comes during the setup below stays pending and
  // is found once the relay loop looks at stop_fd.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  int stop_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);

  // Quiet only takes the log away from the ether; log itself stays stdout for the stop line.
  FILE* events = quiet ? nullptr : log;
  std::unique_ptr<simradio::Ether> ether;
  // Does not own the ether; it gives access to the control address and the virtual clock, which
  // are reached through the derived type. It is null in real time, and the code below uses that as
  // the test for the mode.
  simradio::VirtualTimeEther* timed = nullptr;  // the same ether, when it owns time
  if (virtual_time) {
    auto owner = std::make_unique<simradio::VirtualTimeEther>(topology, events, seed, vt, limits);
    timed = owner.get();
    ether = std::move(owner);
  } else {
    ether = std::make_unique<simradio::RealTimeEther>(topology, events, seed, limits);
  }
  // The chain stops at the first failure, whose reason is then in error. Listening comes last, so
  // the capture files are open before a station can join. The default control address accepts
  // connections from this machine only, on a port that the system picks.
  if ((timed && !timed->listenControl(control.empty() ? "127.0.0.1:0" : control, error)) ||
      (!pcap_path.empty() && !ether->capture().openTransmissions(pcap_path, error)) ||
      (!pcap_dir.empty() && !ether->capture().openPerStation(pcap_dir, error)) ||
      !ether->listen(listen, error)) {
    fprintf(stderr, "simradio-ether: %s\n", error.c_str());
    return 1;
  }
  // With port 0 the real port is known only from this line, which goes to stdout even when --log
  // names a file.
  if (timed) {
    printf("{\"event\":\"listen\",\"addr\":\"%s\",\"control\":\"%s\",\"virtual_time\":true}\n",
           ether->address().c_str(), timed->controlAddress().c_str());
  } else {
    printf("{\"event\":\"listen\",\"addr\":\"%s\"}\n", ether->address().c_str());
  }
  // Into a pipe stdout is buffered in blocks, so without the flush a parent process waiting for
  // the address would not see it while the relay runs.
  fflush(stdout);
  ether->run(stop_fd);

  const simradio::EtherCounters n = ether->counters();
  // The object is left open here so that virtual time can add its own fields; the closing brace is
  // printed after them.
  fprintf(log,
          "{\"event\":\"stop\",\"transmissions\":%llu,\"deliveries\":%llu,\"lost\":%llu,\"inaudible\":%llu,"
          "\"malformed\":%llu",
          (unsigned long long)n.transmissions, (unsigned long long)n.deliveries, (unsigned long long)n.lost,
          (unsigned long long)n.inaudible, (unsigned long long)n.malformed);
  // Nanoseconds become milliseconds with three decimals: 1500000 ns is logged as 1.500.
  if (timed)
    fprintf(log, ",\"t_ms\":%.3f,\"steps\":%llu,\"step_messages\":%llu,\"deferred\":%llu",
            double(timed->virtualNow()) / 1e6, (unsigned long long)n.steps, (unsigned long long)n.stepMessages,
            (unsigned long long)n.deferred);
  fprintf(log, "}\n");
  fflush(log);
  if (log != stdout) fclose(log);
  return 0;
}

#pragma once
// A real simulated ether on a free loopback port, for tests that start station processes.
#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace testsupport {

class EtherProcess {
 public:
  /// options: extra command-line options (--topology, --log, --seed ...).
  explicit EtherProcess(const std::vector<std::string>& options = {}, int timeout_ms = 60000) {
    std::vector<std::string> argv = {OMBRIX_BIN_DIR "/simradio-ether", "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), options.begin(), options.end());
    _proc = std::make_unique<Subprocess>(argv);
    if (!_proc->waitFor("\"event\":\"listen\"", timeout_ms) || !_proc->waitFor("}\n", timeout_ms)) return;
    const std::string& out = _proc->output();
    size_t start = out.find("\"addr\":\"");
    if (start == std::string::npos) return;
    start += 8;
    _addr = out.substr(start, out.find('"', start) - start);
    size_t control = out.find("\"control\":\"");
    if (control != std::string::npos) {
      control += 11;
      _control = out.substr(control, out.find('"', control) - control);
    }
  }

  /// The ether's address ("host:port"); empty when it did not start.
  const std::string& addr() const { return _addr; }
  /// The control address of an ether that owns time; empty otherwise.
  const std::string& control() const { return _control; }
  Subprocess& process() { return *_proc; }
  const std::string& output() const { return _proc->output(); }

 private:
  std::unique_ptr<Subprocess> _proc;
  std::string _addr;
  std::string _control;
};

}  // namespace testsupport

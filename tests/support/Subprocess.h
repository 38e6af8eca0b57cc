#pragma once
// Starts a real program for end-to-end tests, collects its output, and always cleans it up.
#include <Clock.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class Subprocess {
 public:
  /// env: variables to set; the value UNSET removes the variable instead.
  Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
             bool pipe_stdin = false) {
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      if (pipe_stdin) {
        dup2(in[0], 0);
      } else {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
      }
      for (const auto& [k, v] : env) {
        if (v == UNSET) {
          unsetenv(k.c_str());
        } else {
          setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    _out = out[0];
    fcntl(_out, F_SETFL, O_NONBLOCK);
    if (pipe_stdin) {
      close(in[0]);
      _in = in[1];
    }
  }
  ~Subprocess() {
    stop();
    if (_out >= 0) close(_out);
    if (_in >= 0) close(_in);
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  static constexpr const char* UNSET = "\x01unset";

  /// Reads output until it contains needle or timeout_ms passes; true when found.
  bool waitFor(const std::string& needle, int timeout_ms = 20000) {
    uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
    while (_output.find(needle) == std::string::npos) {
      uint64_t now = platform::monotonicMillis();
      if (now >= end || !pump(int(end - now))) return _output.find(needle) != std::string::npos;
    }
    return true;
  }

  /// Waits for the process to end by itself; its exit status, or -1 on a time-out or a signal.
  int waitExit(int timeout_ms = 20000) {
    uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
    while (_pid > 0) {
      int status = 0;
      pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        _pid = -1;
        while (pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (platform::monotonicMillis() >= end) return -1;
      pump(20);
    }
    return -1;
  }

  /// Kills the process (if still running) and reaps it.
  void stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

  bool writeStdin(const std::string& bytes) {
    return _in >= 0 && write(_in, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }

  /// How often needle occurs in the output so far (after reading what is available).
  size_t count(const std::string& needle) {
    pump(0);
    size_t n = 0;
    for (size_t at = _output.find(needle); at != std::string::npos; at = _output.find(needle, at + 1)) n++;
    return n;
  }

  /// Waits until needle has occurred at least times times; true when it has.
  bool waitForCount(const std::string& needle, size_t times, int timeout_ms = 20000) {
    uint64_t end = platform::monotonicMillis() + uint64_t(timeout_ms);
    while (count(needle) < times) {
      uint64_t now = platform::monotonicMillis();
      if (now >= end || !pump(int(std::min<uint64_t>(end - now, 50)))) return count(needle) >= times;
    }
    return true;
  }

  /// Gathers output for ms more milliseconds.
  void settle(int ms) {
    uint64_t end = platform::monotonicMillis() + uint64_t(ms);
    for (uint64_t now; (now = platform::monotonicMillis()) < end;) {
      if (!pump(int(end - now))) platform::sleepMicros((end - now) * 1000u);  // output closed
    }
  }

  pid_t pid() const { return _pid; }
  const std::string& output() const { return _output; }

 private:
  /// Reads what is available within timeout_ms; false on end of output.
  bool pump(int timeout_ms) {
    pollfd p{_out, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = read(_out, buf, sizeof(buf));
    if (n > 0) _output.append(buf, size_t(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  }

  pid_t _pid = -1;
  int _out = -1;
  int _in = -1;
  std::string _output;
};

}  // namespace testsupport

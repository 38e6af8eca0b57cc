// Feeds an arbitrary byte stream through the simulator's console filter into the companion frame
// receiver, the way the node reads its stream. The stream is handed over in pieces whose sizes the
// input chooses and read in between, and then once more as a whole on a fresh port: beyond the
// sanitizers the check is that both give the same frames and the same console lines, that no frame
// is longer than a companion frame, that no line is longer than a command, and that every reply is
// a well-formed console frame.
//
// Input: byte 0 seeds the piece sizes (0: the whole stream at once), the rest is the stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "SimConsole.h"
#include "helpers/ArduinoSerialInterface.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "fuzz_serial_link: %s\n", what);
    abort();
  }
}

/// A console port without a reader thread: the harness hands it the bytes.
class FedConsole : public SimConsole {
 public:
  using SimConsole::SimConsole;
  void feed(const uint8_t* bytes, size_t len) { received(bytes, len); }
};

struct Outcome {
  std::vector<std::string> frames;
  std::vector<std::string> lines;
  std::string written;
};

Outcome* g_outcome = nullptr;

/// Answers with the line repeated, so that long commands get replies longer than a reply may be.
bool echoHook(const char* line, char* reply) {
  g_outcome->lines.push_back(line);
  std::string text = std::string(line) + "|" + line;
  size_t n = text.size() < SimConsole::REPLY_MAX ? text.size() : SimConsole::REPLY_MAX;
  memcpy(reply, text.data(), n);
  if (n < SimConsole::REPLY_MAX) reply[n] = 0;
  return true;
}

int replyFile() {
  static int fd = memfd_create("fuzz_serial_link", 0);
  return fd;
}

void readAllFrames(ArduinoSerialInterface& link, Outcome& out) {
  uint8_t frame[COMPANION_FRAME_MAX];
  for (;;) {
    size_t len = link.checkRecvFrame(frame);
    if (len == 0) return;
    require(len <= COMPANION_FRAME_MAX, "a frame longer than a companion frame");
    out.frames.emplace_back(reinterpret_cast<char*>(frame), len);
  }
}

Outcome run(const uint8_t* stream, size_t size, uint8_t pieces) {
  Outcome out;
  g_outcome = &out;
  int fd = replyFile();
  require(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "reply file");
  auto port = std::make_unique<FedConsole>(-1, fd, echoHook);
  port->begin(115200);
  ArduinoSerialInterface link;
  link.begin(*port);
  link.enable();
  size_t pos = 0;
  uint32_t state = pieces;
  while (pos < size) {
    size_t n = size - pos;
    if (pieces != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min(n, size_t(1 + (state >> 16) % 64));
    }
    port->feed(stream + pos, n);
    pos += n;
    readAllFrames(link, out);
  }
  readAllFrames(link, out);
  off_t written = lseek(fd, 0, SEEK_END);
  out.written.resize(size_t(written));
  require(pread(fd, &out.written[0], out.written.size(), 0) == written, "reading the replies");
  g_outcome = nullptr;
  return out;
}

// A line's ends are taken off the whole command; one with a zero byte inside reaches the host cut
// there, possibly with a line end before the cut, which is why only the length is checked.
void checkLines(const Outcome& out) {
  for (const std::string& line : out.lines)
    require(line.size() <= SimConsole::COMMAND_MAX, "a line longer than a command");
}

/// The banner, then one console frame per line run.
void checkReplies(const Outcome& out) {
  const std::string banner = "serial: framed rpc v1\r\n";
  require(out.written.compare(0, banner.size(), banner) == 0, "the banner is missing");
  size_t pos = banner.size();
  size_t replies = 0;
  while (pos < out.written.size()) {
    require(out.written.size() - pos >= 7, "a reply header was cut");
    require(memcmp(&out.written[pos], SimConsole::MAGIC_BYTES, 4) == 0, "a reply lacks the marker");
    size_t len = size_t(uint8_t(out.written[pos + 5])) << 8 | uint8_t(out.written[pos + 6]);
    require(len < SimConsole::REPLY_MAX, "a reply longer than a reply may be");
    require(out.written.size() - pos - 7 >= len, "a reply was cut");
    pos += 7 + len;
    replies++;
  }
  require(replies >= out.lines.size(), "a line went unanswered");
}

void writeSeed(const std::string& dir, const char* name, uint8_t pieces, const std::string& stream) {
  std::ofstream(dir + "/" + name, std::ios::binary) << char(pieces) << stream;
}

std::string frame(const std::string& payload) {
  return std::string{'<', char(payload.size() & 0xFF), char(payload.size() >> 8)} + payload;
}

std::string consoleFrame(uint8_t id, const std::string& payload) {
  std::string head = {char(0xF5), char(0x54), char(0x52), char(0x01), char(id), char(payload.size() >> 8),
                      char(payload.size() & 0xFF)};
  return head + payload;
}

void writeSeeds(const std::string& dir) {
  const std::string app_start = std::string("\x01\x03", 2) + "app";
  writeSeed(dir, "frames", 0, frame(app_start) + frame(std::string("\x16", 1)) + frame(std::string(200, 'x')));
  writeSeed(dir, "console", 7, consoleFrame(1, "status\r\n") + frame(app_start) + consoleFrame(2, ""));
  writeSeed(dir, "interleaved", 3,
            std::string("\xF5\x54<", 3) + frame("ab") + consoleFrame(9, std::string(300, 'c')) +
                std::string("\xF5\x54\x52\x01\x01\x00", 6));
  writeSeed(dir, "empty_and_cut", 1, std::string("<\x00\x00", 3) + frame("full") + std::string("<\x10\x00partial", 10));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Outcome pieces = run(data + 1, size - 1, data[0]);
  checkLines(pieces);
  checkReplies(pieces);
  Outcome whole = run(data + 1, size - 1, 0);
  require(pieces.frames == whole.frames, "the frames depend on how the stream was cut");
  require(pieces.lines == whole.lines, "the console lines depend on how the stream was cut");
  return 0;
}

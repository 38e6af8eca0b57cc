// Types arbitrary text into the rescue console of a node whose file tree holds its key pair, some
// blobs and a file in a folder of its own. Beyond the sanitizers it checks that no command reaches
// outside the node's tree (a file beside the tree stays as it was), that every character typed is
// taken, and that the node's packets all return to the pool.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "CompanionFuzzNode.h"

using namespace fuzzsupport;

namespace {

/// Text typed into the console, and what it printed.
class TypedStream : public Stream {
 public:
  std::string input;
  size_t pos = 0;
  size_t printed = 0;

  int available() override { return int(input.size() - pos); }
  int read() override { return pos < input.size() ? uint8_t(input[pos++]) : -1; }
  int peek() override { return pos < input.size() ? uint8_t(input[pos]) : -1; }
  size_t write(uint8_t) override {
    printed++;
    return 1;
  }
};

class ConsoleNode : public companion_test::TestNode {
 public:
  ConsoleNode(chat_test::Air& air, int id, const std::string& root) : TestNode(air, id, root) { useConsole(stream); }
  TypedStream stream;
};

constexpr char CANARY_TEXT[] = "outside the node's tree";

struct Fixture {
  FuzzNodeOf<ConsoleNode> node{FuzzTree::OnDisk};
  std::string canary = node.root() + ".canary";
  Fixture() { std::ofstream(canary) << CANARY_TEXT; }
};

Fixture& fixture() {
  static auto* f = new Fixture();
  return *f;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeSeeds(const std::string& dir) {
  const char* seeds[] = {
      "ls\rls /bl\rls UserData/bl\rcat UserData/bl/0102\rcat UserData/notes/readme\r",
      "set pin 123456\rset pin -1\rset name x\rbogus\r\n\r",
      "rm UserData/bl/0102\rrm UserData/../x\rrm /\rcat UserData/../../etc/passwd\rls ../\r",
      "rebuild\rls\rerase\rls\rreboot\r",
      "cat ExtraFS/x\rls ExtraFS/\rrm ExtraFS/y\r",
  };
  int i = 0;
  for (const char* s : seeds) std::ofstream(dir + "/lines_" + std::to_string(i++), std::ios::binary) << s;
  std::ofstream(dir + "/long_line", std::ios::binary) << std::string(300, 'l') + "\rls\r";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  const char* dir = getenv("OMBRIX_FUZZ_SEED_DIR");
  if (dir != nullptr && *dir) writeSeeds(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  ConsoleNode& node = f.node.fresh();
  std::error_code ignored;
  std::filesystem::create_directories(f.node.root() + "/bl", ignored);
  std::filesystem::create_directories(f.node.root() + "/notes", ignored);
  std::ofstream(f.node.root() + "/bl/0102", std::ios::binary) << std::string("\x01\x02\x03", 3);
  std::ofstream(f.node.root() + "/notes/readme") << "kept";

  node.enterCLIRescue();
  node.stream.input.assign(reinterpret_cast<const char*>(data), size);
  // A pass takes at most one line; every line has at least one character.
  for (size_t pass = 0; pass <= size && node.stream.available() > 0; pass++) node.loop();
  node.loop();
  require(node.stream.available() == 0, "the console left typed characters unread");
  require(readFile(f.canary) == CANARY_TEXT, "a console command reached outside the node's tree");
  f.node.finish();
  return 0;
}

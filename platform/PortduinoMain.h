#pragma once
// The process entry's contract with the node: the node provides these three functions.
#include <string>

void portduinoSetup();
void setup();
void loop();

namespace platform {

struct EntryOptions {
  bool erase = false;
  std::string fsdir;  // empty: derive the root from the home directory
};

/// Parses --erase/-e and --fsdir/-d. On a parse error prints usage and ends the process (64).
EntryOptions parseEntryOptions(int argc, char** argv);
/// The root of the file tree for these options; empty (with a message printed) when none can be found.
std::string resolveRoot(const EntryOptions& opts);
/// Removes everything below root without following symbolic links; the root itself stays.
bool eraseBelow(const std::string& root);

}  // namespace platform

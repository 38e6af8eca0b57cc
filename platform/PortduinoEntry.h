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
  bool rescue = false;  // the node starts its rescue console instead of the companion protocol
};

/// Parses --erase/-e, --fsdir/-d and --rescue. On a parse error prints usage and ends the process (64).
EntryOptions parseEntryOptions(int argc, char** argv);
/// The options this process was started with, kept by the entry for the node's setup.
const EntryOptions& startOptions();
void keepStartOptions(const EntryOptions& opts);
/// The root of the file tree for these options: the --fsdir directory, or
/// <home>/.portduino/default with HOME or else the password database's home. Empty when neither.
std::string resolveRoot(const EntryOptions& opts);
struct RootState {
  bool existed;  // the root was there before this start
  bool ready;    // the root exists now
};
/// Creates the root (mode 0700), and its ".portduino" parent when the root was derived from the
/// home directory.
RootState prepareRoot(const EntryOptions& opts, const std::string& root);
/// Why root cannot hold the node's files (it is not a directory, or nothing can be created in it);
/// empty when it can.
std::string rootProblem(const std::string& root);
/// Removes everything below root without following symbolic links; the root itself stays.
bool eraseBelow(const std::string& root);

/// From now on SIGTERM and SIGINT ask the node to stop instead of ending the process at once, so that
/// it can store what it still holds. The handler calls wake, which must be safe in a signal handler,
/// so that an idle wait returns and the node sees the request.
void catchStopSignals(void (*wake)());
/// True once SIGTERM or SIGINT has arrived after catchStopSignals.
bool stopRequested();

}  // namespace platform

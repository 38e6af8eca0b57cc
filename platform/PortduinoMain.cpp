// The process entry: mounts the file tree, then runs the node's setup once and loop forever.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Arduino.h"
#include "FS.h"
#include "NodeContext.h"
#include "PortduinoEntry.h"

int main(int argc, char** argv) {
  // A write beyond the file-size limit fails like any other failed write instead of ending the node.
  signal(SIGXFSZ, SIG_IGN);
  // This process is one node: everything it runs uses the process context.
  platform::NodeContext& node = platform::processContext();
  platform::EntryOptions opts = platform::parseEntryOptions(argc, argv);
  platform::keepStartOptions(opts);
  std::string root = platform::resolveRoot(opts);
  if (root.empty()) {
    fprintf(stderr, "Portduino: HOME is not set and the user has no home directory; use --fsdir\n");
    return 1;
  }

  printf("Portduino is starting, VFS root at %s\n", root.c_str());
  platform::RootState state = platform::prepareRoot(opts, root);
  if (!state.ready) {
    fprintf(stderr, "Portduino: cannot create %s: %s\n", root.c_str(), strerror(errno));
    return 1;
  }
  std::string problem = platform::rootProblem(root);
  if (!problem.empty()) {
    fprintf(stderr, "Portduino: the file tree root %s %s\n", root.c_str(), problem.c_str());
    return 1;
  }
  if (state.existed && opts.erase) {
    printf("Erasing virtual Filesystem!\n");
    if (!platform::eraseBelow(root)) fprintf(stderr, "Portduino: could not erase all of %s\n", root.c_str());
  }
  node.files().setRoot(root);

  node.pins().init(NUM_GPIOS);
  portduinoSetup();
  setup();
  for (;;) {
    node.pins().poll();
    loop();
    if (!node.pins().isBound()) node.delay(100);
  }
}

// A stand-in for the companion node in end-to-end tests: the console port, the frame transport
// and the fan-in wired as in the node, with a main loop of the node's shape that answers every
// frame with the same frame. With the argument "raw" it echoes every byte the port releases to
// its readers instead; with "deaf" it never reads and writes a "beat" frame every 100 ms, like a
// node whose main thread has stopped taking input.
#include <cstdio>
#include <cstring>

#include "SimConsole.h"
#include "helpers/ArduinoSerialInterface.h"
#include "helpers/MultiSerialInterface.h"
#include "idle.h"

namespace {

SimConsole port(0, 1);
ArduinoSerialInterface transport;
MultiSerialInterface fan_in;

void echoFrame() {
  uint8_t frame[COMPANION_FRAME_MAX];
  size_t len = fan_in.checkRecvFrame(frame);
  if (len) fan_in.writeFrame(frame, len);
}

void echoBytes() {
  uint8_t buf[256];
  size_t len = port.readBytes(buf, sizeof(buf));
  if (len) port.write(buf, len);
}

void beat() {
  const uint8_t frame[] = {'b', 'e', 'a', 't'};
  fan_in.writeFrame(frame, sizeof(frame));
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = argc > 1 && strcmp(argv[1], "raw") == 0;
  bool deaf = argc > 1 && strcmp(argv[1], "deaf") == 0;
  port.begin(115200);
  fflush(stdout);  // the listener's address, for tests that wait for it
  transport.begin(port);
  fan_in.addInterface(InterfaceType::USB, &transport);
  fan_in.enable();
  for (;;) {
    if (deaf) {
      beat();
      tobu_idle(100);
      continue;
    }
    if (raw) {
      echoBytes();
    } else {
      echoFrame();
    }
    tobu_idle(port.idleBound(5000));
  }
}

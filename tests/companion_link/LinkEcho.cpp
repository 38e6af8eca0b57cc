// A stand-in for the companion node in end-to-end tests: the console port, the frame transport
// and the fan-in wired as in the node, with a main loop of the node's shape that answers every
// frame with the same frame. With the argument "raw" it echoes every byte the port releases to
// its readers instead.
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

}  // namespace

int main(int argc, char** argv) {
  bool raw = argc > 1 && strcmp(argv[1], "raw") == 0;
  port.begin(115200);
  transport.begin(port);
  fan_in.addInterface(InterfaceType::USB, &transport);
  fan_in.enable();
  for (;;) {
    if (raw) {
      echoBytes();
    } else {
      echoFrame();
    }
    tobu_idle(port.idleBound(5000));
  }
}

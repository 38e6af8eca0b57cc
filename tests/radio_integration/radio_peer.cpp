// One end of a radio link: binds the simulated chip as the node does, starts the radio with the
// node's start-up values, then either sends one frame or waits for one and describes it.
//   radio_peer send HEX | radio_peer recv
#include <Arduino.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "simradio_portduino.h"
#include "target.h"

namespace {

constexpr unsigned long TIMEOUT_MS = 60000;

bool parseHex(const char* hex, uint8_t* out, int* len) {
  size_t n = strlen(hex);
  if (n % 2 || n / 2 > 255) return false;
  for (size_t i = 0; i < n / 2; i++) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    out[i] = uint8_t(v);
  }
  *len = int(n / 2);
  return true;
}

int send(const char* hex) {
  uint8_t frame[255];
  int len = 0;
  if (!parseHex(hex, frame, &len)) return 64;
  if (!radio_driver.startSendRaw(frame, len)) {
    printf("send refused\n");
    return 3;
  }
  unsigned long start = millis();
  while (!radio_driver.isSendComplete()) {
    if (millis() - start > TIMEOUT_MS) {
      printf("send timed out\n");
      return 4;
    }
    delay(1);
  }
  radio_driver.onSendFinished();
  printf("sent %d\n", len);
  return 0;
}

int receive() {
  uint8_t frame[255];
  radio_driver.recvRaw(frame, sizeof(frame));
  printf("listening\n");
  fflush(stdout);
  unsigned long start = millis();
  for (;;) {
    int len = radio_driver.recvRaw(frame, sizeof(frame));
    if (len > 0) {
      printf("recv len=%d data=", len);
      for (int i = 0; i < len; i++) printf("%02X", frame[i]);
      printf(" rssi=%.1f snr=%.2f\n", radio_driver.getLastRSSI(), radio_driver.getLastSNR());
      return 0;
    }
    if (millis() - start > TIMEOUT_MS) {
      printf("nothing received\n");
      return 5;
    }
    delay(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) return 64;
  gpioInit();
  native_radio_backend_init();
  if (!radio_init()) return 2;
  radio_driver.begin();
  printf("radio ready\n");
  if (strcmp(argv[1], "send") == 0 && argc == 3) return send(argv[2]);
  if (strcmp(argv[1], "recv") == 0) return receive();
  return 64;
}

#include "WholeFrameHal.h"

#include <cstring>
#include <vector>

#include "simradio_portduino.h"

void WholeFrameHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  if (len == 0) return;
  if (!in) {
    // Write-only: the reply still needs somewhere to go.
    std::vector<uint8_t> scratch(len, 0);
    if (out) memcpy(scratch.data(), out, len);
    spi->transfer(scratch.data(), len);
    return;
  }
  if (!out) {
    // With nothing to send, zeros go out while the reply is clocked in.
    memset(in, 0, len);
  } else if (out != in) {
    memcpy(in, out, len);
  }
  spi->transfer(in, len);
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
  if (us <= 1) return;
  ArduinoHal::delayMicroseconds(us);
}

void WholeFrameHal::yield() {
  // The pins are polled first, while BUSY is still high, so that the poll takes none of the time
  // the driver waits anyway.
  ArduinoHal::yield();
  waitWhileChipBusy();
}

// Loaded into a node with LD_PRELOAD: the simulated chip answers the version register with another
// chip's name, as a board fitted with the wrong radio would, so that the driver refuses to start.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simradio.h"

namespace {
constexpr uint8_t READ_REGISTER = 0x1D;
constexpr uint16_t VERSION_REGISTER = 0x0320;
constexpr size_t READ_REGISTER_HEADER = 4;  // opcode, address (2), status
}  // namespace

extern "C" void simradio_transfer(simradio_t* chip, const uint8_t* out, size_t len, uint8_t* in) {
  using Transfer = void (*)(simradio_t*, const uint8_t*, size_t, uint8_t*);
  static Transfer real = reinterpret_cast<Transfer>(dlsym(RTLD_NEXT, "simradio_transfer"));
  real(chip, out, len, in);
  bool version_read = len > READ_REGISTER_HEADER && out && in && out[0] == READ_REGISTER &&
                      (out[1] << 8 | out[2]) == VERSION_REGISTER;
  if (version_read) memset(in + READ_REGISTER_HEADER, 'X', len - READ_REGISTER_HEADER);
}

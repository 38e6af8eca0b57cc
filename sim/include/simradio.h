#ifndef SIMRADIO_H
#define SIMRADIO_H
/* The simulated SX1262 and its link to the shared radio medium (the ether).
 *
 * One process is one station. Open the station first, then the chip; afterwards every SPI
 * transaction of the SX1262 command set goes through simradio_transfer, and the chip reports
 * changes of its DIO1 and BUSY lines through the pin callback, from the library's own thread or
 * from within simradio_transfer / simradio_reset / simradio_pin (a callback must not call back into
 * the library). */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SIMRADIO_BUILDING)
#define SIMRADIO_API __attribute__((visibility("default")))
#else
#define SIMRADIO_API
#endif

#define SIMRADIO_PIN_DIO1 1
#define SIMRADIO_PIN_BUSY 2

typedef struct simradio_chip simradio_t;
typedef void (*simradio_pin_cb)(void* user, int pin, int level);

/* Joins the ether at ether_addr ("host:port") as station `id`, from a UDP socket bound to
 * bind_addr (a host; the port is chosen by the system). An empty or null ether_addr is an isolated
 * medium: transmissions complete, nothing is heard. Returns 0 when joined, -1 otherwise (the
 * reason is written to standard error). Calling it again leaves the old medium for the new one. */
SIMRADIO_API int simradio_station_open(int id, const char* bind_addr, const char* ether_addr);

/* The chip in `slot` (only slot 0 exists), or null when the station is not open. Opening it again
 * returns the same chip with the new callback. */
SIMRADIO_API simradio_t* simradio_open(int slot, simradio_pin_cb cb, void* user);

/* Current level (0 or 1) of SIMRADIO_PIN_DIO1 or SIMRADIO_PIN_BUSY; -1 for another pin. Events due
 * by now run first (their pin changes reach the callback before this returns), so the level is
 * the chip's at the time of the call. A caller seen to poll BUSY this way (16 falls in a row seen
 * by its reads first) gets BUSY falls through these reads from then on: the library's thread no
 * longer wakes for them, until, woken for something else, it finds a fall that no read saw. */
SIMRADIO_API int simradio_pin(simradio_t* chip, int pin);

/* When BUSY falls at the end of the command that keeps it high, on the clock the library runs on
 * (monotonic nanoseconds): 0 when BUSY is low, UINT64_MAX when no command end lowers it (the chip
 * sleeps). A fall at least 10 us after its command began is signalled through the callback even to
 * a caller that polls BUSY, so such a wait may sleep until the callback; a shorter one is best
 * waited out on the clock. Either way the caller reads the pin afterwards, which runs the fall. */
SIMRADIO_API uint64_t simradio_busy_until(simradio_t* chip);

/* One SPI transaction: len bytes clocked out from `out` (zeros when null), len bytes clocked in to
 * `in` (discarded when null). When the command keeps the chip busy, BUSY is high on return. */
SIMRADIO_API void simradio_transfer(simradio_t* chip, const uint8_t* out, size_t len, uint8_t* in);

/* Releases a reset pulse: the chip returns to its power-on state and starts up. */
SIMRADIO_API void simradio_reset(simradio_t* chip);

#ifdef __cplusplus
}
#endif

#endif

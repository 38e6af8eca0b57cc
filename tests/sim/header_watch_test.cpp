// What the ether lets wait for a station's next message must not change when that station's chip
// next wakes it: the ether's header watch against the chip model itself.
#include <gtest/gtest.h>

#include "ChipHarness.h"
#include "HeaderWatch.h"

namespace {

using simradio::AirFrame;
using simradio::HeaderWatch;
using simtest::ChipHarness;
using simtest::MS;

constexpr double WANTED_RSSI = -100.0;
constexpr double WANTED_SNR = 10.0;
constexpr double INTERFERER_SNR = -9.0;  // below SF7's floor of -7.5 dB
constexpr float CAPTURE_DB = 6.0f;

/// When a receiver that lets only the end of a reception and its errors raise DIO1 (as the node's
/// driver does) next wakes: locked onto a frame that began at wanted_at on its own clock, with or
/// without a frame below the floor that begins at interferer_at.
uint64_t wakeOf(uint64_t wanted_at, bool interferer, uint64_t interferer_at, double interferer_rssi) {
  ChipHarness h;
  h.configure();
  h.cmd({0x08, 0x03, 0xFF, 0x02, 0x62, 0, 0, 0, 0});  // RX_DONE, HEADER_ERR, CRC_ERR, TIMEOUT on DIO1
  h.cmd({0x82, 0xFF, 0xFF, 0xFF});
  h.runFor(wanted_at - h.now);
  h.chip.arrive(h.now, ChipHarness::frame(simtest::Bytes(20, 0xAA)), WANTED_RSSI, WANTED_SNR);
  h.runFor(interferer_at - h.now);
  if (interferer) h.chip.arrive(h.now, ChipHarness::frame(simtest::Bytes(20, 0xBB)), interferer_rssi, INTERFERER_SNR);
  return h.chip.nextWake();
}

TEST(HeaderWatch, WhatItLetsWaitNeverMovesTheChipsNextWake) {
  const uint64_t t0 = 2000 * MS;
  const uint64_t header = simradio::headerEndNs(simtest::defaultLora());
  struct Case {
    const char* what;
    uint64_t clockLead;    // how far the station's clock is ahead of the ether's at the wanted frame
    uint64_t after;        // when the interferer begins, after the wanted frame at the ether
    double rssi;
    bool mattersToChip;    // the chip wakes for its header error at the header's end instead
  } cases[] = {
      {"close in power, in the header", 0, 5 * MS, WANTED_RSSI - 2, true},
      {"far weaker, in the header", 0, 5 * MS, WANTED_RSSI - 20, false},
      {"close in power, after the header", 0, header + 2 * MS, WANTED_RSSI - 2, false},
      {"after the header by the ether's time only", 3 * MS, header + 1 * MS, WANTED_RSSI - 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t wanted_at = t0 + c.clockLead;
    uint64_t interferer_at = std::max(t0 + c.after, wanted_at);
    uint64_t quiet = wakeOf(wanted_at, false, interferer_at, c.rssi);
    uint64_t disturbed = wakeOf(wanted_at, true, interferer_at, c.rssi);
    EXPECT_EQ(quiet != disturbed, c.mattersToChip);

    HeaderWatch watch;
    watch.watch(t0, t0 + c.clockLead, simtest::defaultLora(), float(WANTED_RSSI));
    // Never less careful than the chip; and no more careful here, so these frames may wait.
    EXPECT_EQ(watch.threatened(t0 + c.after, simtest::defaultLora(), float(c.rssi), CAPTURE_DB), c.mattersToChip);
  }
}

TEST(HeaderWatch, HeadersItCannotKeepCountAsUnderWayUntilTheyEnd) {
  const uint64_t t0 = 1000 * MS;
  const uint64_t header = simradio::headerEndNs(simtest::defaultLora());
  HeaderWatch watch;
  EXPECT_FALSE(watch.active(t0));
  for (int i = 0; i < 9; i++) watch.watch(t0, t0, simtest::defaultLora(), -60.0f);
  EXPECT_TRUE(watch.active(t0 + header));
  // The ninth did not fit: even a frame far too weak to matter counts as a threat meanwhile.
  EXPECT_TRUE(watch.threatened(t0 + 1 * MS, simtest::defaultLora(), -140.0f, CAPTURE_DB));
  EXPECT_FALSE(watch.active(t0 + header + 2 * MS));
  EXPECT_FALSE(watch.threatened(t0 + header + 2 * MS, simtest::defaultLora(), -61.0f, CAPTURE_DB));
}

}  // namespace

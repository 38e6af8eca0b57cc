// Time on air by the data-sheet formula, against the worked table of the SX1262 reference.
#include "Rig.h"

namespace {

// One row: bandwidth in kHz, preamble in symbols, payload in bytes, expected time in microseconds.
// At SF8 and 62.5 kHz a symbol lasts 256 / 62.5 kHz = 4096 us, so preamble 16 with 1 byte takes 16
// + 4.25 + 8 + 5 = 33.25 symbols, or 136192 us.
struct ToaCase {
  uint8_t sf;
  float bw;
  uint16_t preamble;
  size_t len;
  RadioLibTime_t us;
};

// CR 4/5, explicit header, CRC on, LDRO automatic.
const ToaCase TOA_TABLE[] = {
    {8, 62.5f, 16, 1, 136192},     {8, 62.5f, 32, 1, 201728},      {8, 62.5f, 16, 10, 177152},
    {8, 62.5f, 32, 10, 242688},    {8, 62.5f, 16, 50, 381952},     {8, 62.5f, 32, 50, 447488},
    {8, 62.5f, 16, 100, 648192},   {8, 62.5f, 32, 100, 713728},    {8, 62.5f, 16, 184, 1078272},
    {8, 62.5f, 32, 184, 1143808},  {8, 62.5f, 16, 255, 1446912},   {8, 62.5f, 32, 255, 1512448},
    {7, 125.0f, 8, 255, 399616},   {7, 125.0f, 16, 255, 407808},   {7, 125.0f, 32, 255, 424192},
    {10, 250.0f, 8, 255, 1147904}, {10, 250.0f, 16, 255, 1180672}, {10, 250.0f, 32, 255, 1246208},
    {12, 125.0f, 8, 255, 9019392}, {12, 125.0f, 16, 255, 9281536}, {12, 125.0f, 32, 255, 9805824},
    {8, 62.5f, 8, 255, 1414144},
};

TEST(TimeOnAir, MatchesTheWorkedTable) {
  Rig r;
  ASSERT_TRUE(r.radio.std_init(nullptr));
  for (const ToaCase& c : TOA_TABLE) {
    SCOPED_TRACE(testing::Message() << "SF" << int(c.sf) << " BW" << c.bw << " pre " << c.preamble << " len "
                                    << c.len);
    // The driver keeps its settings from row to row, so each row sets all three before asking for
    // the time.
    ASSERT_EQ(r.radio.setSpreadingFactor(c.sf), RADIOLIB_ERR_NONE);
    ASSERT_EQ(r.radio.setBandwidth(c.bw), RADIOLIB_ERR_NONE);
    ASSERT_EQ(r.radio.setPreambleLength(c.preamble), RADIOLIB_ERR_NONE);
    EXPECT_EQ(r.radio.getTimeOnAir(c.len), c.us);
  }
}

TEST(TimeOnAir, AutomaticLowDataRateOptimisationFollowsTheSymbolTime) {
  Rig r;
  ASSERT_TRUE(r.radio.std_init(nullptr));
  // The symbol time 2^SF / BW is 8.192 ms in the rows that expect 0 and 16.384 ms in those that
  // expect 1, so the cases lie on both sides of the 16 ms limit.
  struct {
    uint8_t sf;
    float bw;
    uint8_t ldro;
  } cases[] = {{10, 125.0f, 0}, {11, 125.0f, 1}, {12, 250.0f, 1}, {10, 62.5f, 1}, {9, 62.5f, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(r.radio.setBandwidth(c.bw), RADIOLIB_ERR_NONE);
    ASSERT_EQ(r.radio.setSpreadingFactor(c.sf), RADIOLIB_ERR_NONE);
    // The fourth SetModulationParams byte is the LDRO flag; the size is asserted first so that the
    // index below stays in range.
    ASSERT_EQ(r.chip.modulation.size(), 4u);
    EXPECT_EQ(r.chip.modulation[3], c.ldro) << "SF" << int(c.sf) << " BW" << c.bw;
  }
}

TEST(TimeOnAir, AdapterEstimateIsInWholeMilliseconds) {
  Rig r;
  r.start();  // SF8, 62.5 kHz, preamble 32
  EXPECT_EQ(r.wrapper.getEstAirtimeFor(255), 1512u);
  // Fractions are cut off, not rounded: 201728 us gives 201, where rounding would give 202.
  EXPECT_EQ(r.wrapper.getEstAirtimeFor(1), 201u);
}

}  // namespace

// The bounded frame reader and writer the companion handlers use, and the layout check that holds
// them to the protocol's table.
#include <gtest/gtest.h>

#include <cstring>

#include "FrameReader.h"
#include "FrameWriter.h"

namespace {

TEST(FrameReader, ReadsFieldsInOrderAndAReadPastTheEndTakesNothing) {
  uint8_t frame[9] = {0x06, 0x01, 0x44, 0x33, 0x22, 0x11, 'h', 'i', 0xEE};
  FrameReader in(frame, 8, sizeof(frame));
  EXPECT_EQ(in.code(), 0x06);
  EXPECT_EQ(in.u8(), 0x01);
  EXPECT_EQ(in.u32(), 0x11223344u);
  EXPECT_FALSE(in.failed());
  EXPECT_STREQ(in.restAsText(), "hi");  // terminated in the spare byte past the frame
  EXPECT_EQ(frame[8], 0);
  EXPECT_EQ(in.u16(), 0);
  EXPECT_EQ(in.bytes(1), nullptr);
  EXPECT_TRUE(in.failed());

  uint8_t shorter[4] = {0x06, 0xAA, 0xBB, 0};
  FrameReader cut(shorter, 3, sizeof(shorter));
  uint8_t key[4] = {1, 2, 3, 4};
  cut.bytesInto(key, sizeof(key));  // wants 4, the frame has 2: zeros, and the reader is at its end
  EXPECT_EQ(memcmp(key, "\0\0\0\0", 4), 0);
  EXPECT_TRUE(cut.failed());
  EXPECT_EQ(cut.remaining(), 0u);
}

TEST(FrameWriter, AFieldThatDoesNotFitIsNotWrittenAndTheFrameOverflows) {
  uint8_t buf[8];
  memset(buf, 0xEE, sizeof(buf));
  FrameWriter out(buf, 6);
  out.u8(1).fixedText("abc", 4);
  EXPECT_EQ(out.length(), 5u);
  EXPECT_EQ(memcmp(buf, "\x01" "abc\0", 5), 0);
  out.u16(0xBEEF);  // 2 bytes, 1 left
  EXPECT_TRUE(out.overflowed());
  EXPECT_EQ(out.length(), 5u);
  EXPECT_EQ(buf[5], 0xEE);
  EXPECT_EQ(out.reserve(1), nullptr);  // nothing more once it overflowed
}

#ifdef OMBRIX_STRICT_FRAME_LAYOUTS
TEST(FrameLayoutCheckDeathTest, AFieldOutsideItsLayoutStopsATestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[16];
  EXPECT_DEATH(
      {
        FrameWriter out(buf, sizeof(buf));
        out.u8(RSP_QUEUED);
        out.followLayout(FrameRole::Reply, RSP_QUEUED);
        out.u8(1).u16(7);  // the tag is 4 bytes
      },
      "companion frame RSP_QUEUED: a field that is not in its layout \\(2 bytes, at field 1\\)");
  EXPECT_DEATH(
      {
        FrameWriter out(buf, sizeof(buf));
        out.u8(RSP_QUEUED);
        out.followLayout(FrameRole::Reply, RSP_QUEUED);
        out.u8(1).u32(7);
        out.checkComplete();  // no time-out
      },
      "companion frame RSP_QUEUED: a frame that ends before its layout does");
}
#endif

}  // namespace

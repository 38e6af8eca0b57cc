// The platform's file system, pins and SPI bus.
#include <FS.h>
#include <GPIOPin.h>
#include <SPI.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

#include "support/TempDir.h"

namespace {

class TreeFixture : public ::testing::Test {
 protected:
  void SetUp() override { fs.setRoot(dir.path()); }

  size_t writeText(const char* path, const char* mode, const std::string& text) {
    File f = fs.open(path, mode);
    return f ? f.write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) : 0;
  }
  std::string readText(const char* path) {
    File f = fs.open(path, "r");
    std::string s;
    // The int result keeps the end marker, -1, apart from a 0xFF byte; testing f first makes a
    // failed open yield an empty string.
    for (int c; f && (c = f.read()) >= 0;) s += char(c);
    return s;
  }

  testsupport::TempDir dir;
  fs::FS fs;
};

}  // namespace

TEST_F(TreeFixture, WriteAppendReadSeekSize) {
  EXPECT_EQ(writeText("/a", "w", "hello"), 5u);
  EXPECT_EQ(writeText("/a", "a", " world"), 6u);
  EXPECT_EQ(readText("/a"), "hello world");
  File f = fs.open("/a", "r");
  EXPECT_EQ(f.size(), 11u);
  EXPECT_TRUE(f.seek(6));
  EXPECT_EQ(f.available(), 5);
  uint8_t buf[16];
  // Offset 6 of 11 leaves 5 bytes, so asking for 16 gives a short read, not an error.
  EXPECT_EQ(f.read(buf, sizeof(buf)), 5u);
  EXPECT_EQ(f.read(), -1);
  EXPECT_EQ(writeText("/a", "w", "x"), 1u);  // "w" empties the file
  EXPECT_EQ(readText("/a"), "x");
}

TEST_F(TreeFixture, DirectoriesListingRemoveAndRename) {
  EXPECT_TRUE(fs.mkdir("/d"));
  EXPECT_TRUE(fs.mkdir("/d"));  // already there is fine
  writeText("/d/one", "w", "1");
  writeText("/d/two", "w", "22");
  EXPECT_TRUE(fs.mkdir("/d/sub"));
  std::set<std::string> names;
  File dir = fs.open("/d", "r");
  ASSERT_TRUE(dir.isDirectory());
  for (File e = dir.openNextFile(); e; e = dir.openNextFile()) {
    names.insert(std::string(e.isDirectory() ? "dir:" : "file:") + e.name() + ":" + std::to_string(e.size()));
  }
  // Comparing sets leaves the listing order free; names come back without their parent path.
  EXPECT_EQ(names, (std::set<std::string>{"file:one:1", "file:two:2", "dir:sub:0"}));

  // The target already exists, so this also checks that a rename replaces it.
  EXPECT_TRUE(fs.rename("/d/two", "/d/one"));
  EXPECT_EQ(readText("/d/one"), "22");
  EXPECT_FALSE(fs.exists("/d/two"));
  EXPECT_TRUE(fs.remove("/d/one"));
  EXPECT_FALSE(fs.remove("/d/one"));
  // A file not there yet is what a first start meets, and goes unsaid; any other failure is a warning.
  EXPECT_TRUE(fs.open("/d/plain", "w"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fs.open("/d/missing", "r"));
  EXPECT_FALSE(fs.open("/d/plain/below", "r"));
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(said.find("missing"), std::string::npos) << said;
  EXPECT_NE(said.find("WARN | FS: cannot open /d/plain/below: Not a directory"), std::string::npos) << said;
}

TEST_F(TreeFixture, PathsNeverLeaveTheRoot) {
  // "/d/../../escape" goes down one level and up two, ending above the root; "relative" is refused
  // though it has no "..".
  for (const char* path : {"../escape", "/../escape", "/d/../../escape", "/..", "relative"}) {
    EXPECT_FALSE(fs.open(path, "w")) << path;
    EXPECT_FALSE(fs.exists(path)) << path;
    EXPECT_FALSE(fs.mkdir(path)) << path;
  }
  // Without setRoot() even "/" must not exist.
  fs::FS unmounted;
  EXPECT_FALSE(unmounted.open("/x", "w"));
  EXPECT_FALSE(unmounted.exists("/"));
}

namespace {

// The handler takes no argument, so its count lives at file scope and the test must reset it.
int s_fired = 0;
void countEdge() { s_fired++; }

class ScriptedPin : public GPIOPin {
 public:
  explicit ScriptedPin(pin_size_t n) : GPIOPin(n, "scripted") {}
  PinStatus level = LOW;

 protected:
  PinStatus readPinHardware() override { return level; }
};

class EchoChip : public SPIChip {
 public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    for (size_t i = 0; i < len; i++) in[i] = uint8_t(out[i] + 1);
    calls++;
    return 0;
  }
  int calls = 0;
};

}  // namespace

TEST(Gpio, HandlersFireOnTheirEdgeOnly) {
  gpioInit();
  // Static storage keeps the pointer handed to gpioBind() valid after this test returns.
  static ScriptedPin pin(40);
  gpioBind(&pin);
  EXPECT_TRUE(gpioIsBound());
  attachInterrupt(40, countEdge, RISING);
  s_fired = 0;
  gpioIdle();
  EXPECT_EQ(s_fired, 0);
  pin.level = HIGH;
  gpioIdle();
  // The level is still HIGH, so a second poll must not fire again.
  gpioIdle();
  EXPECT_EQ(s_fired, 1);
  pin.level = LOW;
  gpioIdle();
  EXPECT_EQ(s_fired, 1);
  EXPECT_EQ(digitalRead(40), LOW);
  detachInterrupt(40);
  pin.level = HIGH;
  gpioIdle();
  EXPECT_EQ(s_fired, 1);

  digitalWrite(41, HIGH);  // a plain pin reads back what was written
  EXPECT_EQ(digitalRead(41), HIGH);
}

TEST(Spi, WholeTransferGoesToTheInstalledChip) {
  SPIClass bus;
  uint8_t buf[3] = {1, 2, 3};
  bus.transfer(buf, sizeof(buf));
  EXPECT_EQ(buf[0], 0xFF);  // nothing installed: MISO floats high
  EchoChip chip;
  SpiAccess::install(bus, &chip);
  uint8_t frame[3] = {1, 2, 3};
  bus.transfer(frame, sizeof(frame));
  // Three bytes must arrive in one call, not three.
  EXPECT_EQ(chip.calls, 1);
  EXPECT_EQ(frame[2], 4);
  EXPECT_EQ(bus.transfer(uint8_t(9)), 10);
}

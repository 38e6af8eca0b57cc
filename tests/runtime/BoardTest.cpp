// Board services: the board-description lookup and the reboot path.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "TamrinBoard.h"

// Each row runs the same lookup, so a new rule needs only a new row. Null text, an unknown key and
// a string without its closing quote all give an empty value rather than an error.
TEST(BoardField, LooksUpFieldsTextually) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // A key matches only with its closing quote, so "chipset" does not answer for "chip", nor does
  // the escaped \"chip\" inside desc. A bare number ends at a space, a comma, a brace or the end
  // of the text.
  const Case cases[] = {
      {nullptr, "chip", ""},
      {R"({"chip":"sx1262"})", "chip", "sx1262"},
      {R"({"chip":   "sx1262", "max_dbm": 22})", "chip", "sx1262"},
      {R"({"max_dbm": 22   , "chip": "x"})", "max_dbm", "22"},
      {R"({"max_dbm":30})", "max_dbm", "30"},
      {R"({"max_dbm": 30 )", "max_dbm", "30"},
      {R"({"chip": "unterminated)", "chip", ""},
      {R"({"chip" "no colon"})", "fem_part", ""},
      {R"({"chipset": "a"})", "chip", ""},
      {R"({"desc": "a \"chip\" b", "chip": "sx1262"})", "chip", "sx1262"},
      {R"({"model": "chip", "max_dbm": 22})", "chip", "22"},
      {R"({"chip"})", "chip", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boardField(c.text, c.key), c.value) << (c.text ? c.text : "(null)") << " / " << c.key;
  }
}

TEST(Board, FixedValuesOfTheSimulatorBoard) {
  TamrinBoard board;
  EXPECT_STREQ(board.getManufacturerName(), "Tamrin SX1262");
  EXPECT_EQ(board.getBattMilliVolts(), 4200);
  EXPECT_EQ(board.getStartupReason(), 0);
  EXPECT_EQ(board.getIRQGpio(), 0xFFFFFFFFu);
  EXPECT_STREQ(board.getResetReasonString(3), "Not available");
  EXPECT_FALSE(board.setAdcMultiplier(2.0f));
  EXPECT_EQ(board.getAdcMultiplier(), 0.0f);
  // Filled beforehand so that the last check shows a refused call leaving the caller's buffer
  // untouched.
  char out[8] = "keep";
  EXPECT_FALSE(board.getBootloaderVersion(out, sizeof(out)));
  EXPECT_STREQ(out, "keep");
}

TEST(Board, RebootWritesBufferedOutputThenExitsWithZero) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // Static, because stdout goes on using this buffer until the process ends. The text is far
    // shorter than 8192 bytes and has no line end, so only a flush brings it to the pipe.
    static char buf[8192];
    setvbuf(stdout, buf, _IOFBF, sizeof(buf));
    printf("pending text without a line end");
    TamrinBoard().reboot();
    // Reached only if reboot() returns; 99 then fails the status check below.
    _exit(99);
  }
  // The parent's copy of the write end must go, or read() would never see the end of the pipe.
  close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "pending text without a line end");
}

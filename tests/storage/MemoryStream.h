#pragma once
// An in-memory Stream for tests: reads from a text, writes into a buffer that may be limited in size.
#include <Stream.h>

#include <string>

class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string input = std::string(), size_t write_limit = SIZE_MAX)
      : _in(std::move(input)), _limit(write_limit) {}

  size_t write(uint8_t c) override {
    if (out.size() >= _limit) return 0;
    out.push_back(char(c));
    return 1;
  }
  int available() override { return int(_in.size() - _pos); }
  int read() override { return _pos < _in.size() ? uint8_t(_in[_pos++]) : -1; }
  int peek() override { return _pos < _in.size() ? uint8_t(_in[_pos]) : -1; }

  std::string out;

 private:
  std::string _in;
  size_t _pos = 0;
  size_t _limit;
};

#pragma once
#include <Stream.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

/// Hex (any case, '-' for empty) to bytes.
Bytes fromHex(const std::string& hex);
std::string toHex(const Bytes& bytes);

/// The lines of a fixture file under crypto/, split into fields; comment lines are skipped.
std::vector<std::vector<std::string>> readVectorFile(const std::string& name);

/// A stream over memory that accepts at most `capacity` written bytes and reads back what it holds.
class MemStream : public Stream {
 public:
  explicit MemStream(size_t capacity = SIZE_MAX) : _capacity(capacity) {}
  explicit MemStream(const Bytes& contents) : data(contents), _capacity(contents.size()) {}

  size_t write(uint8_t c) override {
    if (data.size() >= _capacity) return 0;
    data.push_back(c);
    return 1;
  }
  using Print::write;
  int available() override { return int(data.size() - _pos); }
  int read() override { return _pos < data.size() ? data[_pos++] : -1; }
  int peek() override { return _pos < data.size() ? data[_pos] : -1; }

  Bytes data;

 private:
  size_t _capacity;
  size_t _pos = 0;
};

}  // namespace testsupport

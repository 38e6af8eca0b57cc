#pragma once
#include <Stream.h>

#include <cstddef>
#include <cstdint>

/// Base of records stored in the node's small key/value text format: bare keys, nested objects, no
/// white space in written files, e.g. {name:"n",radio:{freq:869.6180,sf:8}}. A record lists its members
/// once, in structure(), and that one list drives both writing and reading.
class ConfigSerializer {
 public:
  enum Op : uint8_t { READ = 0, WRITE = 1 };

  /// The state of one load or save.
  struct Context {
    static constexpr int MAX_DEPTH = 7;
    static constexpr int KEY_MAX = 15;
    static constexpr int TOKEN_MAX = 127;
    enum Token : uint8_t { NONE, END, ERROR, KEY, VALUE, OPEN, CLOSE };

    Context(Stream& f, Op op) : _f(&f), _op(op) {}

    Stream* _f;
    Op _op;
    uint8_t rd_len = 0;
    uint8_t rd_mode = 0;
    char pending = 0;
    char rd_buf[TOKEN_MAX + 1] = {};
    char _keys[MAX_DEPTH + 1][KEY_MAX + 1] = {};
    bool success = true;
    int8_t open_objects = 0;  // objects open at the current token

    /// The next token of the text; END when the stream has no more bytes.
    Token readNext();
    void put(const char* text);
    void put(char c);
    void putFixed(double value, int digits);

   private:
    int nextChar();
    Token scan(char c);
    Token scanKey(char c);
    Token scanValue(char c);
    Token scanQuoted(char c);
    Token scanEscape(char c);
    Token scanAfterValue(char c);
    Token endToken(uint8_t next_mode, Token token);
    bool collect(char c, int max);
  };

  ConfigSerializer() = default;
  // Copies take values, never another record's load or save in progress.
  ConfigSerializer(const ConfigSerializer&) {}
  ConfigSerializer& operator=(const ConfigSerializer&) { return *this; }
  virtual ~ConfigSerializer() = default;

  /// Writes the whole record; false when any byte could not be written.
  bool saveSerial(Stream& out);
  /// Reads the text and assigns each recognised member as soon as its value is read; false on a syntax
  /// error, too deep nesting or unbalanced braces (values read before that stay assigned).
  bool loadSerial(Stream& in);

 protected:
  /// Calls def once per member, always in the same order (which is the order in the file).
  virtual void structure() = 0;

  void def(const char* key, char* text, size_t capacity);
  void def(const char* key, uint8_t* bytes, size_t len);
  void def(const char* key, int32_t& value);
  void def(const char* key, uint32_t& value);
  void def(const char* key, int16_t& value);
  void def(const char* key, uint16_t& value);
  void def(const char* key, int8_t& value);
  void def(const char* key, uint8_t& value);
  void def(const char* key, bool& value);
  void def(const char* key, float& value);
  void def(const char* key, double& value);
  void def(const char* key, ConfigSerializer& nested);

 private:
  /// The token just read when key is this member's and the value sits at this record's depth, else null.
  const char* valueFor(const char* key) const;
  /// In a write: the separator and the key with its colon.
  void writeKey(const char* key);
  template <typename T>
  void defInteger(const char* key, T& value);
  void runNested(ConfigSerializer& nested);

  bool _first = false;
  int8_t _depth = 0;
  Context* _context = nullptr;
};

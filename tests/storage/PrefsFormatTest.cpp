// The preferences text format: what is written, what is accepted, and what malformed text does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "MemoryStream.h"
#include "NodePrefs.h"
#include "TestFiles.h"

namespace {

// The companion node's starting values, set over the record's own defaults.
NodePrefs startingPrefs() {
  NodePrefs p;
  p.airtime_factor = 1.0f;
  strcpy(p.node_name, "NONAME");
  p.freq = 869.618f;
  p.sf = 8;
  p.bw = 62.5f;
  p.cr = 5;
  p.tx_power_dbm = 22;
  p.radio_fem_rxgain = 1;
  p.setRepeatEn(false);
  p.rx_boosted_gain = 1;
  return p;
}

// The expectation is not fatal, so after a failed save the caller still gets the text written up
// to that point.
std::string save(NodePrefs& p) {
  MemoryStream out;
  EXPECT_TRUE(p.saveSerial(out));
  return out.out;
}

// A false result does not mean p is untouched: fields read before the error keep their new values,
// as the malformed cases below check.
bool load(NodePrefs& p, const std::string& text) {
  MemoryStream in(text);
  return p.loadSerial(in);
}

// A record with the member types the preferences do not use.
class AllTypes : public ConfigSerializer {
 public:
  bool flag = false;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  float f = 0;
  double d = 0;

 protected:
  // One description serves both directions. The order of the def calls is the order of the written
  // text, and the quoted names, not the member names, are the keys: i16 is stored as small.
  void structure() override {
    def("flag", flag);
    def("small", i16);
    def("word", u16);
    def("big", i32);
    def("f", f);
    def("d", d);
  }
};

}  // namespace

TEST(PrefsFormat, StartingValuesWriteTheKnownLine) {
  NodePrefs p = startingPrefs();
  EXPECT_EQ(save(p), fixtureText("prefs_start.json"));
}

TEST(PrefsFormat, FreshRecordHasItsDefaults) {
  NodePrefs p;
  // The stored flag is the inverse of the question asked here: disable_fwd is 1 while repeating is
  // off.
  EXPECT_FALSE(p.isRepeatEn());
  EXPECT_EQ(p.repeat.disable_fwd, 1);
  p.setRepeatEn(true);
  EXPECT_EQ(p.repeat.disable_fwd, 0);
  EXPECT_EQ(p.freq, 0.0f);
  EXPECT_EQ(p.node_name[0], 0);
  for (uint8_t b : p.default_scope_key) EXPECT_EQ(b, 0);
}

// Guards against a copy whose description still refers to the fields of the record it came from.
// Copy construction and assignment are both covered, and each record is changed after copying, so
// a shared field would show up in the wrong text.
TEST(PrefsFormat, CopiesDescribeTheirOwnFields) {
  NodePrefs original = startingPrefs();
  NodePrefs copy(original);
  copy.freq = 433.5f;
  copy.setRepeatEn(true);
  NodePrefs assigned;
  assigned = copy;
  assigned.sf = 12;
  EXPECT_NE(save(copy).find("radio:{freq:433.5000,bw:62.5000,sf:8,"), std::string::npos);
  EXPECT_NE(save(copy).find("repeat:{disable:0}"), std::string::npos);
  EXPECT_NE(save(assigned).find("freq:433.5000,bw:62.5000,sf:12,"), std::string::npos);
  EXPECT_EQ(save(original), fixtureText("prefs_start.json"));
}

TEST(PrefsFormat, HandWrittenFileSetsEveryStoredField) {
  NodePrefs p = startingPrefs();
  p.radio_fem_txgain = 7;  // not stored: must survive any load
  ASSERT_TRUE(load(p, fixtureText("prefs_every_field.json")));
  EXPECT_STREQ(p.node_name, "Hill \"Top\"\nNode");
  EXPECT_DOUBLE_EQ(p.node_lat, 51.507351);
  EXPECT_DOUBLE_EQ(p.node_lon, -0.127758);
  EXPECT_FLOAT_EQ(p.freq, 915.125f);
  EXPECT_FLOAT_EQ(p.bw, 250.0f);
  EXPECT_EQ(p.sf, 11);
  EXPECT_EQ(p.cr, 7);
  EXPECT_EQ(p.rx_boosted_gain, 0);
  EXPECT_EQ(p.tx_power_dbm, -4);
  EXPECT_FLOAT_EQ(p.airtime_factor, 2.5f);
  EXPECT_FLOAT_EQ(p.rx_delay_base, 10.25f);
  EXPECT_EQ(p.path_hash_mode, 2);
  EXPECT_EQ(p.multi_acks, 1);
  EXPECT_EQ(p.gps_enabled, 1);
  EXPECT_EQ(p.gps_interval, 900u);
  EXPECT_EQ(p.advert_loc_policy, 1);
  EXPECT_TRUE(p.isRepeatEn());
  EXPECT_EQ(p.autoadd_max_hops, 5);
  EXPECT_STREQ(p.default_scope_name, "#scope");
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(memcmp(p.default_scope_key, key, 16), 0);
  EXPECT_EQ(p.ble_pin, 123456u);
  EXPECT_EQ(p.buzzer_quiet, 1);
  EXPECT_EQ(p.vibe_quiet, 1);
  EXPECT_EQ(p.autoadd_config, 30);
  EXPECT_EQ(p.manual_add_contacts, 1);
  EXPECT_EQ(p.telemetry_mode_base, 2);
  EXPECT_EQ(p.telemetry_mode_loc, 1);
  EXPECT_EQ(p.telemetry_mode_env, 2);
  EXPECT_EQ(p.radio_fem_rxgain, 1);
  EXPECT_EQ(p.radio_fem_txgain, 7);
}

TEST(PrefsFormat, EveryFieldRoundTrips) {
  NodePrefs a;
  ASSERT_TRUE(load(a, fixtureText("prefs_every_field.json")));
  // Names may hold any byte but the terminator.
  const char name[] = "q\"b\\s\nl\rr\xC3\xA9\x01\x7F/";
  strcpy(a.node_name, name);
  strcpy(a.default_scope_name, "\\\"");
  // Neither name holds a blank or a tab, so finding one in the text would mean the writer had put
  // it between tokens.
  std::string text = save(a);
  EXPECT_EQ(text.find_first_of(" \t"), std::string::npos) << text;

  NodePrefs b;
  ASSERT_TRUE(load(b, text)) << text;
  // Comparing the second text with the first covers the whole written form, including fields that
  // have no check of their own below.
  EXPECT_EQ(save(b), text);
  EXPECT_STREQ(b.node_name, name);
  EXPECT_STREQ(b.default_scope_name, "\\\"");
  EXPECT_EQ(memcmp(a.default_scope_key, b.default_scope_key, 16), 0);
  EXPECT_DOUBLE_EQ(b.node_lat, a.node_lat);
  EXPECT_FLOAT_EQ(b.rx_delay_base, a.rx_delay_base);
  EXPECT_EQ(b.ble_pin, a.ble_pin);
  EXPECT_EQ(b.isRepeatEn(), a.isRepeatEn());
}

// The reader takes raw line ends and either hex case, so only the written bytes show these rules.
TEST(PrefsFormat, TextAndBytesAreWrittenInTheirExactForms) {
  NodePrefs p = startingPrefs();
  strcpy(p.node_name, "q\"b\\s\nl\rr/\t\x01\xC3\xA9");
  strcpy(p.default_scope_name, "\\");
  const uint8_t key[16] = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89,
                           0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0x1E, 0x2D, 0x3C};
  memcpy(p.default_scope_key, key, 16);
  const std::string text = save(p);
  // rfind with position 0 matches at the start of the text or not at all. Quote, backslash,
  // newline and carriage return get a backslash; the slash, the tab, byte 0x01 and the two UTF-8
  // bytes go out as they are.
  EXPECT_EQ(text.rfind("{name:\"q\\\"b\\\\s\\nl\\rr/\t\x01\xC3\xA9\",lat:0,", 0), 0u) << text;
  EXPECT_NE(text.find(",defs_nm:\"\\\\\",defs_key:\"ABCDEF01234567899ABCDEF00F1E2D3C\",pin:0,"),
            std::string::npos)
      << text;
  // The name holds both line ends, so this shows that they were escaped and the record stays on
  // one line.
  EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << text;
}

// Floats get four decimals and doubles six, but an exact zero is a bare 0. Halves round away from
// zero, so 1.03125 becomes 1.0313. The sign is kept when the digits round to nothing, as in
// -0.000000, and 1e10 is beyond what Arduino's Print can show, hence ovf.
TEST(PrefsFormat, NumbersAreWrittenAsThePlatformPrintsThem) {
  struct Case {
    float f;
    double d;
    const char* text;
  } cases[] = {
      {0.0f, 0.0, "{flag:false,small:0,word:0,big:0,f:0,d:0}"},
      {62.5f, 62.5, "{flag:false,small:0,word:0,big:0,f:62.5000,d:62.500000}"},
      {869.618f, -0.0000004, "{flag:false,small:0,word:0,big:0,f:869.6180,d:-0.000000}"},
      {-1.25f, 1e10, "{flag:false,small:0,word:0,big:0,f:-1.2500,d:ovf}"},
      {NAN, INFINITY, "{flag:false,small:0,word:0,big:0,f:nan,d:inf}"},
      {1.03125f, 2.0000005, "{flag:false,small:0,word:0,big:0,f:1.0313,d:2.000001}"},
  };
  for (const Case& c : cases) {
    AllTypes r;
    r.f = c.f;
    r.d = c.d;
    MemoryStream out;
    EXPECT_TRUE(r.saveSerial(out));
    EXPECT_EQ(out.out, c.text);
  }
  AllTypes r;
  r.flag = true;
  r.i16 = -32768;
  r.u16 = 65535;
  // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum has no
  // direct literal of that type.
  r.i32 = -2147483647 - 1;
  MemoryStream out;
  r.saveSerial(out);
  EXPECT_EQ(out.out, "{flag:true,small:-32768,word:65535,big:-2147483648,f:0,d:0}");
}

TEST(PrefsFormat, ConversionsOnReading) {
  struct Case {
    const char* text;
    std::function<void(const AllTypes&)> check;
  } cases[] = {
      {"{flag:true}", [](const AllTypes& r) { EXPECT_TRUE(r.flag); }},
      {"{flag:\"true\"}", [](const AllTypes& r) { EXPECT_TRUE(r.flag); }},
      {"{flag:7}", [](const AllTypes& r) { EXPECT_TRUE(r.flag); }},
      {"{flag:yes}", [](const AllTypes& r) { EXPECT_FALSE(r.flag); }},
      {"{small:70000,word:-1}",
       [](const AllTypes& r) {
         // Values out of range wrap to the member's width instead of failing: 70000 - 65536 =
         // 4464, and -1 in an unsigned 16-bit member is 65535.
         EXPECT_EQ(r.i16, 4464);
         EXPECT_EQ(r.u16, 65535);
       }},
      {"{big:12abc}", [](const AllTypes& r) { EXPECT_EQ(r.i32, 12); }},
      {"{big:abc,f:\"1.5\"}",
       [](const AllTypes& r) {
         EXPECT_EQ(r.i32, 0);
         // A quoted number is converted like a bare one.
         EXPECT_EQ(r.f, 1.5f);
       }},
      {"{f:nan,d:inf}",
       [](const AllTypes& r) {
         EXPECT_EQ(r.f, 9.0f);
         EXPECT_EQ(r.d, 9.0);
       }},
      {"{f:1e300,d:-inf}",
       [](const AllTypes& r) {
         // 1e300 is finite as a double but too large for a float, so it is dropped just like an
         // infinity.
         EXPECT_EQ(r.f, 9.0f);
         EXPECT_EQ(r.d, 9.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AllTypes r;
    // The presets differ from the default 0, so a rejected number that leaves the member alone can
    // be told from one stored as zero.
    r.f = 9.0f;
    r.d = 9.0;
    MemoryStream in(c.text);
    EXPECT_TRUE(r.loadSerial(in));
    c.check(r);
  }
}

TEST(PrefsFormat, MalformedTextKeepsWhatItCannotRead) {
  // These sit on both sides of the key limit: 15 characters are accepted, and being unknown the
  // key is skipped and the name after it still read, while 16 fail the load.
  const std::string key15(15, 'k'), key16(16, 'k');
  const std::string value127(127, '7'), value128(128, '7');
  // The limit of 127 characters applies to quoted and bare values alike and is separate from the
  // field's size: 127 letters load, but node_name keeps the first 31.
  const std::string quoted127(127, 'Q'), quoted128(128, 'Q');
  // The depth includes the outer brace, so nested(2) gives {o:{name:"deep"}}. Seven levels load
  // and eight fail.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += i == 0 ? "{" : "o:{";
    s += "name:\"deep\"";
    return s + std::string(size_t(depth), '}');
  };
  struct Case {
    // A std::string rather than a char pointer, so that a case can hold a zero byte. That case
    // passes its length, 12, because the literal would otherwise end at the zero.
    std::string text;
    bool ok;
    std::function<void(const NodePrefs&)> check;
  } cases[] = {
      {"{}", false, nullptr},
      {"{name:\"x\",}", false, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "x"); }},
      {"{\"name\":\"x\"}", false, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "NONAME"); }},
      {"{" + key16 + ":1}", false, nullptr},
      {"{" + key15 + ":1,name:\"y\"}", true, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "y"); }},
      {"{radio:{tx:-9,sf:300}}", true,
       [](const NodePrefs& p) {
         EXPECT_EQ(p.tx_power_dbm, -9);
         // Wraps to eight bits without failing the load: 300 - 256 = 44.
         EXPECT_EQ(p.sf, 44);
       }},
      {"{comp:{defs_key:\"" + std::string(31, 'A') + "\"}}", true,
       [](const NodePrefs& p) {
         // 31 digits cannot fill 16 bytes, so the whole value is ignored, yet the load succeeds.
         // Had the digits been used, bytes of 0xAA would appear.
         for (uint8_t b : p.default_scope_key) EXPECT_EQ(b, 0);
       }},
      {"{comp:{defs_key:\"zz" + std::string(30, 'f') + "\"}}", true,
       [](const NodePrefs& p) {
         EXPECT_EQ(p.default_scope_key[0], 0);
         // The unreadable first pair does not stop the pairs after it from being stored.
         EXPECT_EQ(p.default_scope_key[15], 0xFF);
       }},
      {"{name:\"a\\\"b\"}", true, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a\"b"); }},
      {"{name:\"a\\/b\\\\\"}", true, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a/b\\"); }},
      {"{name:\"a\\tb\"}", false, nullptr},
      {nested(7), true, nullptr},
      {nested(8), false, nullptr},
      {"{radio:{freq:\"869.618\"}}", true, [](const NodePrefs& p) { EXPECT_EQ(p.freq, 869.618f); }},
      {"{radio:{freq:nan,af:inf,bw:-inf}}", true,
       [](const NodePrefs& p) {
         // Non-finite numbers leave the starting values in place and are not counted as an error.
         EXPECT_EQ(p.freq, 869.618f);
         EXPECT_EQ(p.airtime_factor, 1.0f);
         EXPECT_EQ(p.bw, 62.5f);
       }},
      {"{lat:1E5}", false, [](const NodePrefs& p) { EXPECT_EQ(p.node_lat, 0.0); }},
      {"{lat:+5}", false, nullptr},
      {"{sf:7}}", false, nullptr},
      {"{name:\"z\"", false, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "z"); }},
      {"{radio:{sf:9}", false, [](const NodePrefs& p) { EXPECT_EQ(p.sf, 9); }},
      {"{lat:" + value127 + "}", true, nullptr},
      {"{lat:" + value128 + "}", false, nullptr},
      {"{name:\"" + quoted127 + "\"}", true,
       [](const NodePrefs& p) { EXPECT_EQ(std::string(p.node_name), std::string(31, 'Q')); }},
      {"{name:\"" + quoted128 + "\"}", false, nullptr},
      {"{ name : \"x\" }", false, nullptr},
      {" { name:\"x\" , lat:1.5 }\n", true,
       [](const NodePrefs& p) {
         // Blanks are fine around braces and commas, while the case before this one fails with
         // blanks around the colon.
         EXPECT_STREQ(p.node_name, "x");
         EXPECT_EQ(p.node_lat, 1.5);
       }},
      {"{radio:{sf:7}gps:{en:1}}", true,
       [](const NodePrefs& p) {
         // A missing comma after a closing brace is tolerated, unlike the trailing comma in the
         // second case, which fails the load.
         EXPECT_EQ(p.sf, 7);
         EXPECT_EQ(p.gps_enabled, 1);
       }},
      // A value where an object belongs must not land in a member of that object.
      {"{radio:{cr:6},radio:7}", true, [](const NodePrefs& p) { EXPECT_EQ(p.cr, 6); }},
      // Keys of objects no member describes are skipped, whatever their names.
      {"{x:{name:\"bad\",sf:1},name:\"good\"}", true,
       [](const NodePrefs& p) {
         EXPECT_STREQ(p.node_name, "good");
         EXPECT_EQ(p.sf, 8);
       }},
      {"name:\"x\"", false, nullptr},
      {"", true, nullptr},
      {std::string("{name:\"a\0b\"}", 12), true, [](const NodePrefs& p) { EXPECT_STREQ(p.node_name, "a"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NodePrefs p = startingPrefs();
    EXPECT_EQ(load(p, c.text), c.ok);
    // Runs whatever load returned, so failing cases can also show what was kept: the text cut off
    // after name:"z" fails but has already set the name. A null check means that the result alone
    // matters.
    if (c.check) c.check(p);
  }
}

TEST(PrefsFormat, RandomAndMutatedTextNeverBreaksTheRecord) {
  // The fixed seed repeats the same sequence of numbers in each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(1234);
  const std::string valid = fixtureText("prefs_every_field.json");
  for (int round = 0; round < 3000; round++) {
    std::string text;
    // Every third round is pure noise of 0 to 299 bytes, and the others damage a valid file to get
    // deeper into the reader.
    if (round % 3 == 0) {
      text.resize(rng() % 300);
      for (char& c : text) c = char(rng());
    } else {
      text = valid;
      // m starts at 0 to 5 and counts down through 0, so one to six bytes are overwritten. This
      // has to come before the cut below, which may leave the text empty and make the modulo
      // divide by zero.
      for (int m = int(rng() % 6); m >= 0; m--) text[rng() % text.size()] = char(rng());
      text.resize(rng() % (text.size() + 1));
    }
    NodePrefs p = startingPrefs();
    // The result is ignored because damaged text may still be valid. What must hold either way is
    // that both names end inside their buffers and the frequency stays finite.
    load(p, text);
    EXPECT_LT(strlen(p.node_name), sizeof(p.node_name));
    EXPECT_LT(strlen(p.default_scope_name), sizeof(p.default_scope_name));
    EXPECT_FALSE(std::isnan(p.freq) || std::isinf(p.freq));
  }
}

TEST(PrefsFormat, EveryShortWriteIsReported) {
  NodePrefs p = startingPrefs();
  const size_t full = save(p).size();
  // Tries each possible cut, from nothing written up to the loss of the final brace alone.
  for (size_t limit = 0; limit < full; limit++) {
    MemoryStream out("", limit);
    EXPECT_FALSE(p.saveSerial(out)) << limit;
  }
  // Exactly enough room must succeed, which rules out a save that always reports failure and an
  // error of one in the limit.
  MemoryStream out("", full);
  EXPECT_TRUE(p.saveSerial(out));
}

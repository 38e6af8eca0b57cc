// The medium on its own, with no ether around it: who gets a transmission, over which link, and
// which deliveries a lossy link loses for a given seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Medium.h"

namespace {

using namespace simradio;

Topology parsed(const char* json) {
  Topology t;
  std::string error;
  EXPECT_TRUE(Topology::parse(json, "t.json", t, error)) << error;
  return t;
}

AirFrame frameFrom(int32_t sender, uint32_t seq = 1) {
  AirFrame f;
  f.sender = sender;
  f.seq = seq;
  f.freqHz = 869618000;
  f.lora.sf = 8;
  f.lora.bwCode = 0x03;
  f.powerDbm = 22;
  f.len = 4;
  return f;
}

std::vector<int32_t> receivers(const std::vector<Reception>& got) {
  std::vector<int32_t> ids;
  for (const Reception& r : got) ids.push_back(r.to);
  return ids;
}

TEST(MediumAlone, ATransmissionReachesEveryOtherStationThatCanNoticeItInIdOrder) {
  // 3 hears 1 only by the default (null: not at all); 4 and 5 stand far out in the path-loss model.
  Medium medium(parsed(R"({"default": null,
    "links": [{"from": 1, "to": 2, "snr": 6.5, "rssi": -95.0, "both": true},
              {"from": 1, "to": 7, "snr": -60.0, "rssi": -180.0}],
    "nodes": {"1": {"x": 0}, "4": {"x": 500}, "5": {"x": 1000000}}, "path_loss": {}})"),
                1);
  for (int32_t id : {7, 5, 4, 3, 2, 1}) medium.addStation(id);
  medium.addStation(4);  // twice is once
  EXPECT_EQ(medium.stations(), (std::vector<int32_t>{1, 2, 3, 4, 5, 7}));

  const std::vector<Reception>& got = medium.transmit(frameFrom(1));
  EXPECT_EQ(receivers(got), (std::vector<int32_t>{2, 4, 7}));  // a listed link, however weak, is delivered
  EXPECT_EQ(got[0].link.snr, 6.5);
  EXPECT_EQ(got[0].link.rssi, -95.0);
  EXPECT_TRUE(got[1].link.modelled);
  EXPECT_EQ(medium.counters().inaudible, 1u);  // 5, a thousand kilometres out

  medium.removeStation(2);
  EXPECT_FALSE(medium.has(2));
  EXPECT_EQ(receivers(medium.transmit(frameFrom(1, 2))), (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(receivers(medium.transmit(frameFrom(4))), (std::vector<int32_t>{1}));
  EXPECT_EQ(medium.counters().transmissions, 3u);
  EXPECT_EQ(medium.counters().deliveries, 6u);
  EXPECT_EQ(medium.counters().lost, 0u);
}

TEST(MediumAlone, LossDrawsFollowTheSeedAndOnlyLossyLinksDrawAtAll) {
  // Station 2's link loses half its frames; 3's loses none, so it must not use up draws.
  const char* lossy = R"({"links": [{"from": 1, "to": 2, "loss": 0.5}]})";
  auto lostTo2 = [](Medium& medium) {
    std::string pattern;
    for (uint32_t seq = 1; seq <= 64; seq++) {
      for (const Reception& r : medium.transmit(frameFrom(1, seq))) {
        if (r.to == 2) pattern += r.lost ? 'x' : '.';
      }
    }
    return pattern;
  };
  Medium first(parsed(lossy), 42), again(parsed(lossy), 42), with3(parsed(lossy), 42), other(parsed(lossy), 43);
  for (Medium* m : {&first, &again, &with3, &other}) {
    m->addStation(1);
    m->addStation(2);
  }
  with3.addStation(3);
  std::string pattern = lostTo2(first);
  EXPECT_EQ(pattern.size(), 64u);
  EXPECT_NE(pattern.find('x'), std::string::npos);
  EXPECT_NE(pattern.find('.'), std::string::npos);
  EXPECT_EQ(lostTo2(again), pattern);
  EXPECT_EQ(lostTo2(with3), pattern);
  EXPECT_NE(lostTo2(other), pattern);
  EXPECT_EQ(first.counters().lost + first.counters().deliveries, 64u);
  EXPECT_EQ(with3.counters().deliveries, first.counters().deliveries + 64u);
}

TEST(MediumAlone, WhatASenderReachesFollowsEveryChangeOfStationsTopologyAndRadioSettings) {
  // Path-loss stations on a line, 400 m apart and the last far out, which SF12 reaches and SF8 does not. A
  // medium that has carried frames before each change must then give what a fresh medium gives.
  const char* line = R"({"default": null, "path_loss": {"exponent": 4},
    "nodes": {"1": {"x": 0}, "2": {"x": 400}, "3": {"x": 800}, "4": {"x": 1200}, "5": {"x": 3200}}})";
  struct Case {
    const char* what;
    std::vector<std::string> changes;  // "join N", "leave N" or a topology change
    AirFrame frame;
  };
  AirFrame weak = frameFrom(2), slow = frameFrom(2);
  weak.powerDbm = -9;
  slow.lora.sf = 12;
  const Case cases[] = {
      {"a station joins", {"join 3"}, frameFrom(2)},
      {"a station leaves", {"leave 1"}, frameFrom(2)},
      {"a receiver moves out of reach", {"move 1 5000 0 0"}, frameFrom(2)},
      {"the sender moves beside far stations", {"move 2 1400 0 0"}, frameFrom(2)},
      {"a link is cut", {"link 2 1 cut"}, frameFrom(2)},
      {"a link is set by hand", {"link 2 5 snr 3 rssi -100"}, frameFrom(2)},
      {"the sender lowers its power", {}, weak},
      {"the sender slows its modulation", {}, slow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Medium used(parsed(line), 1), fresh(parsed(line), 1);
    for (int32_t id : {1, 2, 4, 5}) used.addStation(id);
    for (int32_t id : {1, 2, 4, 5}) used.transmit(frameFrom(id));
    for (int32_t id : {1, 2, 4, 5}) fresh.addStation(id);
    for (const std::string& change : c.changes) {
      std::string error;
      int32_t id = std::atoi(change.c_str() + change.find(' ') + 1);
      for (Medium* m : {&used, &fresh}) {
        if (change.rfind("join ", 0) == 0) {
          m->addStation(id);
        } else if (change.rfind("leave ", 0) == 0) {
          m->removeStation(id);
        } else {
          ASSERT_TRUE(m->change(change, error)) << error;
        }
      }
    }
    uint64_t inaudible_before = used.counters().inaudible;
    std::vector<Reception> expected = fresh.transmit(c.frame), got = used.transmit(c.frame);
    EXPECT_EQ(receivers(got), receivers(expected));
    for (size_t i = 0; i < std::min(got.size(), expected.size()); i++) {
      EXPECT_EQ(got[i].link.snr, expected[i].link.snr);
      EXPECT_EQ(got[i].link.rssi, expected[i].link.rssi);
    }
    EXPECT_EQ(used.counters().inaudible - inaudible_before, fresh.counters().inaudible);
  }
}

}  // namespace

// The medium on its own, with no ether around it: who gets a transmission, over which link, and
// which deliveries a lossy link loses for a given seed.
#include <gtest/gtest.h>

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

}  // namespace

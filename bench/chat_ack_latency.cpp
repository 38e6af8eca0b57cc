// Time from sending a direct text to matching its acknowledgement, for one and two hops, on the
// scripted medium running in real time. Reported next to what the protocol itself requires: the
// airtime of every frame on the way there and back plus the 200 ms acknowledgement delay. The rest
// is the chat and mesh layers' own cost (crypto, table scans, queueing) and the 1 ms clock steps.
#include <benchmark/benchmark.h>

#include "../tests/chat/ChatHarness.h"
#include "Clock.h"

using namespace chat_test;

namespace {

constexpr uint64_t ACK_DELAY_MILLIS = 200;

/// Passes every node's loop with the shared clock following real time until `done` holds.
template <typename F>
void runRealTime(Network& net, F done) {
  while (!done()) {
    net.air.clock.now = platform::monotonicMillis();
    for (TestChatNode* n : net.nodes) n->loop();
  }
}

uint64_t airtimeOfFramesSince(const Air& air, size_t first) {
  uint64_t sum = 0;
  for (size_t i = first; i < air.log.size(); i++) sum += FakeRadio::airtimeFor(int(air.log[i].frame.size()));
  return sum;
}

void ackLatency(benchmark::State& state) {
  const int hops = int(state.range(0));
  Network net;
  std::vector<TestChatNode*> line;
  for (int i = 0; i <= hops; i++) line.push_back(&net.add());
  for (int i = 1; i <= hops; i++) net.air.link(i, i + 1);
  for (int i = 1; i < hops; i++) line[size_t(i)]->repeater = true;
  TestChatNode& a = *line.front();
  TestChatNode& b = *line.back();
  introduce(a, "Alice", b, "Bob");
  ContactInfo& bob = *a.contactNamed("Bob");

  // A first flooded exchange teaches both ends the direct path.
  uint32_t ack, timeout;
  a.sendMessage(bob, 1, 0, "warm up", ack, timeout);
  a.expected_acks[ack] = b.self_id;
  runRealTime(net, [&] { return a.acks_matched == 1; });
  uint64_t settle = platform::monotonicMillis() + 1500;
  runRealTime(net, [&] { return platform::monotonicMillis() >= settle; });

  double total_required = 0, total_measured = 0;
  uint32_t ts = 2;
  for (auto _ : state) {
    int matched = a.acks_matched;
    size_t first_frame = net.air.log.size();
    uint64_t start = platform::monotonicNanos();
    a.sendMessage(bob, ts++, 0, "how long until you answer?", ack, timeout);
    a.expected_acks[ack] = b.self_id;
    runRealTime(net, [&] { return a.acks_matched > matched; });
    double measured = double(platform::monotonicNanos() - start) / 1e6;
    double required = double(airtimeOfFramesSince(net.air, first_frame) + ACK_DELAY_MILLIS);
    state.SetIterationTime(measured / 1000.0);
    total_measured += measured;
    total_required += required;
  }
  double n = double(state.iterations());
  state.counters["measured_ms"] = total_measured / n;
  state.counters["required_ms"] = total_required / n;
  state.counters["overhead_ms_per_hop"] = (total_measured - total_required) / n / hops;
}

}  // namespace

BENCHMARK(ackLatency)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

BENCHMARK_MAIN();

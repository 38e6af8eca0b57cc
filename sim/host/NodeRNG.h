#pragma once
// The fast random source of a hosted node: the bytes StdRNG gives (the C library's rand after
// srand), drawn from a state of the node's own, so that nodes sharing a process do not share one
// sequence, and with no lock on the way.
#include <RNG.h>

#include <cstdlib>

namespace meshhost {

class NodeRNG : public mesh::RNG {
 public:
  NodeRNG() { begin(1); }  // rand's sequence before any srand
  NodeRNG(const NodeRNG&) = delete;  // the generator points into its own state
  NodeRNG& operator=(const NodeRNG&) = delete;
  void begin(long seed) {
    _data = random_data{};
    initstate_r(unsigned(seed), _state, sizeof(_state), &_data);
  }
  void random(uint8_t* dest, size_t count) override {
    for (size_t i = 0; i < count; i++) {
      int32_t r;
      random_r(&_data, &r);
      dest[i] = uint8_t(r % 256);
    }
  }

 private:
  char _state[128];  // the size of the C library's default state
  random_data _data{};
};

}  // namespace meshhost

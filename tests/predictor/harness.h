// Shared set-up for the predictor tests: a model run in memory as the driver
// would start it, replayed learning, and an encoder/decoder pair over a
// temporary file (no model restarts: inputs must fit the window and budget).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/test_data.h"
#include "predictor/predictor.h"

namespace zem::test {

// The run every predictor test works on (they run one at a time).
inline Model model{};
inline Predictor predictor{};
inline RangeCoder coder{};

struct RunConfig {
  int model_order = 33;
  int sse_depth = 255;
  int32_t chunks = 64;  // node-memory budget in MiB
};

// Window, arena, model and SSE stages as a run has them after its first
// byte: reset model, `first` at position 0, ladder advanced with it.
void start_run(const RunConfig& config, uint8_t first);

// Stores `b` at `position` and lets the model learn it without coding.
void replay_byte(uint32_t position, uint8_t b);

// start_run with data[0], then replays data[1..]. Returns the next position.
uint32_t learn(const RunConfig& config, const std::vector<uint8_t>& data);

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const RunConfig& config);

struct Decoded {
  std::vector<uint8_t> bytes;  // data[0] included; stops before a failure
  bool failed = false;         // code_byte returned -1
};
Decoded decode(const std::vector<uint8_t>& stream, uint8_t first, size_t length,
               const RunConfig& config);

// True when a run set up by this harness had to borrow beyond its budget
// (the inputs are meant to stay clear of restarts).
bool model_ran_out();

using zem_test::long_repeats;
using zem_test::random_bytes;
using zem_test::text_like;

// Every interval of the byte at `position` from a dry walk (no coding, no
// learning), indexed by byte value.
struct Interval {
  int rank;
  uint32_t low;
  uint32_t high;
  float mass;
};
std::vector<Interval> all_intervals(const OrderMix& mix);

// Byte values in walk order, from the ladder's nodes: top node first, each
// lower node's new symbols, then the unheld values in increasing order.
std::vector<int> expected_walk_order();
void clear_sse_use();

}  // namespace zem::test

namespace zem {
using test::coder;
using test::model;
using test::predictor;
}  // namespace zem

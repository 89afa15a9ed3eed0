/*
 * Builds one complete model run in the shared globals `model`, `predictor` and `coder`, then
 * drives it byte by byte through `code_byte` in replay, encode or decode mode. `encode` and
 * `decode` both begin with `start_run`, so given the same config and first byte they start from
 * the same state. That first byte is never coded: the decoder's caller must supply it. The walk
 * helpers at the end read whatever state the last run left behind, so a run has to be set up
 * before them.
 */
#include "predictor/harness.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "coder/coder.h"
#include "model/model.h"
#include "platform/platform.h"

namespace zem::test {

namespace {

constexpr uint32_t kWindowBytes = 1u << 20;
bool ran_out = false;

void enter(uint32_t position) {
  model.window.current_cell = cell_of(model, position);
  model.window.text_top = model.window.current_cell;  // no replay after a restart here
}

void store(uint32_t position, uint8_t b) {
  *at(model, cell_of(model, position)) = b;
  enter(position);
}

// The flag is sticky within a run, so one query afterwards covers every byte noted.
void note_memory(uint32_t position) {
  // The driver would restart here; these tests must not need it.
  if (model.arena.out_of_memory || cell_of(model, position) + 1 >= model.arena.node_edge) ran_out = true;
}

}  // namespace

void start_run(const RunConfig& config, uint8_t first) {
  ASSERT_TRUE(predictor_startup());
  ASSERT_TRUE(predictor_begin(predictor));
  // The link space must be reserved before the window is obtained from it.
  ASSERT_TRUE(link_space_reserve(model.space, kLinkSpaceMax));
  ran_out = false;
  predictor.sse_depth = config.sse_depth;
  ASSERT_TRUE(sse_init(predictor, config.sse_depth));
  model.window.base = window_obtain(model.space, kWindowBytes);
  ASSERT_NE(model.window.base, 0u);
  model.window.size = kWindowBytes;
  model.window.origin_link = model.window.base;
  model.window.current_cell = model.window.base;
  model.window.text_top = model.window.base;
  arena_start_run(model, config.chunks);
  model.ladder.model_order = config.model_order;
  ASSERT_TRUE(reset_model(model));
  // The first byte enters the window and ladder without `code_byte`, which is why the loops
  // elsewhere begin at position 1.
  store(0, first);
  advance_ladder(model, first);
}

void replay_byte(uint32_t position, uint8_t b) {
  store(position, b);
  ASSERT_EQ(code_byte(model, predictor, coder, kReplay, b, position), b);
  note_memory(position);
}

uint32_t learn(const RunConfig& config, const std::vector<uint8_t>& data) {
  // `at` throws on empty input, so at least one byte is required.
  start_run(config, data.at(0));
  for (uint32_t p = 1; p < data.size(); ++p) replay_byte(p, data[p]);
  return uint32_t(data.size());
}

std::vector<uint8_t> encode(const std::vector<uint8_t>& data, const RunConfig& config) {
  std::vector<uint8_t> out;
  start_run(config, data.at(0));
  FILE* f = std::tmpfile();
  if (!f) {
    ADD_FAILURE() << "no temporary file";
    return out;
  }
  coder_begin_run(coder, f, nullptr);
  coder_reset(coder);
  for (uint32_t p = 1; p < data.size(); ++p) {
    // The encoder puts the byte in the window before coding it; `decode` only moves the cursor and
    // expects `code_byte` to write the byte.
    store(p, data[p]);
    const int r = code_byte(model, predictor, coder, kEncode, data[p], p);
    if (r != data[p]) {
      ADD_FAILURE() << "encoding position " << p << " returned " << r;
      break;
    }
    note_memory(p);
  }
  coder_flush(coder);
  std::fflush(f);
  // Switching a stream from writing to reading needs a flush or reposition in between.
  std::rewind(f);
  // `c` is an int so that a 0xFF byte stays distinct from EOF.
  for (int c; (c = std::getc(f)) != EOF;) out.push_back(uint8_t(c));
  std::fclose(f);
  return out;
}

Decoded decode(const std::vector<uint8_t>& stream, uint8_t first, size_t length,
               const RunConfig& config) {
  Decoded d;
  start_run(config, first);
  d.bytes.push_back(first);
  FILE* f = std::tmpfile();
  if (!f) {
    ADD_FAILURE() << "no temporary file";
    return d;
  }
  if (!stream.empty()) std::fwrite(stream.data(), 1, stream.size(), f);
  std::fflush(f);
  std::rewind(f);
  coder_begin_run(coder, nullptr, f);
  coder_start_decoding(coder);
  for (uint32_t p = 1; p < length; ++p) {
    enter(p);
    const int r = code_byte(model, predictor, coder, kDecode, -1, p);
    // A refusal ends the loop, keeping the bytes decoded so far.
    if (r < 0) {
      d.failed = true;
      break;
    }
    EXPECT_EQ(r, *at(model, cell_of(model, p))) << "decoded byte not in the window at " << p;
    d.bytes.push_back(uint8_t(r));
    note_memory(p);
  }
  std::fclose(f);
  return d;
}

bool model_ran_out() { return ran_out; }

void clear_sse_use() { sse_discard(predictor); }

std::vector<Interval> all_intervals(const OrderMix& mix) {
  std::vector<Interval> v(256);
  for (int s = 0; s < 256; ++s) {
    const WalkResult w = walk_candidates(model, predictor, mix, kEncode, s, 0);
    // Drops the stage uses this walk recorded, so they don't carry into the next candidate's walk.
    clear_sse_use();
    // `cum_end` is the upper bound: a `freq` of 10 ending at 30 gives low 20, high 30.
    v[s] = Interval{w.rank, w.cum_end - w.freq, w.cum_end, w.mass};
    EXPECT_EQ(w.candidate, s);
  }
  return v;
}

// Each value appears once, at its highest holder: with b, a in the top node and a, c below, the
// order starts b, a, c.
std::vector<int> expected_walk_order() {
  std::vector<int> order;
  bool seen[256] = {};
  for (int i = model.ladder.active_orders - 1; i >= 0; --i) {
    const Link node = ladder_node(model, i);
    for (int j = 0; j < node_slots(model, node); ++j) {
      const int s = *slot_at(model, node, j);
      if (!seen[s]) order.push_back(s);
      seen[s] = true;
    }
  }
  for (int s = 0; s < 256; ++s)
    if (!seen[s]) order.push_back(s);
  return order;
}

}  // namespace zem::test

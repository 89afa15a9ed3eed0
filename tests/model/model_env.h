// Shared set-up for the context model tests: a fresh link space with a small
// window, node memory started for one run, and readers for node fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace zem::test {

constexpr uint32_t kMiB = 1u << 20;

// The model every test of this program works on (they run one at a time).
inline Model model{};

class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_chunk_refusal(model.space, -1);
    set_window_refusal(model.space, false);
  }
  void TearDown() override { set_chunk_refusal(model.space, -1); }

  // A window of window_mb MiB, a node budget of `budget` chunks, and the
  // model reset with the first cell current.
  void start(uint32_t window_mb, int32_t budget, int32_t model_order = 33, bool reset = true) {
    ASSERT_TRUE(link_space_reserve(model.space, kLinkSpaceMax));
    model.window.base = window_obtain(model.space, window_mb * kMiB);
    ASSERT_NE(model.window.base, 0u);
    model.window.size = window_mb * kMiB;
    model.window.origin_link = model.window.base;
    model.window.current_cell = model.window.base;
    model.window.text_top = 0;
    arena_start_run(model, budget);
    model.ladder.model_order = model_order;
    if (reset) {
      ASSERT_TRUE(reset_model(model));
    }
  }
};

// Stores the byte of `position` and makes its cell current.
inline void put(uint32_t position, uint8_t byte) {
  model.window.current_cell = cell_of(model, position);
  *at(model, model.window.current_cell) = byte;
}

// Feeds bytes to the ladder as the coding loop would, from `position` on.
inline uint32_t feed(std::string_view bytes, uint32_t position, int found_order = 0) {
  for (char ch : bytes) {
    put(position++, uint8_t(ch));
    model.ladder.found_order = found_order;
    advance_ladder(model, uint8_t(ch));
  }
  return position;
}

// No more chunks from the system, the window lent down to the current
// cell, every free list and the page list drained: the next allocation of
// any class fails (as long as the current cell does not move down).
inline void exhaust_memory() {
  set_chunk_refusal(model.space, 0);
  for (int n = 0; n < kClasses; ++n)
    while (allocate_node(model, n)) {}
  model.arena.out_of_memory = false;
}

struct Stats {
  uint16_t best_total, best_count, hit_total, hit_count;
  bool operator==(const Stats&) const = default;
};

inline Stats stats_of(Link node) {
  const uint8_t* p = at(model, node);
  return {load16(p), load16(p + 2), load16(p + 4), load16(p + 6)};
}
inline void set_stats(Link node, Stats s) {
  uint8_t* p = at(model, node);
  store16(p, s.best_total);
  store16(p + 2, s.best_count);
  store16(p + 4, s.hit_total);
  store16(p + 6, s.hit_count);
}
inline uint8_t slot_symbol(Link node, int j) { return slot_at(model, node, j)[0]; }
inline uint16_t slot_prob(Link node, int j) { return load16(slot_at(model, node, j) + 1); }
inline Link slot_link(Link node, int j) { return load32(slot_at(model, node, j) + 3); }
inline void set_slot(Link node, int j, uint8_t symbol, uint16_t prob, Link link) {
  uint8_t* s = slot_at(model, node, j);
  s[0] = symbol;
  store16(s + 1, prob);
  store32(s + 3, link);
}
inline bool is_window_cell(Link link) { return link >= model.window.base && link < model.arena.node_edge; }

inline std::vector<uint8_t> node_image(Link node) {
  const uint8_t* p = at(model, node);
  return std::vector<uint8_t>(p, p + node_bytes(node_slots(model, node)));
}

}  // namespace zem::test

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <ostream>
#include <random>
#include <string>

#include "model_env.h"

namespace zem::test {
namespace {

using Ladder = ModelTest;

uint8_t* root_holder() { return reinterpret_cast<uint8_t*>(&model.ladder.root_node); }

bool node_has(Link node, uint8_t symbol) {
  for (int j = 0; j < node_slots(model, node); ++j)
    if (slot_symbol(node, j) == symbol) return true;
  return false;
}

TEST_F(Ladder, ResetLeavesABareRoot) {
  start(4, 4);
  feed("some bytes to forget", 0);
  ASSERT_TRUE(reset_model(model));
  EXPECT_EQ(model.ladder.active_orders, 1);
  EXPECT_EQ(model.ladder.found_order, 0);
  EXPECT_EQ(model.ladder.holders[0], root_holder());
  EXPECT_EQ(node_slots(model, model.ladder.root_node), 0);
  EXPECT_EQ(stats_of(model.ladder.root_node), (Stats{2048, 4096, 2048, 2048}));
}

// A 1 MiB window cannot lend its only megabyte (it holds the current cell),
// so without a chunk the root cannot be had; a chunk obtained once serves
// every later reset.
TEST_F(Ladder, ResetWithoutAnyMemoryFails) {
  start(1, 0, 33, false);
  EXPECT_FALSE(reset_model(model));
  EXPECT_EQ(model.ladder.active_orders, 0);
  EXPECT_TRUE(model.arena.out_of_memory);

  start(1, 1);
  set_chunk_refusal(model.space, 0);
  EXPECT_TRUE(reset_model(model));
  EXPECT_EQ(model.ladder.root_node, model.arena.chunk_list[0] + 4);
  EXPECT_EQ(model.ladder.active_orders, 1);
}

TEST_F(Ladder, FirstByteEndsAtOneOrderAtMost) {
  for (int model_order : {0, 1, 33}) {
    SCOPED_TRACE(model_order);
    start(4, 4, model_order);
    feed("A", 0);
    EXPECT_EQ(model.ladder.active_orders, std::min(model_order, 1));
    EXPECT_EQ(node_slots(model, model.ladder.root_node), 1);
    EXPECT_EQ(slot_prob(model.ladder.root_node, 0), 61446);
    EXPECT_EQ(model.ladder.holders[0], root_holder());
  }
}

TEST_F(Ladder, OrderZeroNeverTouchesTheTreeAgain) {
  start(4, 4, 0);
  uint32_t pos = feed("x", 0);
  const auto image = node_image(model.ladder.root_node);
  const uint32_t free_bytes = free_node_bytes(model);
  feed("xxyyxxyzzzx", pos);
  EXPECT_EQ(model.ladder.active_orders, 0);
  EXPECT_EQ(node_image(model.ladder.root_node), image);
  EXPECT_EQ(free_node_bytes(model), free_bytes);
}

TEST_F(Ladder, OrderOneUpdatesOnlyTheRootButBuildsChildren) {
  start(4, 4, 1);
  feed("abababab", 0);
  EXPECT_EQ(model.ladder.active_orders, 1);
  const Link root = model.ladder.root_node;
  ASSERT_EQ(node_slots(model, root), 2);
  for (int j = 0; j < 2; ++j) {
    const Link child = slot_link(root, j);
    ASSERT_FALSE(is_window_cell(child)) << j;
    EXPECT_EQ(node_slots(model, child), 1);
    EXPECT_EQ(stats_of(child), (Stats{2048, 2048, 2048, 2048})) << "built, never updated";
    EXPECT_EQ(slot_prob(child, 0), 63488);
  }
}

TEST_F(Ladder, KnownBytesClimbAndANewByteCuts) {
  start(4, 4, 6);
  uint32_t pos = feed("ab", 0);
  EXPECT_EQ(model.ladder.active_orders, 1);
  int expected = 1;
  for (char ch : std::string("abababab")) {
    pos = feed(std::string(1, ch), pos);
    expected = std::min(expected + 1, 6);
    EXPECT_EQ(model.ladder.active_orders, expected);
  }
  feed("z", pos);
  EXPECT_EQ(model.ladder.active_orders, 1);
}

// A run of one byte adds an order per byte, so it reaches the largest
// ladders; a model_order beyond 2048 (a damaged header) is held there.
TEST_F(Ladder, LongestLadders) {
  for (int model_order : {2048, 3000}) {
    SCOPED_TRACE(model_order);
    start(4, 4, model_order);
    uint32_t pos = 0;
    while (model.ladder.active_orders < 2048 && pos < 2100) pos = feed("q", pos);
    ASSERT_EQ(model.ladder.active_orders, 2048);
    model.ladder.holders[2048] = nullptr;
    pos = feed("q", pos);
    EXPECT_EQ(model.ladder.active_orders, 2048);
    ASSERT_NE(model.ladder.holders[2048], nullptr);
    EXPECT_EQ(model.ladder.holders[2048], slot_at(model, ladder_node(model, 2047), 0) + 3);
    EXPECT_FALSE(is_window_cell(ladder_node(model, 2048)));
    feed("q", pos);
    EXPECT_EQ(model.ladder.active_orders, 2048);
    EXPECT_FALSE(model.arena.out_of_memory);
  }
}

// With found_order 5, a new byte at order 3 lowers active_orders to 3 in the
// middle of the pass; orders 2 to 0 then use the rates [5][2][o], all zero.
TEST_F(Ladder, FailureLowersTheRatesOfTheOrdersBelow) {
  start(4, 4, 12);
  std::string text;
  for (int i = 0; i < 6; ++i) text += "xbceabcd";
  text += "xbceabc";  // "bc" has been followed by 'e', "abc" never
  uint32_t pos = feed(text, 0);
  ASSERT_GE(model.ladder.active_orders, 6);
  for (int o = 0; o < 8; ++o) {
    ASSERT_EQ(best_rate[5][2][o], 0.0f);
    ASSERT_EQ(hit_total_rate[5][2][o], 0.0f);
    ASSERT_EQ(hit_count_rate[5][2][o], 0.0f);
  }
  Link nodes[3];
  Stats before[3];
  for (int k = 0; k < 3; ++k) {
    nodes[k] = ladder_node(model, k);
    ASSERT_TRUE(node_has(nodes[k], 'e')) << k;
    before[k] = stats_of(nodes[k]);
  }
  ASSERT_FALSE(node_has(ladder_node(model, 3), 'e'));

  put(pos, 'e');
  model.ladder.found_order = 5;
  advance_ladder(model, 'e');
  EXPECT_EQ(model.ladder.active_orders, 4);
  EXPECT_EQ(model.ladder.holders[4], nullptr);
  // The nodes knew 'e', so they were updated in place.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const Stats s = stats_of(nodes[k]);
    EXPECT_EQ(s.best_total, pack_count(unpack_count(before[k].best_total) + 1.0f));
    EXPECT_EQ(s.best_count, before[k].best_count);
    EXPECT_EQ(s.hit_total, pack_count(unpack_count(before[k].hit_total) + 1.0f));
    EXPECT_EQ(s.hit_count, pack_count(unpack_count(before[k].hit_count) + 1.0f));
    EXPECT_EQ(slot_symbol(nodes[k], 0), 'e');
  }
}

// Long runs on several kinds of data: between passes every ladder node's
// symbols are held by all lower nodes, and every node's probabilities are
// non-negative and add up to about 1.
struct RunCase {
  const char* name;
  uint32_t window_mb;
  int32_t budget;
  int32_t model_order;
  int kind;  // 0 text-like, 1 uniform random, 2 small alphabet
  uint32_t bytes;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class LadderRun : public ModelTest, public ::testing::WithParamInterface<RunCase> {};

std::string make_data(int kind, uint32_t bytes, std::mt19937& rng) {
  std::string out;
  out.reserve(bytes);
  if (kind == 0) {
    static const char* words[] = {"the ",   "of ",     "and ",  "model ", "context ", "a ",
                                  "node ",  "window ", "byte ", "is ",    "in ",      "tree, ",
                                  "order ", "to ",     "it. ",  "\n"};
    std::geometric_distribution<int> pick(0.25);
    while (out.size() < bytes) {
      int w = std::min(pick(rng), 15);
      out += words[w];
      if (rng() % 50 == 0) out += char('A' + rng() % 26);
    }
    out.resize(bytes);
  } else {
    for (uint32_t i = 0; i < bytes; ++i)
      out += char(kind == 1 ? rng() & 255 : "abcd"[rng() % 4]);
  }
  return out;
}

void check_ladder(int pass) {
  for (int k = 0; k < model.ladder.active_orders; ++k) {
    const Link node = ladder_node(model, k);
    ASSERT_FALSE(is_window_cell(node)) << pass << " order " << k;
    const int n = node_slots(model, node);
    ASSERT_LE(n, 256);
    std::bitset<256> seen;
    double sum = 0;
    for (int j = 0; j < n; ++j) {
      const uint8_t s = slot_symbol(node, j);
      ASSERT_FALSE(seen[s]) << "symbol twice, pass " << pass << " order " << k;
      seen[s] = true;
      const float p = unpack_prob(slot_prob(node, j));
      ASSERT_GT(p, 0.0f);
      ASSERT_LE(p, 1.0f);
      sum += p;
    }
    if (n > 0) {
      // Packing truncates, so sums drift below 1 (how far depends on the
      // rates: on random bytes the root ends near 0.85); the root starts
      // empty and needs some bytes to fill up. Rounding 1 + p up can lift a
      // tiny probability by at most 2^-24.
      ASSERT_LE(sum, 1.0 + n * 0x1p-24) << "pass " << pass << " order " << k;
      if (pass >= 64) {
        ASSERT_GE(sum, 0.8) << "pass " << pass << " order " << k;
      }
    }
    if (k > 0) {
      const Link lower = ladder_node(model, k - 1);
      for (int j = 0; j < n; ++j)
        ASSERT_TRUE(node_has(lower, slot_symbol(node, j)))
            << "nesting broken, pass " << pass << " order " << k;
    }
  }
}

TEST_P(LadderRun, NodesNestAndStayNormalised) {
  const RunCase& c = GetParam();
  start(c.window_mb, c.budget, c.model_order);
  std::mt19937 rng(12345 + c.kind);
  const std::string data = make_data(c.kind, c.bytes, rng);
  int resets = 0, max_active = 0;
  for (uint32_t pos = 0; pos < data.size(); ++pos) {
    put(pos, uint8_t(data[pos]));
    model.ladder.found_order = model.ladder.active_orders > 0 ? int(rng() % model.ladder.active_orders) : 0;
    advance_ladder(model, uint8_t(data[pos]));
    max_active = std::max(max_active, int(model.ladder.active_orders));
    // The coding loop's restart test; no restart is expected in these runs.
    if (model.arena.out_of_memory || cell_of(model, pos) + 1 >= model.arena.node_edge) {
      ++resets;
      break;
    }
    if (pos % 7 == 0 || pos + 1 == data.size()) {
      check_ladder(int(pos));
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(resets, 0);
  EXPECT_GE(max_active, std::min(c.model_order, c.kind == 1 ? 2 : 6));
}

// The update keeps the root's slot hint exact: text grows the root a symbol
// at a time, random bytes fill all 256 slots (the last one included), and a
// reset starts the hint over with the bare root.
TEST_F(Ladder, RootSlotHintFollowsTheRoot) {
  auto expect_hint_exact = [](const char* what, uint32_t pos) {
    const Link root = model.ladder.root_node;
    for (int j = 0; j < node_slots(model, root); ++j)
      ASSERT_EQ(model.ladder.root_slot[slot_symbol(root, j)], j) << what << " at " << pos << ", slot " << j;
  };
  start(4, 16, 6);
  std::mt19937 rng(4242);
  uint32_t pos = 0;
  for (int kind : {0, 1}) {
    const std::string data = make_data(kind, 6000, rng);
    for (char ch : data) {
      put(pos, uint8_t(ch));
      advance_ladder(model, uint8_t(ch));
      ASSERT_FALSE(model.arena.out_of_memory);
      expect_hint_exact(kind == 0 ? "text" : "random", pos++);
      if (HasFatalFailure()) return;
    }
  }
  ASSERT_EQ(node_slots(model, model.ladder.root_node), 256);
  ASSERT_TRUE(reset_model(model));
  feed("a fresh start", pos);
  expect_hint_exact("after the reset", pos);
}

// The ladder names the right contexts: the order-k node after position pos
// is the context of the k bytes ending at pos. Every symbol it holds has
// followed that context earlier, and a slot still linked to the window
// points just behind such an occurrence.
TEST_F(Ladder, NodesAreTheContextsOfTheLastBytes) {
  start(4, 16, 12);
  std::mt19937 rng(777);
  const std::string data = make_data(0, 30000, rng);
  for (uint32_t pos = 0; pos < data.size(); ++pos) {
    put(pos, uint8_t(data[pos]));
    model.ladder.found_order = int(rng() % model.ladder.active_orders);
    advance_ladder(model, uint8_t(data[pos]));
    ASSERT_FALSE(model.arena.out_of_memory);
    if (pos % 5 != 0) continue;
    const std::string_view seen(data.data(), pos + 1);
    for (int k = 0; k < model.ladder.active_orders; ++k) {
      ASSERT_LE(uint32_t(k), pos + 1);
      const std::string_view context = seen.substr(pos + 1 - k);
      const Link node = ladder_node(model, k);
      for (int j = 0; j < node_slots(model, node); ++j) {
        const char symbol = char(slot_symbol(node, j));
        const Link link = slot_link(node, j);
        if (is_window_cell(link)) {
          const uint32_t after = link - model.window.base;  // position just behind the occurrence
          ASSERT_GE(after, uint32_t(k) + 1);
          ASSERT_LE(after, pos + 1);
          EXPECT_EQ(data[after - 1], symbol) << "pos " << pos << " order " << k;
          EXPECT_EQ(seen.substr(after - 1 - k, k), context) << "pos " << pos << " order " << k;
        } else if (pos % 505 == 0) {
          std::string followed(context);
          followed += symbol;
          EXPECT_NE(seen.find(followed), std::string_view::npos) << "pos " << pos << " order " << k;
        }
      }
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Data, LadderRun,
    ::testing::Values(RunCase{"text", 4, 16, 33, 0, 200000},
                      RunCase{"text_window_nodes", 16, 0, 12, 0, 150000},
                      RunCase{"random", 4, 16, 8, 1, 100000},
                      RunCase{"alphabet4", 4, 16, 40, 2, 100000}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zem::test

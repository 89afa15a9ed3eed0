// The candidate walk: candidate order, the partition of the scale, the
// frequency allotment and found_order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "coder/coder.h"
#include "model/model.h"
#include "predictor/harness.h"
#include "predictor/predictor.h"

namespace zem {
namespace {

using test::Interval;
using test::RunConfig;

// Most tests here teach the model a short input, fill mix for the position reached and then ask
// the walk for candidates in encode or decode mode. The model, the predictor and mix are shared by
// all of them, so mix has to be computed after the model is taught and before a walk reads it. A
// walk leaves SSE stages marked as in use, and the tests clear those marks before they go on. The
// found_order and code_byte tests instead push whole bytes through and look at the state left
// behind.
OrderMix mix;


// Scans from the top active order down, so the first hit is the highest order whose node holds s.
// Gives -1 when no order holds it, which includes a ladder with no active orders.
int highest_holder(int s) {
  for (int i = model.ladder.active_orders - 1; i >= 0; --i) {
    const Link node = ladder_node(model, i);
    for (int j = 0; j < node_slots(model, node); ++j)
      if (*slot_at(model, node, j) == s) return i;
  }
  return -1;
}

// The symbol is the first byte of a slot and its packed 16-bit probability starts at the next one,
// hence the + 1 at the callers. They use the result unchecked, so they may only ask for an order
// that holds s.
uint8_t* slot_of(int order, int s) {
  const Link node = ladder_node(model, order);
  for (int j = 0; j < node_slots(model, node); ++j)
    if (*slot_at(model, node, j) == s) return slot_at(model, node, j);
  return nullptr;
}

// Checks that the 256 intervals follow the walk order and tile the scale
// from 0, and that a decoder finds each of them from either end. Unless a
// node has no symbol to pass its weight on to, nearly all of the scale is
// given out (node probabilities fall a little short of 1 through packing).
void check_partition(const char* label, bool every_node_holds = true) {
  SCOPED_TRACE(label);
  const std::vector<Interval> iv = test::all_intervals(mix);
  const std::vector<int> order = test::expected_walk_order();
  uint32_t cum = 0;
  for (int r = 0; r < 256; ++r) {
    const int s = order[r];
    ASSERT_EQ(iv[s].rank, r) << "value " << s;
    // Each interval starts where the one before ended, so there is neither gap nor overlap, and
    // the next check gives every value at least one unit, without which it could not be coded.
    ASSERT_EQ(iv[s].low, cum) << "rank " << r;
    ASSERT_GT(iv[s].high, iv[s].low) << "rank " << r;
    cum = iv[s].high;
  }
  EXPECT_LE(cum, kTotal);
  if (every_node_holds) {
    EXPECT_GT(cum, 9000000u);
  }
  for (int s = 0; s < 256; ++s) {
    // Intervals are half open: high itself already belongs to the next rank, so high - 1 is the
    // last target that must decode to s.
    for (uint32_t target : {iv[s].low, iv[s].high - 1}) {
      const WalkResult w = walk_candidates(model, predictor, mix, kDecode, -1, target);
      test::clear_sse_use();
      ASSERT_EQ(w.candidate, s) << "target " << target;
      ASSERT_EQ(w.cum_end, iv[s].high);
    }
  }
  // Targets from cum upwards belong to no candidate and must give -1, even those beyond the scale.
  for (uint32_t target : {cum, kTotal - 1, kTotal, 0xFFFFFFFFu}) {
    // If the intervals fill the scale exactly, cum equals kTotal and kTotal - 1 still lies in the
    // last interval.
    if (target < cum) continue;
    EXPECT_EQ(walk_candidates(model, predictor, mix, kDecode, -1, target).candidate, -1) << target;
    test::clear_sse_use();
  }
}

TEST(Walk, IntervalsTileTheScaleInCandidateOrder) {
  const std::vector<uint8_t> text = test::text_like(3000, 7);
  for (int order : {1, 3, 33}) {
    for (int depth : {0, 1, 5, 255}) {
      const uint32_t position = test::learn(RunConfig{order, depth, 8}, text);
      // A limit of order 1 can only promise one active order; the larger limits must reach at
      // least two, so that escapes between orders are walked.
      ASSERT_GE(model.ladder.active_orders, std::min(order, 2));
      compute_order_mix(model, mix, position);
      const std::string label = "order " + std::to_string(order) + " depth " + std::to_string(depth);
      check_partition(label.c_str());
    }
  }
}

TEST(Walk, WithoutActiveOrdersEveryValueIsUnheld) {
  test::learn(RunConfig{0, 5, 4}, {'a', 'b'});
  ASSERT_EQ(model.ladder.active_orders, 0);
  compute_order_mix(model, mix, 2);
  check_partition("order 0");
  for (int s = 0; s < 256; ++s) {
    const WalkResult w = walk_candidates(model, predictor, mix, kEncode, s, 0);
    test::clear_sse_use();
    // With no holder to come first, the candidates are simply the values in ascending order.
    EXPECT_EQ(w.rank, s);
    EXPECT_EQ(w.highest, -1);
    EXPECT_EQ(w.mass, mix.escape_prefix[0]);
  }
}

TEST(Walk, EmptyTopNodeStartsWithTheUnheldValues) {
  test::start_run(RunConfig{33, 5, 4}, 'a');
  reset_model(model);  // a restart: the root alone, no slot
  compute_order_mix(model, mix, 1);
  // The root has no symbol to take its weight, so the lower bound on the share of the scale given
  // out is not asked for.
  check_partition("empty root", false);
  EXPECT_EQ(walk_candidates(model, predictor, mix, kEncode, 0, 0).rank, 0);
  test::clear_sse_use();
}

TEST(Walk, MassesFollowTheEscapeChain) {
  const uint32_t position = test::learn(RunConfig{33, 0, 8}, test::text_like(4000, 3));
  ASSERT_GE(model.ladder.active_orders, 3);
  compute_order_mix(model, mix, position);
  const std::vector<Interval> iv = test::all_intervals(mix);
  double sum = 0;
  for (int s = 0; s < 256; ++s) {
    const int h = highest_holder(s);
    // A value whose highest holder is h gets what the orders above h pass down, plus weight times
    // probability at each order from 0 to h. For h = 1 that is escape_prefix[2] + weight[0] * p0 +
    // weight[1] * p1; an unheld value has h = -1 and gets escape_prefix[0] alone.
    double m = mix.escape_prefix[h + 1];
    for (int i = 0; i <= h; ++i)
      m += double(mix.weight[i]) * unpack_prob(load16(slot_of(i, s) + 1));
    // The tolerance is relative because the sum is formed here in double and the masses vary
    // widely in size.
    EXPECT_NEAR(iv[s].mass, m, 1e-5 * m) << "value " << s << " h " << h;
    if (h < 0) {
      EXPECT_EQ(iv[s].mass, mix.escape_prefix[0]);
    }
    sum += iv[s].mass;
  }
  // Every value's share counted once: node probabilities add up to 1 but
  // for what the truncation of packing takes away.
  EXPECT_LE(sum, mix.total_mass * (1 + 1e-5));
  EXPECT_GT(sum, mix.total_mass * 0.95);
}

TEST(Walk, WithoutSseEveryFrequencyIsProportionalToMass) {
  const uint32_t position = test::learn(RunConfig{33, 0, 8}, test::text_like(2000, 5));
  compute_order_mix(model, mix, position);
  // Each frequency is the rounded share of 9999488 plus one. The added one keeps a value codable
  // when its share rounds to 0.
  const float ratio = 9999488.0f / mix.total_mass;
  for (const Interval& i : test::all_intervals(mix))
    EXPECT_EQ(i.high - i.low, uint32_t(std::lrintf(ratio * i.mass)) + 1) << "rank " << i.rank;
}

TEST(Walk, SseRanksUseOneStageEach) {
  struct Case {
    int depth;
    int rank;
    int stages_used;
  };
  // The stages used come to the smaller of rank + 1 and depth: rank 10 takes 11 stages at depth
  // 255 but 5 at depth 5, and rank 255 at depth 255 takes 255.
  const Case cases[] = {{255, 255, 255}, {255, 254, 255}, {255, 10, 11}, {5, 10, 5}, {5, 0, 1}};
  const std::vector<uint8_t> text = test::text_like(1500, 11);
  for (const Case& c : cases) {
    const uint32_t position = test::learn(RunConfig{33, c.depth, 8}, text);
    compute_order_mix(model, mix, position);
    const int s = test::expected_walk_order()[c.rank];
    const WalkResult w = walk_candidates(model, predictor, mix, kEncode, s, 0);
    ASSERT_EQ(w.rank, c.rank);
    for (int u = 0; u < predictor.sse_stage_count; ++u)
      EXPECT_EQ(predictor.sse_stages[u].in_use, u < c.stages_used ? 1 : 0) << "stage " << u;
    test::clear_sse_use();
  }
}

TEST(Walk, SureFirstDecisionTakesTheWholeBudget) {
  const uint32_t position = test::learn(RunConfig{33, 5, 8}, test::text_like(1500, 13));
  sse_prepare(predictor, 0);
  // Every point of every context of stage 0 is set to 1, so whatever context the walk picks, the
  // first candidate is judged certain.
  for (int c = 0; c < 4096; ++c)
    for (int j = 0; j < 7; ++j) sse_point(predictor.sse_stages[0], c, j) = 1.0f;
  compute_order_mix(model, mix, position);
  const std::vector<Interval> iv = test::all_intervals(mix);
  for (const Interval& i : iv) {
    // Rank 0 takes 9999488 + 1 and leaves nothing to share, so each later rank has only its added
    // one. The ends therefore run from 9999489 at rank 0 to 9999744 at rank 255.
    EXPECT_EQ(i.high - i.low, i.rank == 0 ? 9999489u : 1u) << "rank " << i.rank;
    EXPECT_EQ(i.high, 9999489u + uint32_t(i.rank));
  }
}

// Text followed by a stretch of itself, which leaves a tall model.ladder.
std::vector<uint8_t> text_with_repeat(uint32_t seed) {
  std::vector<uint8_t> text = test::text_like(3000, seed);
  text.insert(text.end(), text.begin() + 1000, text.begin() + 1100);
  return text;
}

TEST(FoundOrder, LargestProbabilityTiesToTheHigherOrder) {
  const std::vector<uint8_t> text = text_with_repeat(17);
  struct Case {
    const char* name;
    float at_h, at_h1, at_h2, below;  // probabilities of d at h, h-1, h-2, lower
    int expect;                        // offset below h
  };
  const Case cases[] = {
      {"tie of the two highest", 0.5f, 0.5f, 0.25f, 0.01f, 0},
      {"lower strictly larger", 0.5f, 0.625f, 0.25f, 0.01f, 1},
      {"all equal", 0.25f, 0.25f, 0.25f, 0.25f, 0},
      {"tie lower down", 0.25f, 0.5f, 0.5f, 0.01f, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t position = test::learn(RunConfig{33, 0, 8}, text);
    // The top node's first symbol, held at every order; all the case's
    // probabilities are below 1, so the scan decides.
    const int h = model.ladder.active_orders - 1;
    // The cases set h, h - 1 and h - 2 apart from the rest, so at least one order must lie below
    // those three.
    ASSERT_GE(h, 3);
    const int d = *slot_at(model, ladder_node(model, h), 0);
    for (int i = 0; i <= h; ++i) {
      // In "tie lower down" the orders h, h - 1 and h - 2 get 0.25, 0.5 and 0.5: the maximum is
      // shared by the lower two, and the higher of them, h - 1, must be named.
      const float p = i == h ? c.at_h : i == h - 1 ? c.at_h1 : i == h - 2 ? c.at_h2 : c.below;
      store16(slot_of(i, d) + 1, pack_prob(p));
    }
    test::replay_byte(position, uint8_t(d));
    EXPECT_EQ(model.ladder.found_order, h - c.expect);
  }
}

TEST(FoundOrder, SureTopSymbolAndUnheldValueNameTheTopOrder) {
  const std::vector<uint8_t> text = text_with_repeat(19);
  {
    const uint32_t position = test::learn(RunConfig{33, 0, 8}, text);
    const int a = model.ladder.active_orders;
    ASSERT_GE(a, 2);
    const int d = *slot_at(model, ladder_node(model, a - 1), 0);
    store16(slot_at(model, ladder_node(model, a - 1), 0) + 1, 63488);  // exactly 1.0
    // The lower orders get a larger value than the top one, so a plain search for the maximum
    // would name one of them. Only stopping at the sure top symbol gives a - 1.
    for (int i = 0; i < a - 1; ++i) store16(slot_of(i, d) + 1, pack_prob(1.5f));
    test::replay_byte(position, uint8_t(d));
    EXPECT_EQ(model.ladder.found_order, a - 1);
  }
  {
    const uint32_t position = test::learn(RunConfig{33, 0, 8}, text);
    const int a = model.ladder.active_orders;
    // Finds the smallest value that no active order holds.
    int d = 0;
    while (highest_holder(d) >= 0) ++d;
    test::replay_byte(position, uint8_t(d));
    EXPECT_EQ(model.ladder.found_order, a - 1);
  }
}

TEST(CodeByte, ReplayLeavesTheSseStagesAlone) {
  const std::vector<uint8_t> text = test::text_like(800, 23);
  test::learn(RunConfig{33, 4, 8}, text);
  for (int u = 0; u < 4; ++u) {
    EXPECT_EQ(predictor.sse_last[u], 0);
    EXPECT_EQ(predictor.sse_stages[u].in_use, 0);
  }
  EXPECT_EQ(predictor.sse_history, 0u);
  // Encoding the same text does move the stage state, which shows that the zeros above come from
  // replaying and not from state that never changes.
  test::encode(text, RunConfig{33, 4, 8});
  EXPECT_EQ(predictor.sse_last[0], text.back());
  EXPECT_EQ(predictor.sse_prev, text[text.size() - 2]);
  for (int u = 0; u < 4; ++u) EXPECT_EQ(predictor.sse_stages[u].in_use, 0);
}

TEST(CodeByte, DecodedByteIsInTheWindowBeforeTheModelLearnsIt) {
  // The harness checks the window cell after every decoded position; the
  // model reads the cell while it builds children, so a late store would
  // also break the round trip.
  const std::vector<uint8_t> text = test::text_like(3000, 29);
  const RunConfig config{33, 2, 8};
  const std::vector<uint8_t> stream = test::encode(text, config);
  // The decoder is handed the first byte and the length beside the stream.
  const test::Decoded d = test::decode(stream, text[0], text.size(), config);
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(d.bytes, text);
}

TEST(CodeByte, ByteOutsideTheAlphabetIsRefused) {
  for (int mode : {kEncode, kReplay}) {
    const uint32_t position = test::learn(RunConfig{33, 3, 8}, test::text_like(500, 31));
    const int a = model.ladder.active_orders;
    // code_byte is called directly here, so the window's current cell has to be set to this
    // position first.
    model.window.current_cell = cell_of(model, position);
    EXPECT_EQ(code_byte(model, predictor, coder, mode, 256, position), -1) << "mode " << mode;
    EXPECT_EQ(model.ladder.active_orders, a);  // nothing learned
    // A refused byte must not leave a stage marked as in use, or the next byte would start with it
    // taken.
    for (int u = 0; u < predictor.sse_stage_count; ++u) EXPECT_EQ(predictor.sse_stages[u].in_use, 0);
  }
}

}  // namespace
}  // namespace zem

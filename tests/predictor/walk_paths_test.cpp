// The walk's two ways through phase 2 (candidates drawn one at a time, or
// the full list at once) must give every candidate the same rank, interval,
// mass and stored probabilities; and the small pieces the walk and the SSE
// stages were sped up with.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "model/model.h"
#include "predictor/harness.h"
#include "predictor/predictor.h"

namespace zem {
namespace {

using test::RunConfig;

OrderMix mix;


struct Walked {
  WalkResult result;
  std::vector<float> probs;  // the matrix entries [0..highest][candidate]
};

Walked walk_to(int mode, int actual, uint32_t target) {
  Walked w{walk_candidates(model, predictor, mix, mode, actual, target), {}};
  test::clear_sse_use();
  for (int i = 0; i <= w.result.highest; ++i) w.probs.push_back(predictor.order_prob_matrix[i][w.result.candidate]);
  return w;
}

void expect_same(const Walked& a, const Walked& b, const std::string& what) {
  EXPECT_EQ(a.result.candidate, b.result.candidate) << what;
  EXPECT_EQ(a.result.rank, b.result.rank) << what;
  EXPECT_EQ(a.result.highest, b.result.highest) << what;
  EXPECT_EQ(a.result.cum_end, b.result.cum_end) << what;
  EXPECT_EQ(a.result.freq, b.result.freq) << what;
  EXPECT_EQ(std::bit_cast<uint32_t>(a.result.mass), std::bit_cast<uint32_t>(b.result.mass)) << what;
  EXPECT_EQ(a.probs, b.probs) << what;
}

// A walk to the last candidate goes past the drawn ones, so the next walk
// starts with the full list; a walk that stops at the first phase-2
// candidate lets the next one draw. Every candidate is walked both ways, in
// encode mode and in decode mode from its interval's two ends.
TEST(WalkPaths, DrawnAndListedCandidatesAgree) {
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
    int depth;
  };
  const Input inputs[] = {
      {"text", test::text_like(9000, 5), 255},
      {"text /s3", test::text_like(9000, 6), 3},
      {"random", test::random_bytes(3000, 7), 255},
      {"repeats", test::long_repeats(9000, 8), 255},
  };
  int drawn_paths = 0;
  for (const Input& in : inputs) {
    for (size_t length : {in.data.size() / 3, in.data.size()}) {
      const std::vector<uint8_t> prefix(in.data.begin(), in.data.begin() + long(length));
      const uint32_t position = test::learn(RunConfig{33, in.depth, 64}, prefix);
      predictor.sse_depth = in.depth;
      compute_order_mix(model, mix, position);
      const std::vector<int> order = test::expected_walk_order();
      const int top = model.ladder.active_orders > 0 ? node_slots(model, ladder_node(model, model.ladder.active_orders - 1)) : 0;
      const int first_listed = order[std::min(top, 5)];
      for (int rank = 0; rank < 256; ++rank) {
        const int s = order[rank];
        const std::string what = std::string(in.name) + " at " + std::to_string(position) +
                                 ", candidate " + std::to_string(s);
        walk_to(kEncode, order.back(), 0);
        const Walked listed = walk_to(kEncode, s, 0);
        walk_to(kEncode, first_listed, 0);
        const Walked drawn = walk_to(kEncode, s, 0);
        expect_same(listed, drawn, what);
        if (rank > std::min(top, 5)) ++drawn_paths;
        for (uint32_t target : {listed.result.cum_end - listed.result.freq, listed.result.cum_end - 1}) {
          walk_to(kEncode, order.back(), 0);
          const Walked a = walk_to(kDecode, -1, target);
          walk_to(kEncode, first_listed, 0);
          const Walked b = walk_to(kDecode, -1, target);
          expect_same(a, b, what + " decoded");
          EXPECT_EQ(b.result.candidate, s) << what;
        }
      }
    }
  }
  EXPECT_GT(drawn_paths, 100);
  predictor.sse_depth = kMaxSseDepth;
}

// The full walk with the AVX2 matrix pass (six slots a step) and without it
// must give every candidate the same rank, interval, mass and stored
// probabilities. Records of a tag, a digit and a random byte give nodes of
// orders 2 and 3 with a hundred values and more, walked past rank 5.
TEST(WalkPaths, WideAndNarrowFullWalksAgree) {
  if (!wide_decay_available()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> records;
  uint32_t x = 12345;
  for (int k = 0; k < 2400; ++k) {
    x = x * 1103515245u + 12345u;
    records.insert(records.end(), {uint8_t('R'), uint8_t('0' + k % 3), uint8_t(x >> 24), uint8_t(',')});
  }
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
  };
  const Input inputs[] = {
      {"records", std::vector<uint8_t>(records.begin(), records.end() - 2)},
      {"text", test::text_like(9000, 13)},
      {"random", test::random_bytes(3000, 14)},
  };
  int deep_late = 0;  // candidates past rank 5 from large nodes above order 1
  for (const Input& in : inputs) {
    const uint32_t position = test::learn(RunConfig{33, 255, 64}, in.data);
    compute_order_mix(model, mix, position);
    const std::vector<int> order = test::expected_walk_order();
    auto full_walk = [&](bool wide, int mode, int actual, uint32_t target) {
      model.wide_decay = wide;
      walk_to(kEncode, order.back(), 0);  // so that the next walk lists every candidate
      return walk_to(mode, actual, target);
    };
    for (int rank = 0; rank < 256; ++rank) {
      const int s = order[rank];
      const std::string what = std::string(in.name) + ", candidate " + std::to_string(s);
      const Walked wide = full_walk(true, kEncode, s, 0);
      expect_same(wide, full_walk(false, kEncode, s, 0), what);
      for (uint32_t target : {wide.result.cum_end - wide.result.freq, wide.result.cum_end - 1})
        expect_same(full_walk(true, kDecode, -1, target), full_walk(false, kDecode, -1, target),
                    what + " decoded");
      const int h = wide.result.highest;
      if (rank >= kSseLateStage && h >= 2 && node_slots(model, ladder_node(model, h)) >= 16)
        ++deep_late;
    }
  }
  model.wide_decay = wide_decay_available();
  EXPECT_GT(deep_late, 100);
}

// What one stage keeps of a byte: the two points and the count its use
// read, its history and its last two symbols.
struct StageState {
  uint32_t low, high, count, history;
  int last, prev;
  bool operator==(const StageState&) const = default;
};

// A walk whose stages learn as they judge must leave them as the held uses
// learned after the walk do: the same points, counts (bit for bit), history
// and last symbols, in encode mode and in decode mode from both ends of the
// interval, for stops before, at and past the last SSE rank. With AVX2 the
// learning walk takes its late ranks eight at a time: stops at every lane of
// a block, and the walk without those blocks.
TEST(WalkPaths, StagesLearningAtTheirJudgementEndAsHeldUsesLearned) {
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
    int depth;
  };
  const Input inputs[] = {
      {"text", test::text_like(6000, 9), 255},
      {"random", test::random_bytes(3000, 10), 255},
      {"text /s3", test::text_like(6000, 11), 3},
      {"text /s1", test::text_like(6000, 12), 1},
  };
  for (const bool wide : {false, true}) {
    if (wide && !wide_decay_available()) continue;
    for (const Input& in : inputs) {
      const uint32_t position = test::learn(RunConfig{33, in.depth, 64}, in.data);
      model.wide_decay = wide;
      predictor.sse_depth = in.depth;
      compute_order_mix(model, mix, position);
      const std::vector<int> order = test::expected_walk_order();
      for (int rank :
           {0, 1, 2, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 40, 128, 246, 247, 254, 255}) {
        // Each walk learns, so every decode target comes from a fresh probe.
        for (int end = -1; end <= 1; ++end) {
          const WalkResult probe = walk_to(kEncode, order[rank], 0).result;
          const int mode = end < 0 ? kEncode : kDecode;
          const int actual = end < 0 ? order[rank] : -1;
          const uint32_t target =
              end < 0 ? 0 : end == 0 ? probe.cum_end - probe.freq : probe.cum_end - 1;
          const std::string what = std::string(in.name) + (wide ? " wide" : "") + " rank " +
                                   std::to_string(rank) + " end " + std::to_string(end);
          const WalkResult held =
              walk_candidates(model, predictor, mix, mode, actual, target);
          ASSERT_EQ(held.candidate, order[rank]) << what;
          const int used = predictor.used_stages;
          ASSERT_EQ(used, std::min(rank + 1, in.depth)) << what;
          std::vector<float*> lows, highs, counts;
          for (int u = 0; u < used; ++u) {
            lows.push_back(predictor.sse_stages[u].low_cell);
            highs.push_back(predictor.sse_stages[u].high_cell);
            counts.push_back(predictor.sse_stages[u].count_cell);
          }
          auto state = [&] {
            std::vector<StageState> v;
            // Stage 0 alone keeps a history and the byte before its last.
            for (int u = 0; u < used; ++u)
              v.push_back({std::bit_cast<uint32_t>(*lows[u]), std::bit_cast<uint32_t>(*highs[u]),
                           std::bit_cast<uint32_t>(*counts[u]), u == 0 ? predictor.sse_history : 0,
                           predictor.sse_last[u], u == 0 ? predictor.sse_prev : 0});
            return v;
          };
          const std::vector<StageState> before = state();
          sse_update(predictor, held.candidate);
          const std::vector<StageState> learned_after = state();
          for (int u = 0; u < used; ++u) {
            *lows[u] = std::bit_cast<float>(before[u].low);
            *highs[u] = std::bit_cast<float>(before[u].high);
            *counts[u] = std::bit_cast<float>(before[u].count);
            if (u == 0) predictor.sse_history = before[u].history;
            predictor.sse_last[u] = uint8_t(before[u].last);
            if (u == 0) predictor.sse_prev = uint8_t(before[u].prev);
          }

          const WalkResult learning =
              walk_candidates(model, predictor, mix, mode, actual, target, true);
          ASSERT_EQ(learning.candidate, held.candidate) << what;
          EXPECT_EQ(learning.rank, held.rank) << what;
          EXPECT_EQ(learning.cum_end, held.cum_end) << what;
          EXPECT_EQ(learning.freq, held.freq) << what;
          sse_settle(predictor, learning.candidate, std::min(learning.rank + 1, in.depth));
          EXPECT_TRUE(state() == learned_after) << what;
          EXPECT_NE(state(), before) << what;  // the stages did learn
        }
      }
    }
  }
  model.wide_decay = wide_decay_available();
  predictor.sse_depth = kMaxSseDepth;
}

TEST(RoundToInt, IsLrintf) {
  const float values[] = {0.0f,       -0.0f,      0.5f,       1.5f,      2.5f,       -0.5f,
                          -1.5f,      0.49999997f, 5.5f,      4.5f,      1e-30f,     9999487.5f,
                          9999488.0f, 1e7f,       8388607.5f, 16777216.f, -2.5f,      3.4999998f};
  for (float x : values) EXPECT_EQ(round_to_int(x), std::lrintf(x)) << x;
  for (int k = -2000; k <= 2000; ++k) {
    const float x = float(k) / 4.0f;
    EXPECT_EQ(round_to_int(x), std::lrintf(x)) << x;
  }
}

// Both fills (the AVX2 one stores four rows as one pattern), so that a
// pattern that slips by a row or a float shows.
TEST(SseInit, EveryContextStartsOnTheIdentityCurve) {
  ASSERT_TRUE(predictor_begin(predictor));  // the processor's answer
  const bool avx2 = predictor.mix.wide;
  float curve[7];
  for (int j = 0; j < 7; ++j) curve[j] = float(j) / 6.0f;
  curve[5] = std::bit_cast<float>(uint32_t{0x3F555556});
  for (const bool wide : {false, true}) {
    if (wide && !avx2) continue;
    predictor.mix.wide = wide;
    ASSERT_TRUE(sse_init(predictor, 3));
    sse_prepare(predictor, 2);
    for (int u = 0; u < 3; ++u) {
      const SseStage& r = predictor.sse_stages[u];
      EXPECT_EQ(r.stage_index, u);
      EXPECT_EQ(r.in_use, 0);
      for (int c = 0; c < 4096; ++c)
        for (int j = 0; j < 7; ++j) {
          ASSERT_EQ(sse_point(r, c, j), curve[j]) << wide << " " << u << " " << c << " " << j;
          ASSERT_EQ(sse_count(r, c, j), 50.0f) << wide << " " << u << " " << c << " " << j;
        }
    }
    sse_release(predictor);
  }
  predictor.mix.wide = avx2;
}

}  // namespace
}  // namespace zem

// SSE stages: the curve, the context, the interpolation and the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <cmath>
#include <limits>

#include "model/model.h"
#include "predictor/harness.h"
#include "predictor/predictor.h"

namespace zem {
namespace {

using test::RunConfig;

int context_of(const SseStage& r) { return int((r.count_cell - &r.cells[0][0]) / 14); }
int point_of(const SseStage& r, const float* cell) { return int(cell - r.cells[context_of(r)]) / 2; }

TEST(SseInit, IdentityCurveAndFreshFields) {
  ASSERT_TRUE(sse_init(predictor, 3));
  ASSERT_EQ(predictor.sse_stage_count, 3);
  sse_prepare(predictor, 2);
  for (int u = 0; u < 3; ++u) {
    const SseStage& r = predictor.sse_stages[u];
    EXPECT_EQ(r.stage_index, u);
    EXPECT_EQ(r.in_use, 0);
    for (int c : {0, 1234, 4095}) {
      for (int j = 0; j < 7; ++j) {
        if (j == 5)
          EXPECT_EQ(std::bit_cast<uint32_t>(sse_point(r, c, j)), 0x3F555556u);
        else
          EXPECT_EQ(sse_point(r, c, j), float(j) / 6.0f);
        EXPECT_EQ(sse_count(r, c, j), 50.0f);
      }
    }
  }
  EXPECT_EQ(predictor.sse_history, 0u);
  ASSERT_TRUE(sse_init(predictor, 0));
  EXPECT_EQ(predictor.sse_stage_count, 0);
  EXPECT_EQ(predictor.sse_stages, nullptr);
}

TEST(SseStage, QuarterShareLearnsAHit) {
  ASSERT_TRUE(sse_init(predictor, 1));
  SseStage& r = predictor.sse_stages[0];
  EXPECT_EQ(sse_refine(model, predictor, 0, 'x', -1, 0.25f), 0.25f);
  const int ctx = context_of(r);
  EXPECT_EQ(point_of(r, r.low_cell), 1);
  EXPECT_EQ(r.frac, 0.5f);
  sse_update(predictor, 'x');
  EXPECT_EQ(sse_count(r, ctx, 1), 50.90234375f);
  // The worked values are exact single-precision results: compare bits.
  EXPECT_EQ(std::bit_cast<uint32_t>(r.output), 0x3E878B3Au);         // 0.26473409
  EXPECT_EQ(std::bit_cast<uint32_t>(sse_point(r, ctx, 1)), 0x3E39C11Eu);  // 0.18140075
  EXPECT_EQ(std::bit_cast<uint32_t>(sse_point(r, ctx, 2)), 0x3EB235E5u);  // 0.34806743
  EXPECT_EQ(r.in_use, 0);
  EXPECT_EQ(predictor.sse_last[0], 'x');
  EXPECT_EQ(predictor.sse_history, 1u);
  // The same context (bit 10 now 1 picks another one, so reread directly).
  const float again = 0.5f * sse_point(r, ctx, 1) + 0.5f * sse_point(r, ctx, 2);
  EXPECT_EQ(std::bit_cast<uint32_t>(again), 0x3E878B3Au);
}

TEST(SseStage, SharesOnWholePositionsReadOnePoint) {
  struct Case {
    float share;
    int low;     // k
    float frac;  // f
    int read;    // the point q equals
  };
  const Case cases[] = {
      {1.0f / 6.0f, 0, 1.0f, 1},
      {1.0f / 3.0f, 2, 0.0f, 2},
      {0.0f, 0, 0.0f, 0},
      // Out of [0, 1): only rounding of the remaining mass makes these.
      {1.0f, 5, 1.0f, 6},
      {1.75f, 5, 1.0f, 6},
      {-0.25f, 0, 0.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0.0f, 0},
      {std::numeric_limits<float>::infinity(), 5, 1.0f, 6},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sse_init(predictor, 1));
    SseStage& r = predictor.sse_stages[0];
    const float q = sse_refine(model, predictor, 0, 'x', -1, c.share);
    const int ctx = context_of(r);
    EXPECT_EQ(point_of(r, r.low_cell), c.low) << c.share;
    EXPECT_EQ(point_of(r, r.high_cell), c.low + 1) << c.share;
    EXPECT_EQ(r.frac, c.frac) << c.share;
    EXPECT_EQ(q, sse_point(r, ctx, c.read)) << c.share;
    // The update ages the lower point's count only.
    sse_update(predictor, 'y');
    for (int j = 0; j < 7; ++j) EXPECT_EQ(sse_count(r, ctx, j) != 50.0f, j == c.low) << c.share;
  }
}

TEST(SseStage, UpdateMovesBothPointsSoTheCurveGivesTheTarget) {
  ASSERT_TRUE(sse_init(predictor, 1));
  SseStage& r = predictor.sse_stages[0];
  sse_refine(model, predictor, 0, 'x', -1, 0.6f);
  const int ctx = context_of(r), k = point_of(r, r.low_cell);
  const float diff = sse_point(r, ctx, k) - sse_point(r, ctx, k + 1);
  sse_update(predictor, 'z');  // a miss
  EXPECT_LT(r.output, 0.6f);
  EXPECT_EQ(predictor.sse_history, 0u);
  EXPECT_FLOAT_EQ(sse_point(r, ctx, k) - sse_point(r, ctx, k + 1), diff);
  EXPECT_FLOAT_EQ((1.0f - r.frac) * sse_point(r, ctx, k) + r.frac * sse_point(r, ctx, k + 1), r.output);
}

TEST(SseStage, HistoryKeepsTheLast32Outcomes) {
  ASSERT_TRUE(sse_init(predictor, 1));
  for (int i = 0; i < 40; ++i) {
    sse_refine(model, predictor, 0, 'a', -1, 0.5f);
    sse_update(predictor, 'a');
  }
  EXPECT_EQ(predictor.sse_history, 0xFFFFFFFFu);
  sse_refine(model, predictor, 0, 'a', -1, 0.5f);
  sse_update(predictor, 'b');
  EXPECT_EQ(predictor.sse_history, 0xFFFFFFFEu);
  EXPECT_EQ(predictor.sse_last[0], 'b');
  EXPECT_EQ(predictor.sse_prev, 'a');
}

// Curves are filled at a stage's first use; filling a later stage must not
// touch what an earlier one has learned.
TEST(SseStage, FilledAtFirstUseWithoutResettingEarlierStages) {
  ASSERT_TRUE(sse_init(predictor, 3));
  SseStage& r = predictor.sse_stages[0];
  sse_refine(model, predictor, 0, 'x', -1, 0.25f);
  const int ctx = context_of(r);
  sse_update(predictor, 'x');
  const float low = sse_point(r, ctx, 1), high = sse_point(r, ctx, 2), count = sse_count(r, ctx, 1);
  EXPECT_EQ(sse_refine(model, predictor, 2, 'y', -1, 0.25f), 0.25f);
  sse_update(predictor, 'y');
  EXPECT_EQ(sse_point(r, ctx, 1), low);
  EXPECT_EQ(sse_point(r, ctx, 2), high);
  EXPECT_EQ(sse_count(r, ctx, 1), count);
  EXPECT_EQ(sse_refine(model, predictor, 1, 'z', -1, 0.5f), 0.5f);
  sse_release(predictor);
}

TEST(SseStage, OnlyUsedStagesLearn) {
  ASSERT_TRUE(sse_init(predictor, 3));
  sse_refine(model, predictor, 1, 'a', -1, 0.5f);
  sse_update(predictor, 'a');
  EXPECT_EQ(predictor.sse_last[0], 0);
  EXPECT_EQ(predictor.sse_last[1], 'a');
  EXPECT_EQ(predictor.sse_history, 0u);  // stage 1's hit is not stage 0's
  EXPECT_EQ(predictor.sse_prev, 0);
}

// After a walk that learned as it judged, its stages take the byte as their
// last symbol and no other stage does, for every size of the stores that
// write it.
TEST(SseStage, SettleSetsTheUsedStagesAlone) {
  ASSERT_TRUE(sse_init(predictor, kMaxSseDepth));
  for (int used : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 100, 255}) {
    std::fill(std::begin(predictor.sse_last), std::end(predictor.sse_last), uint8_t{0xEE});
    predictor.sse_prev = 0;
    sse_settle(predictor, 'x', used);
    EXPECT_EQ(predictor.sse_prev, 0xEE) << used;
    for (int u = 0; u < kMaxSseDepth; ++u)
      ASSERT_EQ(predictor.sse_last[u], u < used ? 'x' : 0xEE) << used << " " << u;
  }
  sse_release(predictor);
}

// Context bits 0-11 of a fresh use for a value held by no active node.
TEST(SseContext, UnheldCandidateByStage) {
  // The root holds 'q'; with last_symbol 0 it cannot count as `other`.
  test::start_run(RunConfig{4, 8, 4}, 'q');
  struct Case {
    int stage;
    int ctx;
  };
  // bits 0-2 order code 5 up to stage 5; bits 7-9 = 2 (the two default ones);
  // 'b' >= 65 with last_symbol 0 adds 1 << 3.
  const Case cases[] = {{0, 5 | 1 << 3 | 2 << 7}, {1, 5 | 1 << 3 | 2 << 7},
                        {5, 5 | 1 << 3 | 2 << 7}, {6, 1 << 3 | 2 << 7}, {7, 1 << 3 | 2 << 7}};
  for (const Case& c : cases) {
    sse_refine(model, predictor, c.stage, 'b', -1, 0.1f);
    EXPECT_EQ(context_of(predictor.sse_stages[c.stage]), c.ctx) << "stage " << c.stage;
  }
  test::clear_sse_use();
}

TEST(SseContext, LetterBitsAndStageZeroHistory) {
  ASSERT_TRUE(sse_init(predictor, 2));
  SseStage& r = predictor.sse_stages[0];
  // Two hits on 'Z': last = prev = 'Z', history bit 0 = 1.
  for (int i = 0; i < 2; ++i) {
    sse_refine(model, predictor, 0, 'Z', -1, 0.5f);
    sse_update(predictor, 'Z');
  }
  sse_refine(model, predictor, 0, 'm', -1, 0.5f);
  EXPECT_EQ(context_of(r), 5 | 3 << 3 | 2 << 7 | 1 << 10);
  sse_refine(model, predictor, 0, '!', -1, 0.5f);  // below 65: only other and last count
  EXPECT_EQ(context_of(r), 5 | 1 << 3 | 2 << 7 | 1 << 10);
  test::clear_sse_use();
}

TEST(SseContext, TopCandidateWithTheRootAlone) {
  test::start_run(RunConfig{1, 2, 4}, 'A');
  ASSERT_EQ(model.ladder.active_orders, 1);
  // h = 0: order code 0, 'A' = first(0) sets bit 5, bit 6 clear, bits 7-9 = 2;
  // 'A' >= 65 with last_symbol 0 gives 1 << 3; the root's slot holds about
  // 0.5, so bit 11 stays clear.
  sse_refine(model, predictor, 0, 'A', 0, 0.5f);
  EXPECT_EQ(context_of(predictor.sse_stages[0]), 1 << 3 | 1 << 5 | 2 << 7);
  // Stage 1 compares first(A - 1) = 'A' as `other`, with the same result
  // here since last_symbol is 0.
  sse_refine(model, predictor, 1, 'A', 0, 0.5f);
  EXPECT_EQ(context_of(predictor.sse_stages[1]), 1 << 3 | 1 << 5 | 2 << 7);
  test::clear_sse_use();
}

TEST(SseContext, SureSlotZeroSetsBit11ForStageZeroOnly) {
  test::start_run(RunConfig{1, 2, 4}, 'A');
  store16(slot_at(model, ladder_node(model, 0), 0) + 1, 63488);  // probability exactly 1.0
  sse_refine(model, predictor, 0, 'A', 0, 0.5f);
  EXPECT_EQ(context_of(predictor.sse_stages[0]) >> 11, 1);
  sse_refine(model, predictor, 1, 'A', 0, 0.5f);
  EXPECT_EQ(context_of(predictor.sse_stages[1]) >> 11, 0);
  test::clear_sse_use();
}

// The late ranks read the context of a candidate that is no active node's
// first symbol from rows made once per byte; it must be the context the
// full computation gives, for letters and others on both sides, either top
// symbol, and every highest order, first symbols included.
TEST(SseContext, LateRanksAgreeWithTheFullComputation) {
  ASSERT_TRUE(sse_init(predictor, 8));
  sse_prepare(predictor, 7);
  const uint8_t tops[] = {'!', 'T'};
  for (uint8_t top : tops) {
    const uint8_t first[8] = {'a', '!', 'b', 'C', 200, ' ', 'a', top};
    SseByte b{first, 8, top >= 65};
    sse_plain_rows(b);
    std::fill(std::begin(predictor.is_first), std::end(predictor.is_first), uint8_t{0});
    for (uint8_t f : first) predictor.is_first[f] = 1;
    for (int u : {6, 7}) {
      for (uint8_t last : {uint8_t{'0'}, uint8_t{'A'}, uint8_t{64}, uint8_t{65}}) {
        predictor.sse_last[u] = last;
        for (int h = -1; h < 8; ++h) {
          for (int s = 0; s < 256; ++s) {
            SseUse late, full;
            sse_judge<true>(model, predictor, u, s, h, 0.3f, b, late);
            sse_judge<false>(model, predictor, u, s, h, 0.3f, b, full);
            ASSERT_EQ(late.low_cell, full.low_cell)
                << "top " << int(top) << " stage " << u << " last " << int(last) << " h " << h
                << " s " << s;
          }
        }
      }
    }
  }
  sse_release(predictor);
}

}  // namespace
}  // namespace zem

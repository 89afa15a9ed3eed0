// Order weights, uniform mass and escape chain.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>

#include "model/model.h"
#include "predictor/harness.h"
#include "predictor/predictor.h"

namespace zem {
namespace {

using test::RunConfig;

OrderMix mix;  // large: keep it off the stack

TEST(ReciprocalOf, RoundsOnceAlsoBeyondFloatIntegers) {
  static_assert(LDBL_MANT_DIG >= 64, "reference needs an extended long double");
  // 64-bit long double is close enough to 1/n that its rounding to float is
  // the correctly rounded value for every n below 2^32.
  auto reference = [](uint64_t n) { return float(1.0L / (long double)n); };
  for (uint64_t n = 1; n < 5000; ++n) ASSERT_EQ(reciprocal_of(n), reference(n)) << n;
  for (uint64_t base : {uint64_t{1} << 24, uint64_t{3} << 25, uint64_t{1} << 31}) {
    for (uint64_t n = base - 2000; n < base + 200000; ++n)
      ASSERT_EQ(reciprocal_of(n), reference(n)) << n;
  }
}

TEST(ReciprocalTable, HoldsZeroAndOneOverI) {
  ASSERT_TRUE(predictor_startup());
  EXPECT_EQ(reciprocal[0], 0.0f);
  for (int i = 1; i <= 256; ++i) EXPECT_EQ(reciprocal[i], 1.0f / float(i));
}

TEST(ParamTables, EveryEntryIsAWholeNumberOf65536thsInZeroOne) {
  for (auto* table : {best_prior, hit_total_prior, hit_slope, hit_base, escape_share}) {
    for (int g = 0; g < 2; ++g)
      for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 8; ++c) {
          const float v = table[g][r][c];
          EXPECT_GE(v, 0.0f);
          EXPECT_LE(v, 1.0f);
          EXPECT_EQ(v * 65536.0f, std::nearbyint(v * 65536.0f));
        }
  }
  // A few of the tuned entries, by their integer numerators.
  EXPECT_EQ(best_prior[0][1][0] * 65536, 2934);
  EXPECT_EQ(best_prior[1][8][7] * 65536, 19654);
  EXPECT_EQ(hit_slope[1][1][0] * 65536, 14890);
  EXPECT_EQ(hit_base[0][8][1] * 65536, 57368);
  EXPECT_EQ(escape_share[1][0][0] * 65536, 43286);
  EXPECT_EQ(escape_share[0][8][0] * 65536, 38928);
}

// The root's weight with A = 1 from the telling row (row 1 col 0, row 0 for
// the escape share) of the node kind: g = 1 with one symbol, g = 0 with two.
TEST(OrderMix, RootAloneReadsTheTellingRowOfItsNodeKind) {
  struct Case {
    std::vector<uint8_t> text;
    int g;
    int alpha, beta, gamma, delta, eps;  // numerators of k/65536
  };
  const Case cases[] = {
      {{'A'}, 1, 2070, 0, 14890, 802, 43286},
      {{'A', 'B'}, 0, 2934, 0, 0, 16512, 32768},
  };
  for (const Case& c : cases) {
    const uint32_t position = test::learn(RunConfig{1, 0, 4}, c.text);
    ASSERT_EQ(model.ladder.active_orders, 1);
    const Link root = ladder_node(model, 0);
    ASSERT_EQ(node_slots(model, root), int(c.text.size()));
    const uint8_t* h = at(model, root);
    const float bt = unpack_count(load16(h)), bc = unpack_count(load16(h + 2));
    const float ht = unpack_count(load16(h + 4)), hc = unpack_count(load16(h + 6));
    const float alpha = c.alpha / 65536.0f, beta = c.beta / 65536.0f;
    const float gamma = c.gamma / 65536.0f, delta = c.delta / 65536.0f;
    const float eps = c.eps / 65536.0f;
    const float x = (hc - 1.0f) * gamma + delta;
    const float y = (bc - 1.0f) + alpha;
    const float w = (x * y) / ((ht + beta) * (alpha + bt));
    const float uniform = 1.0f / float(position + 1) + 0.0001f;

    compute_order_mix(model, mix, position);
    EXPECT_EQ(mix.total_mass, w + uniform) << "g " << c.g;
    EXPECT_EQ(mix.weight[0], (1.0f - eps) * w) << "g " << c.g;
    EXPECT_EQ(mix.escape_prefix[0], uniform / 256.0f);
    EXPECT_EQ(mix.escape_prefix[1],
              mix.escape_prefix[0] + (eps * w) * (1.0f / float(c.text.size())));
  }
}

TEST(OrderMix, UniformMassAtPositionOneAndFarIntoTheFile) {
  // Order 0: no active node, so the uniform mass is the total.
  test::start_run(RunConfig{0, 0, 4}, 'x');
  ASSERT_EQ(model.ladder.active_orders, 0);
  compute_order_mix(model, mix, 1);
  EXPECT_EQ(mix.total_mass, 0.5f + 0.0001f);
  EXPECT_EQ(mix.escape_prefix[0], (0.5f + 0.0001f) / 256.0f);
  compute_order_mix(model, mix, 2000000000u);
  EXPECT_EQ(mix.total_mass, reciprocal_of(2000000001u) + 0.0001f);
  // 0.0001 is added as the float nearest to it: 1/6939 plus that float
  // rounds to 0x397FF894, plus the exact decimal it would round to
  // 0x397FF895 (positions 1 and 2e9 give the same either way).
  compute_order_mix(model, mix, 6938);
  EXPECT_EQ(std::bit_cast<uint32_t>(mix.total_mass), 0x397FF894u);
}

TEST(OrderMix, NegativeRawWeightCountsAsZero) {
  test::learn(RunConfig{1, 0, 4}, {'A'});
  // best_count 0.5 makes (bc - 1) + alpha negative.
  store16(at(model, ladder_node(model, 0)) + 2, 0);
  compute_order_mix(model, mix, 1);
  EXPECT_EQ(mix.weight[0], 0.0f);
  EXPECT_EQ(mix.escape_prefix[1], mix.escape_prefix[0]);
  EXPECT_EQ(mix.total_mass, 0.5f + 0.0001f);
}

TEST(OrderMix, NodeWithoutSymbolsAddsWeightButNoEscape) {
  test::start_run(RunConfig{4, 0, 4}, 'q');
  reset_model(model);  // as after a restart: the root alone, with no slot
  ASSERT_EQ(node_slots(model, ladder_node(model, 0)), 0);
  compute_order_mix(model, mix, 7);
  EXPECT_GT(mix.total_mass, reciprocal_of(8) + 0.0001f);
  EXPECT_EQ(mix.escape_prefix[1], mix.escape_prefix[0]);
}

}  // namespace
}  // namespace zem

// compute_order_mix works on four or eight orders at a time; every order must
// still get, bit for bit, the weights and escape chain of the
// one-order-at-a-time formulas, for every ladder length and node kind.
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

#include "model/model.h"
#include "predictor/harness.h"
#include "predictor/predictor.h"

namespace zem {
namespace {

using test::RunConfig;

OrderMix mix;

// The formulas of the weights, written out plainly.
void expect_plain_formulas(uint32_t position, const std::string& what) {
  const int a = model.ladder.active_orders;
  const float uniform = reciprocal_of(uint64_t{position} + 1) + 0.0001f;
  float sum = 0.0f;
  float prefix = uniform / 256.0f;
  ASSERT_EQ(std::bit_cast<uint32_t>(mix.escape_prefix[0]), std::bit_cast<uint32_t>(prefix)) << what;
  for (int i = 0; i < a; ++i) {
    const Link node = ladder_node(model, i);
    const int n = node_slots(model, node);
    const int g = n == 1 ? 1 : 0;
    const int r = std::min(a, 8), col = std::min(i, 7);
    const float alpha = best_prior[g][r][col], beta = hit_total_prior[g][r][col];
    const float gamma = hit_slope[g][r][col], delta = hit_base[g][r][col];
    const float eps = escape_share[g][std::min(a - 1, 8)][col];
    const uint8_t* h = at(model, node);
    const float bt = unpack_count(load16(h)), bc = unpack_count(load16(h + 2));
    const float ht = unpack_count(load16(h + 4)), hc = unpack_count(load16(h + 6));
    const float x = (hc - 1.0f) * gamma + delta;
    const float y = (bc - 1.0f) + alpha;
    float w = (x * y) / ((ht + beta) * (alpha + bt));
    if (w < 0.0f) w = 0.0f;
    sum = sum + w;
    const float weight = (1.0f - eps) * w;
    prefix = prefix + (eps * w) * reciprocal[n];
    ASSERT_EQ(std::bit_cast<uint32_t>(mix.weight[i]), std::bit_cast<uint32_t>(weight))
        << what << ", order " << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(mix.escape_prefix[i + 1]), std::bit_cast<uint32_t>(prefix))
        << what << ", order " << i;
    ASSERT_EQ(mix.first_symbol[i], n > 0 ? *slot_at(model, node, 0) : 0) << what << ", order " << i;
  }
  ASSERT_EQ(std::bit_cast<uint32_t>(mix.total_mass), std::bit_cast<uint32_t>(sum + uniform)) << what;
}

// The four-lane path, and the eight-lane one where the processor has it
// (predictor_begin chooses it for the runs).
std::vector<bool> lane_widths() {
  test::start_run(RunConfig{4, 0, 4}, 'q');
  if (predictor.mix.wide) return {false, true};
  return {false};
}

TEST(OrderMixLanes, EveryLadderLengthMatchesThePlainFormulas) {
  struct Input {
    const char* name;
    std::vector<uint8_t> data;
    int model_order;
  };
  const Input inputs[] = {
      {"text", test::text_like(6000, 11), 33},
      {"repeats", test::long_repeats(7000, 12), 40},
      {"random", test::random_bytes(2000, 13), 33},
      {"text, order 6", test::text_like(3000, 14), 6},
  };
  for (const bool wide : lane_widths()) {
    mix.wide = wide;
    std::set<int> lengths;
    for (const Input& in : inputs) {
      test::learn(RunConfig{in.model_order, 0, 64}, {in.data[0]});
      for (uint32_t p = 1; p < in.data.size(); ++p) {
        compute_order_mix(model, mix, p);
        expect_plain_formulas(p, std::string(in.name) + (wide ? " (8 lanes)" : " (4 lanes)") +
                                     " at " + std::to_string(p));
        lengths.insert(model.ladder.active_orders);
        test::replay_byte(p, in.data[p]);
      }
    }
    // Every length from 1 to 17 (full groups of four and of eight, and every
    // part group), and some far longer.
    for (int a = 1; a <= 17; ++a) EXPECT_TRUE(lengths.count(a)) << a;
    EXPECT_GE(*lengths.rbegin(), 33);
  }
}

TEST(OrderMixLanes, RootWithoutSlots) {
  for (const bool wide : lane_widths()) {
    mix.wide = wide;
    test::start_run(RunConfig{4, 0, 4}, 'q');
    reset_model(model);  // as after a restart: the root alone, with no slot
    compute_order_mix(model, mix, 7);
    expect_plain_formulas(7, wide ? "bare root, 8 lanes" : "bare root, 4 lanes");
  }
}

}  // namespace
}  // namespace zem

// Still values (probabilities the decay leaves exactly as they are) against
// the decay itself over every factor, and the update's skipping of still
// tails against the same updates with nothing skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model_env.h"

namespace zem::test {
namespace {

PackedProb decayed(PackedProb v, float u) {
  uint8_t slot[kSlotBytes] = {};
  store16(slot + 1, v);
  decay_probs_scalar(slot + 1, 1, u);
  return load16(slot + 1);
}

float factor_of(uint32_t count) { return 1.0f - 1.0f / unpack_count(PackedCount(count)); }

TEST(StillValues, AcceptedExactlyWhereTheDecayKeepsThem) {
  // 0 and m * 2^-24 for m < 2^12: the only values that can be accepted.
  // Every packed best_total gives a factor; each value is tried under each.
  // Accepted must mean kept; kept but not accepted must be a tie, exactly on
  // one of the bounds, or a factor outside the range the bounds hold for.
  for (uint32_t count = 0; count < 65536; ++count) {
    const float u = factor_of(count);
    const uint32_t t = still_step(u);
    StillBounds zero{};
    ASSERT_TRUE(still_add(zero, 0, t));
    ASSERT_EQ(decayed(0, u), 0) << count;
    if (t == 0) continue;
    ASSERT_EQ(double(1.0f - u), double(t) * 0x1p-24) << count;
    for (uint32_t m = 1; m < 4096; ++m) {
      const PackedProb v = pack_prob(float(m) * 0x1p-24f);
      ASSERT_EQ(unpack_prob(v), float(m) * 0x1p-24f);
      StillBounds b{};
      const bool still = still_add(b, v, t);
      const bool kept = decayed(v, u) == v;
      if (still) {
        ASSERT_TRUE(kept) << "count " << count << " m " << m;
        ASSERT_TRUE(still_holds(b, t));
      } else if (kept) {
        ASSERT_NE(m % 4, 1u) << "count " << count << " m " << m;
        const uint64_t edge = uint64_t{m % 2 == 0 ? m : m + 1} * t * 2;
        ASSERT_TRUE(edge == (uint64_t{1} << 24) || edge == (uint64_t{3} << 24))
            << "count " << count << " m " << m;
      }
    }
  }
}

TEST(StillValues, NoOtherPackedValueIsAccepted) {
  // The steps of the range's ends and a spread between them.
  std::vector<uint32_t> steps;
  for (uint32_t count = 4096; count <= 24576; count += 97) steps.push_back(still_step(factor_of(count)));
  steps.push_back(still_step(1.0f - 0x1p-11f));
  steps.push_back(still_step(0.5f));
  ASSERT_EQ(steps.back(), 1u << 23);
  ASSERT_EQ(steps[steps.size() - 2], 1u << 13);
  for (uint32_t v = 1; v < 65536; ++v) {
    const float p = unpack_prob(PackedProb(v));
    const float m = p * 0x1p24f;
    const bool form = p >= 0x1p-24f && p < 0x1p-12f && m == float(int(m)) && int(m) % 4 != 1;
    for (uint32_t t : steps) {
      StillBounds b{};
      if (still_add(b, PackedProb(v), t)) {
        ASSERT_TRUE(form) << v;
        ASSERT_EQ(decayed(PackedProb(v), 1.0f - float(t) * 0x1p-24f), v);
      }
    }
  }
}

TEST(StillValues, ASetHoldsWhereEachOfItsValuesHolds) {
  // Mixed sets (values m of m * 2^-24): even ones (a bound above), odd
  // ones (a band), both, with a narrow common range at the top, and an
  // even bound that divides 2^24.
  const std::vector<std::vector<uint32_t>> sets = {
      {2, 40, 18}, {35, 23, 19}, {7, 6, 0, 19, 4}, {511, 510}, {3}, {16, 6}};
  for (const auto& set : sets) {
    // Built at the first step where every value is still.
    bool built = false;
    for (uint32_t count = 4096; count <= 24576 && !built; ++count) {
      const uint32_t t = still_step(factor_of(count));
      StillBounds b{};
      bool all = true;
      for (uint32_t m : set) all = all && still_add(b, pack_prob(float(m) * 0x1p-24f), t);
      if (!all) continue;
      const auto each_stays = [&](uint32_t t2) {
        bool each = true;
        for (uint32_t m : set) {
          StillBounds one{};
          each = each && still_add(one, pack_prob(float(m) * 0x1p-24f), t2);
        }
        return each;
      };
      for (uint32_t other = 4096; other <= 24576; other += 7) {
        const uint32_t t2 = still_step(factor_of(other));
        ASSERT_EQ(still_holds(b, t2), each_stays(t2)) << set.size() << " " << count << " " << other;
      }
      // The range's ends, where the division could be one off, and T = 0.
      const StillRange r = still_range(b);
      for (uint32_t t2 : {r.lo - 1, r.lo, r.hi, r.hi + 1, 0u}) {
        if (t2 > (1u << 23)) continue;
        ASSERT_EQ(still_within(r, t2), each_stays(t2)) << set[0] << " " << t2;
      }
      // The same range as factors, over every factor the update can see.
      const StillFactors f = still_factors(r);
      for (uint32_t other = 0; other < 65536; ++other) {
        const float u = factor_of(other);
        ASSERT_EQ(u >= f.low && u <= f.high, still_within(r, still_step(u))) << set[0] << " " << other;
      }
      built = true;
    }
    EXPECT_TRUE(built) << set[0];
  }
  // 0 alone stays under every factor, those without a step too.
  const StillFactors all = still_factors(still_range(StillBounds{}));
  for (uint32_t count = 0; count < 65536; ++count) {
    const float u = factor_of(count);
    ASSERT_TRUE(u >= all.low && u <= all.high) << count;
  }
}

using StillTails = ModelTest;

// Everything node memory holds: the chunks obtained and the window's top lent.
std::vector<uint8_t> node_memory() {
  std::vector<uint8_t> image;
  const NodeArena& arena = model.arena;
  for (int k = 0; k < arena.chunks_obtained; ++k)
    image.insert(image.end(), at(model, arena.chunk_list[k]),
                 at(model, arena.chunk_list[k]) + kChunkBytes);
  image.insert(image.end(), at(model, arena.node_edge),
               at(model, model.window.base + model.window.size));
  return image;
}

TEST_F(StillTails, SkippingThemChangesNoByteOfTheModel) {
  // Bytes over the whole alphabet, most of them rare: the low orders' nodes
  // fill up and their unseen symbols sink to still values, while repeats
  // move symbols out of the tail and new ones grow the nodes.
  std::vector<uint8_t> bytes;
  uint32_t x = 12345;
  for (int k = 0; k < 200000; ++k) {
    x = x * 1103515245u + 12345u;
    const double r = double(x >> 8) / double(1u << 24);
    bytes.push_back(uint8_t(256.0 * r * r * r));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

  start(4, 64, 3);
  feed(text, 0);
  const std::vector<uint8_t> skipped = node_memory();
  int tails = 0;
  for (const StillTail& e : model.arena.still_tails)
    if (e.node != 0 && e.start < node_slots(model, e.node)) ++tails;
  EXPECT_GT(tails, 0);  // the skip was taken

  start(4, 64, 3);
  uint32_t position = 0;
  for (char ch : text) {
    std::fill(std::begin(model.arena.still_tails), std::end(model.arena.still_tails), StillTail{});
    position = feed(std::string_view(&ch, 1), position);
  }
  EXPECT_TRUE(node_memory() == skipped);
}

}  // namespace
}  // namespace zem::test

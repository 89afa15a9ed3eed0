/*
 * Pins down the 16-bit packed forms of counts and probabilities by running values through the pack
 * and unpack functions. Both forms keep 11 fraction bits, so 2048 steps double the value; counts
 * start at 0.5 and probabilities at 2^-31. Fixed values are followed by the floor, then by sweeps
 * over float patterns and every packed value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "model/model.h"

namespace zem {
namespace {

struct PackedCase {
  uint16_t v;
  float value;
};

TEST(PackedCount, TableValues) {
  // 5120 is 2 * 2048 + 1024: two doublings take 0.5 to 2, and the fraction 1024/2048 lifts that to
  // 3.
  const PackedCase cases[] = {
      {0, 0.5f}, {2048, 1.0f}, {4096, 2.0f}, {5120, 3.0f}, {26624, 4096.0f}, {65535, 2146959360.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_count(c.v), c.value) << c.v;
    EXPECT_EQ(pack_count(c.value), c.v) << c.value;
  }
}

TEST(PackedCount, TruncatesTowardZero) {
  // From 4096 on one step is 2, so 4097 falls back. Integers up to 4096 fit the 12 significant
  // bits exactly.
  EXPECT_EQ(pack_count(4097.0f), 26624);
  EXPECT_EQ(pack_count(1.9942626953125f), 4084);
  EXPECT_EQ(unpack_count(4084), 1.994140625f);
  for (int i = 1; i <= 4096; ++i) EXPECT_EQ(unpack_count(pack_count(float(i))), float(i)) << i;
}

TEST(PackedProb, TableValues) {
  const PackedCase cases[] = {
      {0, 4.656612873077393e-10f}, {1, 4.658886609831825e-10f}, {59392, 0.25f}, {61440, 0.5f},
      {62464, 0.75f},              {63488, 1.0f},               {65535, 1.99951171875f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_prob(c.v), c.value) << c.v;
    if (c.v != 0) {
      EXPECT_EQ(pack_prob(c.value), c.v) << c.value;
    }
  }
  EXPECT_EQ(unpack_prob(0), std::ldexp(1.0f, -31));
}

TEST(PackedProb, FloorAndTruncation) {
  EXPECT_EQ(pack_prob(0.0f), 0);
  EXPECT_EQ(pack_prob(-0.0f), 0);
  EXPECT_EQ(pack_prob(-1e-30f), 0);
  EXPECT_EQ(pack_prob(-0.75f), 0);
  EXPECT_EQ(pack_prob(-INFINITY), 0);
  EXPECT_EQ(pack_prob(std::ldexp(1.0f, -31)), 0);
  EXPECT_EQ(pack_prob(std::ldexp(1.0f, -40)), 0);
  EXPECT_EQ(pack_prob(std::nextafter(std::ldexp(1.0f, -31), 1.0f)), 0);  // below the first step
  EXPECT_EQ(pack_prob(std::ldexp(1.0f, -30)), 2048);
  // 0.3 is 0.25 * 1.2, and 0.2 * 2048 = 409.6 truncates to 409, giving 59392 + 409.
  EXPECT_EQ(pack_prob(0.3f), 59801);
  EXPECT_EQ(unpack_prob(59801), 0.2999267578125f);
}

// The packing rule written out plainly, checked against the one in use
// around the floor and across the whole pattern space.
TEST(PackedProb, MatchesTheRuleOnAnyPattern) {
  auto rule = [](uint32_t bits) -> uint16_t {
    // Read as signed, any pattern with the sign bit set is negative and lands here too.
    if (int32_t(bits) <= 0x30000000) return 0;
    return uint16_t((bits & 0xFFFFF000u) >> 12);
  };
  auto check = [&](uint32_t bits) {
    ASSERT_EQ(pack_prob(bits_to_float(bits)), rule(bits)) << std::hex << bits;
  };
  for (uint32_t b = 0x2FFF0000u; b <= 0x30010000u; ++b) check(b);
  // A stride below 4096 hits each block of patterns sharing a packed value; the 64-bit counter
  // keeps the loop from wrapping.
  for (uint64_t b = 0; b <= 0xFFFFFFFFu; b += 4093) check(uint32_t(b));
  for (uint32_t b : {0x3F7FFFFFu, 0x3F800000u, 0x3FFFFFFFu, 0x7F800000u, 0x7FFFFFFFu, 0x80000000u,
                     0xB0000001u, 0xFFFFFFFFu})
    check(b);
}

// Every pattern round-trips, and the float just below the next grid value
// still packs to this one: packing is exact on the grid and truncates between.
TEST(Packed, EveryValueRoundTripsAndTruncates) {
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto pv = uint16_t(v);
    ASSERT_EQ(pack_count(unpack_count(pv)), pv);
    ASSERT_EQ(pack_prob(unpack_prob(pv)), pv);
    if (v < 0xFFFF) {
      ASSERT_EQ(pack_count(std::nextafter(unpack_count(uint16_t(v + 1)), 0.0f)), pv);
      ASSERT_EQ(pack_prob(std::nextafter(unpack_prob(uint16_t(v + 1)), 0.0f)), pv);
    }
  }
}

}  // namespace
}  // namespace zem

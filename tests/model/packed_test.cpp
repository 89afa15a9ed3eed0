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
  const PackedCase cases[] = {
      {0, 0.5f}, {2048, 1.0f}, {4096, 2.0f}, {5120, 3.0f}, {26624, 4096.0f}, {65535, 2146959360.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpack_count(c.v), c.value) << c.v;
    EXPECT_EQ(pack_count(c.value), c.v) << c.value;
  }
}

TEST(PackedCount, TruncatesTowardZero) {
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
  EXPECT_EQ(pack_prob(0.3f), 59801);
  EXPECT_EQ(unpack_prob(59801), 0.2999267578125f);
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

// Whole streams through code_byte: encoded, decoded, compared; and damaged
// streams that must decode to wrong bytes or a refusal, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "predictor/harness.h"

namespace zem {
namespace {

using test::RunConfig;

struct Input {
  const char* name;
  std::vector<uint8_t> (*make)(size_t, uint32_t);
  size_t size;
};

const Input kInputs[] = {
    {"random", test::random_bytes, 6000},
    {"text", test::text_like, 12000},
    {"repeats", test::long_repeats, 12000},
};

TEST(RoundTrip, EveryDepthAndOrder) {
  for (const Input& in : kInputs) {
    const std::vector<uint8_t> data = in.make(in.size, 42);
    for (int order : {0, 1, 2, 33, 2048}) {
      for (int depth : {0, 1, 5, 255}) {
        SCOPED_TRACE(std::string(in.name) + " order " + std::to_string(order) + " depth " +
                     std::to_string(depth));
        const RunConfig config{order, depth, 64};
        const std::vector<uint8_t> stream = test::encode(data, config);
        ASSERT_FALSE(test::model_ran_out());
        const test::Decoded d = test::decode(stream, data[0], data.size(), config);
        ASSERT_FALSE(d.failed);
        ASSERT_EQ(d.bytes, data);
        if (in.make != test::random_bytes && order > 0) {
          // The root alone (order 1) only sees letter frequencies.
          EXPECT_LT(stream.size(), data.size() * (order == 1 ? 0.7 : 0.5)) << "no compression";
        }
      }
    }
  }
}

TEST(RoundTrip, ShortInputs) {
  for (const std::vector<uint8_t>& data :
       {std::vector<uint8_t>{'a', 'b'}, std::vector<uint8_t>{0, 0, 0},
        std::vector<uint8_t>{255, 0, 255, 0, 255}}) {
    for (int depth : {0, 255}) {
      const RunConfig config{33, depth, 4};
      const std::vector<uint8_t> stream = test::encode(data, config);
      const test::Decoded d = test::decode(stream, data[0], data.size(), config);
      EXPECT_FALSE(d.failed);
      EXPECT_EQ(d.bytes, data);
    }
  }
}

TEST(Damage, AllOnesStreamIsRefusedAtOnce) {
  // code = range = 0xFFFFFFFF puts the target above the total.
  const std::vector<uint8_t> stream(64, 0xFF);
  for (int depth : {0, 5}) {
    const test::Decoded d = test::decode(stream, 'a', 100, RunConfig{33, depth, 4});
    EXPECT_TRUE(d.failed);
    EXPECT_EQ(d.bytes.size(), 1u);
  }
}

TEST(Damage, FlippedAndTruncatedStreamsNeverCrash) {
  const std::vector<uint8_t> data = test::text_like(6000, 77);
  for (int depth : {0, 255}) {
    const RunConfig config{33, depth, 64};
    const std::vector<uint8_t> good = test::encode(data, config);
    ASSERT_GT(good.size(), 64u);
    std::vector<std::vector<uint8_t>> bad;
    // Not the last five bytes: the flush writes more than the decoder needs,
    // so a flip there may leave the text intact.
    for (size_t at : {size_t{1}, size_t{3}, good.size() / 2, good.size() - 6}) {
      std::vector<uint8_t> s = good;
      s[at] ^= 0x5A;
      bad.push_back(s);
    }
    bad.emplace_back(good.begin(), good.begin() + good.size() / 3);
    bad.emplace_back(good.size(), uint8_t{0});
    for (size_t i = 0; i < bad.size(); ++i) {
      const test::Decoded d = test::decode(bad[i], data[0], data.size(), config);
      ASSERT_FALSE(test::model_ran_out());
      EXPECT_TRUE(d.failed || d.bytes != data) << "damaged stream " << i << " decoded intact";
      EXPECT_LE(d.bytes.size(), data.size());
    }
  }
}

}  // namespace
}  // namespace zem

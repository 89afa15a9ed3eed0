// Long runs: the corpus with the defaults, megabytes of restarts that fall
// inside replays, inputs that make every restart as hard as it can be.
// Their suites are named Slow* so that a quick run can leave them out
// (ctest -E Slow).
#include <filesystem>

#include "run_support.h"

namespace zem_test {
namespace {

void expect_round_trip(const Bytes& input, const std::vector<std::string>& words,
                       const std::string& label, int* inside = nullptr) {
  const RunResult e = encode(input, words);
  ASSERT_EQ(e.status, 0) << label;
  const RunResult d = decode(e.output);
  ASSERT_EQ(d.status, 0) << label;
  EXPECT_TRUE(d.output == input) << label;
  const std::vector<Restart> rs = restarts_of(e.console);
  // The decoder restarts at the same positions with the same windows.
  const std::vector<Restart> ds = restarts_of(d.console);
  ASSERT_EQ(rs.size(), ds.size()) << label;
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].block_end, ds[i].block_end) << label;
    EXPECT_EQ(rs[i].init_window, ds[i].init_window) << label;
  }
  if (inside) *inside = restarts_inside_replays(rs);
}

TEST(SlowCorpus, RoundTripsWithTheDefaults) {
  const std::filesystem::path corpus = ZEM_CORPUS_DIR;
  if (!std::filesystem::is_directory(corpus))
    GTEST_SKIP() << "no corpus at " << corpus << " (it sits beside the project's clone)";
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    const Bytes input = read_file(e.path().string());
    expect_round_trip(input, {}, e.path().string());
    ++files;
  }
  EXPECT_GT(files, 0);
}

// Text, then records of small numbers, in turns: restarts with memory this
// small and an init window this large sometimes run short again while
// replaying, before they reach the last position already coded.
Bytes text_and_records(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const Bytes words = text_like(4000000, seed + 1);
  Bytes b;
  b.reserve(n);
  size_t w = 0;
  uint32_t counter = 0;
  while (b.size() < n) {
    b.insert(b.end(), words.begin() + long(w), words.begin() + long(w) + 30000);
    w = (w + 30000) % (words.size() - 30000);
    for (int r = 0; r < 1000; ++r, ++counter) {
      const uint32_t small = rng() % 300;
      const uint8_t rec[7] = {uint8_t(counter), uint8_t(counter >> 8), uint8_t(counter >> 16),
                              uint8_t(counter >> 24), uint8_t(small), uint8_t(small >> 8),
                              uint8_t(rng())};
      b.insert(b.end(), rec, rec + 7);
    }
  }
  b.resize(n);
  return b;
}

TEST(SlowRestarts, InsideReplaysOverMegabytes) {
  const Bytes input = text_and_records(2200000, 31);
  int inside = 0;
  expect_round_trip(input, {"/m1", "/s0", "/w63999", "/o8"}, "/o8", &inside);
  EXPECT_GT(inside, 0) << "no restart fell inside a replay: the case is not exercised";
}

TEST(SlowRestarts, MegabytesAtTheDefaultOrder) {
  expect_round_trip(text_and_records(2200000, 31), {"/m1", "/s0", "/w63999"}, "default order");
}

TEST(SlowRestarts, HardestInputsTerminate) {
  // A short period repeated at order 2048 fills the node memory within a few
  // hundred bytes, so that the init window would keep the whole block.
  std::mt19937 rng(32);
  Bytes period(200);
  for (auto& x : period) x = uint8_t(rng());
  Bytes periodic;
  while (periodic.size() < 12000) periodic.insert(periodic.end(), period.begin(), period.end());
  const std::pair<const char*, Bytes> inputs[] = {
      {"periodic", periodic},
      {"zeros", Bytes(20000, 0)},
      {"random", random_bytes(20000, 33)},
      {"calls", call_heavy(20000, 34)},
  };
  for (const auto& [name, input] : inputs)
    expect_round_trip(input, {"/o2048", "/m1", "/s0", "/w63999"}, name);
}

}  // namespace
}  // namespace zem_test

// The update's vector kernels against their scalar versions, bit for bit,
// and the slot search and move to front at the sizes and places where their
// wide loads and moves have edges: slot counts around multiples of the step,
// a node that ends at its page's end, bytes equal to the symbol past a node.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "model_env.h"

namespace zem::test {
namespace {

// 1 - 1/bt for a packed best_total, as the renormalisation computes it.
float decay_factor(PackedCount bt) { return 1.0f - 1.0f / unpack_count(bt); }

// The decay kernels this build and processor have, each to match the scalar one.
struct DecayKernelCase {
  const char* name;
  void (*decay)(uint8_t*, int, float);
};
std::vector<DecayKernelCase> decay_kernels() {
  std::vector<DecayKernelCase> kernels{{"sse2 or scalar", decay_probs}};
  if (wide_decay_available()) kernels.push_back({"avx2", decay_probs_wide});
  return kernels;
}

TEST(DecayKernel, MatchesScalarOnEveryProbabilityAndFactor) {
  // Every packed value once, in slots 7 bytes apart, between symbol and link
  // bytes that must come through untouched.
  constexpr int kSlots = 65536;
  std::vector<uint8_t> base(size_t(kSlots) * kSlotBytes);
  for (int j = 0; j < kSlots; ++j) {
    uint8_t* s = base.data() + size_t(j) * kSlotBytes;
    s[0] = uint8_t(j * 37);
    store16(s + 1, uint16_t(j * 40503u));  // odd factor: a permutation of 0..65535
    store32(s + 3, 0xA5A5A5A5u ^ uint32_t(j));
  }
  // u = 0 (a best_total of 1), 0.5 (2), the largest the tables reach, the
  // first at and past 2^-11 from 1, and a spread of others: best_total from 1
  // up past 4096 in steps that change exponent and mantissa.
  std::vector<PackedCount> totals{2048, 2049, 4096, 4084, 26623, 26624, 30000};
  for (uint32_t bt = 2048; bt < 30000; bt += 509) totals.push_back(PackedCount(bt));
  std::vector<uint8_t> want = base, got = base;
  for (PackedCount bt : totals) {
    const float u = decay_factor(bt);
    std::copy(base.begin(), base.end(), want.begin());
    decay_probs_scalar(want.data() + 1, kSlots, u);
    ASSERT_NE(want, base);
    for (const DecayKernelCase& k : decay_kernels()) {
      std::copy(base.begin(), base.end(), got.begin());
      k.decay(got.data() + 1, kSlots, u);
      ASSERT_EQ(got, want) << k.name << ", u " << u;
    }
  }
}

TEST(DecayKernel, EverySlotCountTouchesOnlyItsSlots) {
  // Each count from 0 to a full page of slots, the probabilities first
  // starting at a page and then ending at one, with the pages on either side
  // unreadable: a kernel must neither read nor write past the first and last
  // probability, and inside the page must change those alone.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  uint8_t* map = static_cast<uint8_t*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
  uint8_t* const mid = map + page;
  std::vector<uint8_t> fill(page), want(page);
  for (size_t b = 0; b < page; ++b) fill[b] = uint8_t(b * 151 + (b >> 8));
  const int most = int((page - 2) / kSlotBytes) + 1;
  const float u = decay_factor(5000);
  for (const DecayKernelCase& k : decay_kernels()) {
    for (int count = 0; count <= most; ++count) {
      const size_t bytes = count == 0 ? 0 : size_t(kSlotBytes) * (count - 1) + 2;
      for (size_t offset : {size_t{0}, page - bytes}) {
        std::copy(fill.begin(), fill.end(), want.begin());
        decay_probs_scalar(want.data() + offset, count, u);
        std::copy(fill.begin(), fill.end(), mid);
        k.decay(mid + offset, count, u);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), mid))
            << k.name << ", " << count << " slots at page offset " << offset;
      }
    }
  }
  munmap(map, 3 * page);
}

TEST(DecayKernel, TinyProbabilitiesReachTheFloor) {
  // 2^-24 and below become 0 at once; the floor stays at the floor.
  for (const DecayKernelCase& k : decay_kernels()) {
    uint8_t slots[3 * kSlotBytes] = {};
    store16(slots + 1, pack_prob(0x1p-24f));
    store16(slots + 1 + kSlotBytes, 0);
    store16(slots + 1 + 2 * kSlotBytes, pack_prob(0.5f));
    k.decay(slots + 1, 3, decay_factor(4096));
    EXPECT_EQ(load16(slots + 1), 0) << k.name;
    EXPECT_EQ(load16(slots + 1 + kSlotBytes), 0) << k.name;
    // ((0.5 + 1) * 0.5) - 0.5 = 0.25.
    EXPECT_EQ(load16(slots + 1 + 2 * kSlotBytes), pack_prob(0.25f)) << k.name;
  }
}

bool same_bounds(const StillBounds& a, const StillBounds& b) {
  return a.even_max == b.even_max && a.odd_max == b.odd_max &&
         (a.odd_max == 0 || a.odd_min == b.odd_min);
}

TEST(StillRun, WideMatchesScalarOnEveryValueAndOnMixedRuns) {
  if (!wide_decay_available()) GTEST_SKIP() << "no AVX2";
  // Steps of factors across the range the bounds hold for, its two ends, and
  // 0 (a factor outside it: only 0 stays). Steps that divide 2^23 or 3 * 2^23
  // put values the decay keeps exactly on a bound, which do not count.
  std::vector<uint32_t> steps{0, 1u << 13, 1u << 23, 3u << 13, 1u << 16, 3u << 19, 3u << 21};
  for (uint32_t bt = 4096; bt <= 24576; bt += 997)
    steps.push_back(still_step(decay_factor(PackedCount(bt))));
  std::mt19937 rng(7);
  for (uint32_t t : steps) {
    SCOPED_TRACE(testing::Message() << "step " << t);
    // Every packed value, alone among zeros, in each of the last slots, in
    // each place of two blocks below them and below the blocks, and after a
    // known set of bounds.
    for (uint32_t v = 0; v < 65536; ++v) {
      uint8_t slots[19 * kSlotBytes] = {};
      store16(slots + 1 + kSlotBytes * (v % 19), uint16_t(v));
      StillBounds a{3000, 0, 0}, b = a;
      if (v & 32) a = b = StillBounds{};
      const int ja = still_run(slots + 1, 19, t, a);
      const int jb = still_run_wide(slots + 1, 19, t, b);
      ASSERT_EQ(jb, ja) << v;
      ASSERT_TRUE(same_bounds(a, b)) << v;
    }
    // Runs of values that stay under t, with now and then one that does not.
    std::vector<PackedProb> stay{0};
    for (uint32_t m = 1; m < 4096; ++m) {
      StillBounds one{};
      const PackedProb v = pack_prob(float(m) * 0x1p-24f);
      if (still_add(one, v, t)) stay.push_back(v);
    }
    std::vector<uint8_t> slots(300 * kSlotBytes);
    for (int round = 0; round < 300; ++round) {
      const int end = round < 100 ? round % 50 : int(rng() % 300);
      for (int j = 0; j < 300; ++j) {
        const PackedProb v = rng() % 40 == 0 ? PackedProb(rng()) : stay[rng() % stay.size()];
        store16(slots.data() + 1 + kSlotBytes * j, v);
      }
      StillBounds a{}, b{};
      const int ja = still_run(slots.data() + 1, end, t, a);
      const int jb = still_run_wide(slots.data() + 1, end, t, b);
      ASSERT_EQ(jb, ja) << end;
      ASSERT_TRUE(same_bounds(a, b)) << end;
    }
  }
}

TEST(StatisticsKernel, MatchesScalarOverValuesRatesAndEvents) {
  // Counts from the floor of the grid to past 4096, and every rate that the
  // tables hold.
  std::vector<float> rates;
  for (const auto* table : {&best_rate, &hit_total_rate, &hit_count_rate})
    for (int i = 0; i < 512; ++i) rates.push_back((&(*table)[0][0][0])[i]);
  std::sort(rates.begin(), rates.end());
  rates.erase(std::unique(rates.begin(), rates.end()), rates.end());

  int checked = 0;
  for (uint32_t v = 0; v <= 27000; v += 211) {
    for (size_t r = 0; r < rates.size(); r += 3) {
      const float u1 = 1.0f - rates[r];
      const float u2 = 1.0f - rates[(r + 7) % rates.size()];
      const float u3 = 1.0f - rates[(r + 13) % rates.size()];
      for (int events = 0; events < 4; ++events) {
        uint8_t a[8], b[8];
        for (int f = 0; f < 4; ++f) store16(a + 2 * f, uint16_t(v + 2048u * f));
        std::copy(a, a + 8, b);
        update_statistics(a, u1, u2, u3, events & 1, events & 2);
        update_statistics_scalar(b, u1, u2, u3, events & 1, events & 2);
        ASSERT_TRUE(std::equal(a, a + 8, b)) << v << " " << rates[r] << " " << events;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

using Kernels = ModelTest;

// A node of class n whose slots hold the symbols 1, 2, ..., n.
Link numbered_node(int n) {
  const Link node = allocate_node(model, n);
  for (int j = 0; j < n; ++j) set_slot(node, j, uint8_t(j + 1), uint16_t(j), Link(j));
  return node;
}

TEST_F(Kernels, FindSlotAtEveryIndexAndPastTheEnd) {
  start(4, 8);
  for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 16, 31, 64, 200, 256}) {
    const Link node = numbered_node(n);
    for (int j = 0; j < n; ++j) ASSERT_EQ(find_slot(model, node, n, uint8_t(j + 1)), j) << n;
    if (n == 256) continue;  // every value is there
    EXPECT_EQ(find_slot(model, node, n, 0), n);
    // Bytes equal to the symbol inside other fields, and in the memory right
    // after the node, are not slots.
    if (n > 0) store16(slot_at(model, node, 0) + 1, 0xEEEE);
    // (Within the page: past it lies another page's class word. The class's
    // free nodes overwritten here are not handed out again in this test.)
    const Link end = node + node_bytes(n);
    const Link page_end = (node & ~(kPageBytes - 1)) + kPageBytes;
    std::fill(at(model, end), at(model, std::min(end + 40, page_end)), uint8_t(0xEE));
    EXPECT_EQ(find_slot(model, node, n, 0xEE), n) << n;
  }
}

TEST_F(Kernels, FindSlotInANodeEndingAtItsPageEnd) {
  // The last node of a page ends 0 to 15 bytes before the page boundary for
  // these classes (2, 52, 145: exactly on it), so a 16-byte load from its
  // last slots would cross into the next page.
  start(4, 8);
  for (int n : {2, 3, 5, 11, 52, 145, 193}) {
    const uint32_t per_page = (kPageBytes - 4) / node_bytes(n);
    Link last = 0;
    for (uint32_t k = 0; k < per_page; ++k) last = numbered_node(n);
    const Link page = last & ~(kPageBytes - 1);
    ASSERT_EQ(last, page + 4 + (per_page - 1) * node_bytes(n));
    ASSERT_LT(page + kPageBytes - (last + node_bytes(n)), 16u);
    for (int j = 0; j < n; ++j) ASSERT_EQ(find_slot(model, last, n, j + 1), j) << n;
    EXPECT_EQ(find_slot(model, last, n, 0), n);
  }
}

TEST_F(Kernels, MoveToFrontFromDeepInALargeNode) {
  // 40 symbols taught to the root, then the first again: it must come back
  // to slot 0 over 39 slots (273 bytes, through the wide and narrow moves),
  // the others keeping their order and their links. The root's slots are
  // also its hint's: every move here searches the root through it.
  start(4, 8, 1);
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 40; ++k) bytes.push_back(uint8_t('0' + k));
  uint32_t position = 0;
  for (uint8_t b : bytes) {
    put(position++, b);
    model.ladder.found_order = 0;
    model.ladder.active_orders = 1;
    update_node(model, reinterpret_cast<uint8_t*>(&model.ladder.root_node), b, 0);
  }
  const Link root = model.ladder.root_node;
  ASSERT_EQ(node_slots(model, root), 40);
  std::vector<Link> links;
  for (int j = 0; j < 40; ++j) links.push_back(slot_link(root, j));
  uint8_t header[kHeaderBytes];
  std::copy(at(model, root), at(model, root) + kHeaderBytes, header);
  put(position, bytes[0]);
  update_node(model, reinterpret_cast<uint8_t*>(&model.ladder.root_node), bytes[0], 0);
  ASSERT_EQ(model.ladder.root_node, root);
  EXPECT_EQ(slot_symbol(root, 0), bytes[0]);
  for (int j = 1; j < 40; ++j) {
    EXPECT_EQ(slot_symbol(root, j), bytes[40 - j]) << j;
    EXPECT_EQ(slot_link(root, j), links[j - 1]) << j;
  }
  // The move reads into the header but must leave it as the update set it.
  update_statistics_scalar(header, 1.0f - best_rate[0][0][0], 1.0f - hit_total_rate[0][0][0],
                           1.0f - hit_count_rate[0][0][0], true, true);
  EXPECT_TRUE(std::equal(header, header + kHeaderBytes, at(model, root)));

  // Moves over every distance from 1 to 39 slots, short and long ones mixed,
  // each leaving the order a list's move to front gives and every other
  // slot's link with its symbol.
  std::vector<uint8_t> order;
  for (int j = 0; j < 40; ++j) order.push_back(slot_symbol(root, j));
  for (int d : {39, 1, 16, 17, 2, 18, 19, 3, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                33, 34, 35, 36, 37, 38, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}) {
    const uint8_t b = order[d];
    std::vector<Link> link_of(256, 0);
    for (int j = 0; j < 40; ++j) link_of[slot_symbol(root, j)] = slot_link(root, j);
    order.erase(order.begin() + d);
    order.insert(order.begin(), b);
    put(++position, b);
    update_node(model, reinterpret_cast<uint8_t*>(&model.ladder.root_node), b, 0);
    ASSERT_EQ(model.ladder.root_node, root);
    for (int j = 0; j < 40; ++j) {
      ASSERT_EQ(slot_symbol(root, j), order[j]) << "distance " << d << ", slot " << j;
      if (j > 0) {
        ASSERT_EQ(slot_link(root, j), link_of[order[j]]) << "distance " << d;
      }
    }
  }
}

}  // namespace
}  // namespace zem::test

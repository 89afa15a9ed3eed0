// The update's vector kernels against their scalar versions, bit for bit,
// and the slot search and move to front at the sizes and places where their
// wide loads and moves have edges: slot counts around multiples of the step,
// a node that ends at its page's end, bytes equal to the symbol past a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model_env.h"

namespace zem::test {
namespace {

// 1 - 1/bt for a packed best_total, as the renormalisation computes it.
float decay_factor(PackedCount bt) { return 1.0f - 1.0f / unpack_count(bt); }

TEST(DecayKernel, MatchesScalarOnEveryProbabilityAndTail) {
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
  // u = 0 (a best_total of 1), 0.5, the largest (4096), and others between.
  for (PackedCount bt : {PackedCount{2048}, PackedCount{2049}, PackedCount{4096},
                         PackedCount{4084}, PackedCount{9000}, PackedCount{26623},
                         PackedCount{26624}}) {
    const float u = decay_factor(bt);
    SCOPED_TRACE(testing::Message() << "u " << u);
    std::vector<uint8_t> a = base, b = base;
    decay_probs(a.data() + 1, kSlots, u);
    decay_probs_scalar(b.data() + 1, kSlots, u);
    ASSERT_EQ(a, b);
    ASSERT_NE(a, base);
  }
  // Short runs: each remainder of the four-slot step, with a guard slot after
  // the run that must stay as it was.
  for (int count = 0; count <= 9; ++count) {
    std::vector<uint8_t> a(base.begin(), base.begin() + (count + 1) * kSlotBytes);
    std::vector<uint8_t> b = a;
    const std::vector<uint8_t> before = a;
    decay_probs(a.data() + 1, count, decay_factor(5000));
    decay_probs_scalar(b.data() + 1, count, decay_factor(5000));
    EXPECT_EQ(a, b) << count;
    EXPECT_TRUE(std::equal(a.end() - kSlotBytes, a.end(), before.end() - kSlotBytes)) << count;
  }
}

TEST(DecayKernel, TinyProbabilitiesReachTheFloor) {
  // 2^-24 and below become 0 at once; the floor stays at the floor.
  uint8_t slots[3 * kSlotBytes] = {};
  store16(slots + 1, pack_prob(0x1p-24f));
  store16(slots + 1 + kSlotBytes, 0);
  store16(slots + 1 + 2 * kSlotBytes, pack_prob(0.5f));
  decay_probs(slots + 1, 3, decay_factor(4096));
  EXPECT_EQ(load16(slots + 1), 0);
  EXPECT_EQ(load16(slots + 1 + kSlotBytes), 0);
  // ((0.5 + 1) * 0.5) - 0.5 = 0.25.
  EXPECT_EQ(load16(slots + 1 + 2 * kSlotBytes), pack_prob(0.25f));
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
  // the others keeping their order and their links.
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
}

}  // namespace
}  // namespace zem::test

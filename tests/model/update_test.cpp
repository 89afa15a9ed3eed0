/*
 * Drives update_node directly, one node and one byte at a time, and compares the packed
 * statistics, slots and links it leaves with worked values. Each case sets the current cell,
 * found_order and active_orders by hand, because the update reads its byte position and rates from
 * that shared model state. The update gets the address of the link to a node and returns the
 * address of the next order's link, or null where the climb ends. Failed allocations and the rate
 * tables are covered as well.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model_env.h"

namespace zem::test {
namespace {

using Update = ModelTest;

// The update takes the place where a node's link is stored, not the link itself, so that it can
// write a new link there when growth moves the node.
uint8_t* root_holder() { return reinterpret_cast<uint8_t*>(&model.ladder.root_node); }

// One byte taught to the root alone, as the first bytes after a reset are.
uint8_t* teach_root(uint32_t position, uint8_t byte) {
  put(position, byte);
  // Equal to the order passed below, so each of these updates counts as found and raises
  // best_count.
  model.ladder.found_order = 0;
  model.ladder.active_orders = 1;
  return update_node(model, root_holder(), byte, 0);
}

TEST_F(Update, FirstThreeBytesFromAFreshRoot) {
  start(4, 4);
  const Link c0 = cell_of(model, 0), c1 = cell_of(model, 1), c2 = cell_of(model, 2);

  EXPECT_EQ(teach_root(0, 0x41), nullptr);
  Link root = model.ladder.root_node;
  ASSERT_EQ(node_slots(model, root), 1);
  // best_total goes from 1 to 1 * (1 - 188/32768) + 1 = 1.99426, packed 4084; hit_total uses 688
  // instead and gives 1.97900, packed 4053. hit_count stays at 1 because the symbol was new.
  EXPECT_EQ(stats_of(root), (Stats{4084, 5114, 4053, 2048}));
  EXPECT_EQ(slot_symbol(root, 0), 0x41);
  // A new symbol gets 1 / best_total: 1 / 1.99414 = 0.50147, truncated to 61446.
  EXPECT_EQ(slot_prob(root, 0), 61446);
  EXPECT_EQ(unpack_prob(61446), 0.50146484375f);
  EXPECT_EQ(slot_link(root, 0), c0 + 1);

  EXPECT_EQ(teach_root(1, 0x42), nullptr);
  const Link one_slot_root = root;
  root = model.ladder.root_node;
  ASSERT_NE(root, one_slot_root) << "growth moves the node to the next class";
  ASSERT_EQ(node_slots(model, root), 2);
  EXPECT_EQ(stats_of(root), (Stats{5102, 6126, 5055, 2048}));
  EXPECT_EQ(slot_symbol(root, 0), 0x42);
  // The newcomer takes slot 0 with 1 / 2.98242 = 0.33530. The older symbol moves back and decays
  // by the rest: 0.50146 * (1 - 0.33530) = 0.33333, packed 60074.
  EXPECT_EQ(slot_prob(root, 0), 60090);
  EXPECT_EQ(slot_link(root, 0), c1 + 1);
  EXPECT_EQ(slot_symbol(root, 1), 0x41);
  EXPECT_EQ(slot_prob(root, 1), 60074);
  EXPECT_EQ(slot_link(root, 1), c0 + 1);

  uint8_t* next = teach_root(2, 0x41);
  EXPECT_EQ(model.ladder.root_node, root);
  // The result points at the link field of the coded slot, behind one symbol byte and two
  // probability bytes. It can serve as the holder for order 1.
  ASSERT_EQ(next, slot_at(model, root, 0) + 3);
  EXPECT_EQ(stats_of(root), (Stats{6108, 6638, 6015, 4096}));
  EXPECT_EQ(slot_symbol(root, 0), 0x41);
  // A known symbol decays and then gains the share: 0.33325 * 0.74778 + 0.25222 = 0.50142.
  EXPECT_EQ(slot_prob(root, 0), 61445);
  EXPECT_EQ(slot_symbol(root, 1), 0x42);
  EXPECT_EQ(slot_prob(root, 1), 59397);
  EXPECT_EQ(slot_link(root, 1), c2);

  const Link child = load32(next);
  EXPECT_EQ(child, one_slot_root) << "the freed one-slot copy is the next class-1 node";
  ASSERT_EQ(node_slots(model, child), 1);
  EXPECT_EQ(stats_of(child), (Stats{2048, 2048, 2048, 2048}));
  // The slot for 0x41 pointed at c1, just behind its first occurrence. The byte there, 0x42,
  // becomes the child's single symbol, and the child's link moves one cell on, to c2.
  EXPECT_EQ(slot_symbol(child, 0), 0x42);
  EXPECT_EQ(slot_prob(child, 0), 63488);
  EXPECT_EQ(slot_link(child, 0), c2);
}

TEST_F(Update, OneSlotNodeKeepsItsProbability) {
  start(4, 4);
  ASSERT_EQ(teach_root(0, 'a'), nullptr);
  const Link root = model.ladder.root_node;
  const Stats before = stats_of(root);
  ASSERT_EQ(slot_prob(root, 0), 61446);

  uint8_t* next = teach_root(1, 'a');
  ASSERT_NE(next, nullptr);
  // With one slot there is nothing to share, so the probability is neither decayed nor raised,
  // even at 0.50146; only the statistics move.
  EXPECT_EQ(slot_prob(root, 0), 61446);
  EXPECT_NE(stats_of(root), before);

  // The fresh child, taught its own symbol at order 1.
  const Link child = load32(next);
  ASSERT_EQ(slot_prob(child, 0), 63488);
  put(2, 'a');
  model.ladder.active_orders = 2;
  ASSERT_NE(update_node(model, next, 'a', 1), nullptr);
  EXPECT_EQ(load32(next), child);
  EXPECT_EQ(slot_prob(child, 0), 63488);
  EXPECT_EQ(stats_of(child).hit_count, 4096);  // 1 + one hit
}

// A two-slot node whose second slot holds the probability under test; the
// first slot's symbol is coded, so only the decay touches the second.
TEST_F(Update, TinyProbabilitiesDecayToZero) {
  struct Case {
    uint16_t prob;
    bool survives;
  };
  // 1 + 2^-24 lies halfway between 1 and the next float, 1 + 2^-23, and the tie rounds to the even
  // 1, which loses the probability.
  const Case cases[] = {
      {1, false},
      {uint16_t(7 << 11), false},        // exactly 2^-24
      {uint16_t((7 << 11) - 1), false},  // just below
      {uint16_t((7 << 11) + 1), true},   // just above: 1 + p rounds up to 1 + 2^-23
      {uint16_t(8 << 11), true},         // 2^-23
  };
  start(4, 4);
  model.ladder.found_order = 0;
  model.ladder.active_orders = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prob);
    Link node = allocate_node(model, 2);
    set_stats(node, {2048, 2048, 2048, 2048});
    set_slot(node, 0, 'a', 63000, cell_of(model, 1));
    set_slot(node, 1, 'b', c.prob, cell_of(model, 2));
    // A local variable is holder enough: the node hangs in no tree, and a known symbol does not
    // make it move.
    Link holder = node;
    put(3, 'a');
    update_node(model, reinterpret_cast<uint8_t*>(&holder), 'a', 0);
    ASSERT_EQ(slot_symbol(node, 1), 'b');
    if (c.survives)
      EXPECT_GT(slot_prob(node, 1), 0);
    else
      EXPECT_EQ(slot_prob(node, 1), 0);
  }
}

TEST_F(Update, GrowthWithoutMemoryLeavesTheNodeAlone) {
  start(4, 4);
  ASSERT_EQ(teach_root(0, 'a'), nullptr);
  put(1, 'b');
  // Must follow put: the window is lent down to the current cell, so a cell moved later could
  // change what can be lent. teach_root puts the same position again, which is harmless. The call
  // also clears out_of_memory, so the flag checked below comes from the update.
  exhaust_memory();
  const Link root = model.ladder.root_node;
  const auto image = node_image(root);

  EXPECT_EQ(teach_root(1, 'b'), nullptr);
  EXPECT_TRUE(model.arena.out_of_memory);
  EXPECT_EQ(model.ladder.root_node, root);
  EXPECT_EQ(node_image(root), image);
}

TEST_F(Update, ChildWithoutMemoryKeepsTheWindowLink) {
  // The same two bytes with and without memory for the child.
  std::vector<uint8_t> with_child;
  Link with_child_link = 0;
  {
    start(4, 4);
    teach_root(0, 'a');
    uint8_t* next = teach_root(1, 'a');
    ASSERT_NE(next, nullptr);
    with_child = node_image(model.ladder.root_node);
    with_child_link = slot_link(model.ladder.root_node, 0);
    EXPECT_FALSE(is_window_cell(with_child_link));
  }
  start(4, 4);
  teach_root(0, 'a');
  put(1, 'a');
  exhaust_memory();
  EXPECT_EQ(teach_root(1, 'a'), nullptr);
  EXPECT_TRUE(model.arena.out_of_memory);
  const Link root = model.ladder.root_node;
  EXPECT_EQ(slot_link(root, 0), cell_of(model, 1));
  // Apart from the link the update is the same.
  auto image = node_image(root);
  // Slot 0 starts right after the header and its link sits 3 bytes in. Patching in the other run's
  // link lets the whole images be compared.
  store32(image.data() + kHeaderBytes + 3, with_child_link);
  EXPECT_EQ(image, with_child);
}

// found_order 9 and order 8 share the table index 7, but they differ, so the
// update does not count as found here.
TEST_F(Update, FoundOrderIsComparedUnclamped) {
  struct Case {
    int found_order;
    uint16_t best_count;
  };
  const Case cases[] = {{8, 4096}, {9, 2048}, {7, 2048}};
  start(4, 4);
  model.ladder.active_orders = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found_order);
    Link node = allocate_node(model, 1);
    set_stats(node, {2048, 2048, 2048, 2048});
    set_slot(node, 0, 'x', 63488, cell_of(model, 0));
    // The slot under test links to cell 0, so that cell needs a byte for the child to be built
    // from.
    put(0, 'y');
    put(1, 'x');
    Link holder = node;
    model.ladder.found_order = c.found_order;
    ASSERT_NE(update_node(model, reinterpret_cast<uint8_t*>(&holder), 'x', 8), nullptr);
    // Rates [7][7][7]: best 1352, hit_total 9883 (over 32768).
    EXPECT_EQ(stats_of(node), (Stats{4011, c.best_count, 3478, 4096}));
  }
}

TEST_F(Update, RateTablesHoldTheirFixedRowsAndZeros) {
  struct Row {
    // Indexed [found order][active orders - 1][order], each held at 7.
    float (*table)[8][8];
    int f, a;
    int numerators[8];
  };
  const Row rows[] = {
      {best_rate, 0, 0, {188, 0, 0, 0, 0, 0, 0, 0}},
      {best_rate, 0, 7, {793, 293, 298, 341, 233, 368, 462, 36}},
      {best_rate, 3, 7, {486, 280, 32, 1130, 259, 384, 658, 412}},
      {best_rate, 7, 7, {256, 1881, 1450, 458, 84, 351, 393, 1352}},
      {hit_total_rate, 0, 0, {688, 273, 298, 328, 468, 546, 655, 655}},
      {hit_total_rate, 0, 7, {1042, 3642, 311, 315, 2919, 782, 6305, 118}},
      {hit_total_rate, 3, 7, {496, 1217, 3811, 5328, 363, 8948, 10315, 1901}},
      {hit_total_rate, 7, 7, {797, 339, 1, 328, 740, 3076, 16385, 9883}},
      {hit_count_rate, 0, 0, {44, 0, 0, 0, 0, 0, 0, 0}},
      {hit_count_rate, 0, 7, {245, 298, 1111, 324, 363, 416, 272, 6117}},
      {hit_count_rate, 3, 7, {298, 298, 298, 188, 193, 193, 2304, 298}},
      {hit_count_rate, 7, 7, {0, 322, 298, 292, 298, 193, 298, 167}},
  };
  for (const auto& r : rows)
    for (int o = 0; o < 8; ++o)
      EXPECT_EQ(r.table[r.f][r.a][o], float(r.numerators[o]) / 32768.0f) << r.f << r.a << o;

  for (auto* table : {best_rate, hit_total_rate, hit_count_rate})
    for (int f = 0; f < 8; ++f)
      for (int a = 0; a < 8; ++a)
        for (int o = 0; o < 8; ++o) {
          const float r = table[f][a][o];
          // These entries are still reached when a new byte lowers active_orders in the middle of
          // a pass; a zero rate then adds to the counts without decaying them.
          if (f > a) {
            EXPECT_EQ(r, 0.0f) << f << a << o;
          }
          EXPECT_GE(r, 0.0f);
          EXPECT_LE(r, 18096 / 32768.0f);
          // Scaling by a power of two is exact, so this holds only for whole multiples of 1/32768.
          EXPECT_EQ(r * 32768.0f, std::nearbyint(r * 32768.0f));
        }
}

}  // namespace
}  // namespace zem::test

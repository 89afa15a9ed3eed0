/*
 * Checks where node memory comes from and in what order. Nodes are cut from pages, pages from
 * one-megabyte chunks, and when the budget or the system gives no chunk, from megabytes lent by
 * the top of the text window. The tests exhaust one source with whole pages, then look at the
 * address and counters of the next allocation. They share the fixture's model, so start must run
 * before anything is allocated, and a refusal set on the model's space stays in force until
 * changed.
 */
#include <gtest/gtest.h>

#include "model_env.h"

namespace zem::test {
namespace {

using Arena = ModelTest;

// Clears the offset bits, which relies on kPageBytes being a power of two.
inline Link page_of(Link node) { return node & ~(kPageBytes - 1); }

// Takes one fresh page: both nodes of a class-256 page, which leaves that
// class's free list as it was (empty). 0 when no memory is left.
Link take_page() {
  Link a = allocate_node(model, 256);
  if (!a) return 0;
  Link b = allocate_node(model, 256);
  EXPECT_EQ(page_of(a), page_of(b));
  return page_of(a);
}

TEST_F(Arena, PagesHoldWholeNodesFromByte4) {
  struct Case {
    int n;
    uint32_t per_page;
  };
  // A node takes 8 bytes plus 7 per slot, after 4 bytes at the page's start. Class 2 is 22 bytes,
  // and 4 + 186 * 22 = 4096 fills a page exactly; class 256 is 1800 bytes, so two fit and a third
  // would not.
  const Case cases[] = {{0, 511}, {1, 272}, {2, 186}, {3, 141}, {8, 63}, {32, 17}, {128, 4}, {256, 2}};
  start(4, 4, 33, false);
  reset_arena(model);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const Link first = allocate_node(model, c.n);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first % kPageBytes, 4u);
    EXPECT_EQ(node_slots(model, first), c.n);
    for (uint32_t j = 1; j < c.per_page; ++j)
      ASSERT_EQ(allocate_node(model, c.n), first + j * node_bytes(c.n)) << j;
    EXPECT_LE(4 + c.per_page * node_bytes(c.n), kPageBytes);
    // One node more than the page holds forces a new page, whose first node again lies 4 bytes in.
    const Link next = allocate_node(model, c.n);
    EXPECT_EQ(next, page_of(first) + kPageBytes + 4) << "pages are handed out in ascending order";
  }
}

TEST_F(Arena, ResetReusesChunksInTheOrderObtained) {
  start(4, 3);
  ASSERT_EQ(model.arena.chunks_obtained, 1);
  EXPECT_EQ(model.arena.chunks_in_use, 1);
  EXPECT_EQ(model.ladder.root_node, model.arena.chunk_list[0] + 4);
  // A chunk holds 256 pages and the root's page is the first, so 255 more use it up and the next
  // page needs a second chunk.
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  const Link second = take_page();
  ASSERT_EQ(model.arena.chunks_obtained, 2);
  EXPECT_EQ(second, model.arena.chunk_list[1]);
  EXPECT_FALSE(is_window_cell(second));

  ASSERT_TRUE(reset_model(model));
  EXPECT_EQ(model.ladder.root_node, model.arena.chunk_list[0] + 4);
  EXPECT_EQ(model.arena.chunks_in_use, 1);
  // A reset keeps the chunks already obtained and only starts their use again from the first.
  EXPECT_EQ(model.arena.chunks_obtained, 2);
  EXPECT_EQ(model.arena.node_edge, model.window.base + model.window.size);
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  set_chunk_refusal(model.space, 0);  // reuse must not ask the system
  EXPECT_EQ(take_page(), model.arena.chunk_list[1]);
  EXPECT_EQ(model.arena.chunks_in_use, 2);
  EXPECT_EQ(model.arena.chunks_obtained, 2);
}

TEST_F(Arena, BudgetZeroLendsTheWindowTop) {
  start(4, 0);
  EXPECT_EQ(model.arena.chunks_obtained, 0);
  EXPECT_EQ(model.arena.chunks_in_use, 0);
  // In a window of 4 MiB the edge drops to base + 3 MiB, and the root's page starts there.
  EXPECT_EQ(model.arena.node_edge, model.window.base + model.window.size - kMiB);
  EXPECT_EQ(model.ladder.root_node, model.arena.node_edge + 4);
  EXPECT_FALSE(is_window_cell(model.ladder.root_node));
}

TEST_F(Arena, RefusedChunkFallsBackToTheWindow) {
  start(4, 4);
  // Set after start, which has already obtained the first chunk.
  set_chunk_refusal(model.space, 0);
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  const Link page = take_page();
  EXPECT_EQ(page, model.window.base + model.window.size - kMiB);
  EXPECT_EQ(model.arena.node_edge, page);
  EXPECT_EQ(model.arena.chunks_obtained, 1);
  EXPECT_EQ(model.arena.chunks_in_use, 1);
  // A refusal does not lower the budget, which is what lets a later request try the system again.
  EXPECT_EQ(model.arena.chunk_budget, 4);
  EXPECT_FALSE(model.arena.out_of_memory);

  // The system is asked again for the next chunk.
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  // -1 lifts the refusal. The megabyte lent meanwhile took no entry in chunk_list, so the new
  // chunk becomes entry 1.
  set_chunk_refusal(model.space, -1);
  EXPECT_EQ(take_page(), model.arena.chunk_list[1]);
  EXPECT_EQ(model.arena.chunks_obtained, 2);
}

TEST_F(Arena, WindowNeverLendsTheCurrentCellOrBelow) {
  start(3, 0);
  ASSERT_EQ(model.arena.node_edge, model.window.base + 2 * kMiB);
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);

  model.window.current_cell = model.arena.node_edge - kMiB;  // would be the lowest byte lent
  EXPECT_EQ(allocate_node(model, 7), 0u);
  EXPECT_TRUE(model.arena.out_of_memory);
  EXPECT_EQ(model.arena.node_edge, model.window.base + 2 * kMiB);

  // The megabyte to lend starts at base + 1 MiB. A current cell on that byte blocks the loan; one
  // byte lower, it goes through.
  model.window.current_cell -= 1;
  const Link node = allocate_node(model, 7);
  EXPECT_EQ(node, model.window.base + kMiB + 4);
  EXPECT_EQ(model.arena.node_edge, model.window.base + kMiB);
  EXPECT_TRUE(model.arena.out_of_memory) << "only a reset clears the flag";

  // Nothing at all is left below: the window's first megabyte holds the text.
  model.window.current_cell = model.window.base;
  // The class-7 node took the first page of the lent megabyte, so 255 more empty it. The next loan
  // would start at base, where the current cell is, and is refused.
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  EXPECT_EQ(take_page(), 0u);
  EXPECT_EQ(model.arena.node_edge, model.window.base + kMiB);

  // A free list still serves after the flag is set.
  free_node(model, node, 7);
  EXPECT_EQ(allocate_node(model, 7), node);

  ASSERT_TRUE(reset_model(model));
  EXPECT_FALSE(model.arena.out_of_memory);
}

// During a replay the bytes above the current cell, up to text_top, are
// still needed and are not lent either.
TEST_F(Arena, WindowNeverLendsTextStillToBeReplayed) {
  start(3, 0);
  for (int i = 1; i < 256; ++i) ASSERT_NE(take_page(), 0u);
  model.window.current_cell = model.window.base + 10;
  // The current cell is far below, so text_top alone blocks the loan here, with the same one-byte
  // limit.
  model.window.text_top = model.arena.node_edge - kMiB;
  EXPECT_EQ(allocate_node(model, 7), 0u);
  EXPECT_TRUE(model.arena.out_of_memory);
  model.window.text_top -= 1;
  EXPECT_EQ(allocate_node(model, 7), model.window.base + kMiB + 4);
}

TEST_F(Arena, FreedNodesComeBackLastInFirstOut) {
  start(4, 4);
  const Link a = allocate_node(model, 5), b = allocate_node(model, 5), c = allocate_node(model, 5);
  ASSERT_EQ(b, a + node_bytes(5));
  free_node(model, a, 5);
  EXPECT_EQ(allocate_node(model, 5), a);
  free_node(model, c, 5);
  // a is freed last and so comes back first, then c. After both, the list goes on with the page's
  // next unused node, right after c.
  free_node(model, a, 5);
  EXPECT_EQ(allocate_node(model, 5), a);
  EXPECT_EQ(allocate_node(model, 5), c);
  EXPECT_EQ(allocate_node(model, 5), c + node_bytes(5));
}

TEST_F(Arena, FreeBytesCountNodesOnTheLists) {
  start(4, 4);
  EXPECT_EQ(free_node_bytes(model), 4080u);  // the root's page: 510 class-0 nodes
  const Link a = allocate_node(model, 1);
  // A class-1 page holds 272 nodes of 15 bytes; one is in use, so 271 are counted.
  EXPECT_EQ(free_node_bytes(model), 4080u + 271u * 15u);
  free_node(model, a, 1);
  const Link big = allocate_node(model, 256);
  // The class-1 node is back on its list, and the class-256 page has one of its two nodes left.
  EXPECT_EQ(free_node_bytes(model), 4080u + 272u * 15u + 1800u);
  free_node(model, big, 256);
  EXPECT_EQ(free_node_bytes(model), 4080u + 272u * 15u + 2u * 1800u);
  ASSERT_TRUE(reset_model(model));
  // The reset drops the lists of the other classes, leaving just the root's fresh page.
  EXPECT_EQ(free_node_bytes(model), 4080u);
}

TEST_F(Arena, BudgetIsHeldToTheChunkListsRoom) {
  start(4, 0, 33, false);
  // Budgets outside 0 to kChunkListRoom are clamped, so chunk_list cannot be asked to hold more
  // entries than it has room for.
  arena_start_run(model, 65535);
  EXPECT_EQ(model.arena.chunk_budget, kChunkListRoom);
  arena_start_run(model, -5);
  EXPECT_EQ(model.arena.chunk_budget, 0);
  EXPECT_EQ(model.arena.chunks_obtained, 0);
}

}  // namespace
}  // namespace zem::test

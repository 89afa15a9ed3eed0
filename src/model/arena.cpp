// Node memory: 1 MiB chunks cut into 4 KiB pages, one size class per page,
// a free list per class. Chunks come from this run's earlier chunks, then
// from the system within the budget, then from the top of the history window.
#include <algorithm>
#include <iterator>

#include "model/model.h"

namespace zem {

namespace {

constexpr uint32_t kPageHeaderBytes = 4;  // the page's class word
constexpr uint32_t kPagesPerChunk = kChunkBytes / kPageBytes;

inline Link window_end() { return window.base + window.size; }

// Makes the chunk's pages the page free list, lowest page first.
void cut_chunk(Link chunk) {
  for (uint32_t j = 0; j + 1 < kPagesPerChunk; ++j) {
    Link page = chunk + j * kPageBytes;
    store32(at(page), page + kPageBytes);
  }
  store32(at(chunk + (kPagesPerChunk - 1) * kPageBytes), 0);
  arena.page_free_list = chunk;
}

// Fills the page free list; false (and out_of_memory) when no source is left.
bool acquire_chunk() {
  Link chunk = 0;
  if (arena.chunks_in_use < arena.chunks_obtained) {
    chunk = arena.chunk_list[arena.chunks_in_use++];
  } else if (arena.chunks_obtained < arena.chunk_budget &&
             arena.chunks_obtained < kChunkListRoom) {
    chunk = chunk_obtain();
    if (chunk) {
      arena.chunk_list[arena.chunks_obtained++] = chunk;
      ++arena.chunks_in_use;
    } else {
      arena.chunk_refused = true;
    }
  }
  if (!chunk) {
    // Borrow the window's top, but never the megabyte that holds the
    // current cell or anything below it: that is text. During a replay the
    // bytes still to be replayed lie above the current cell, up to text_top.
    const Link edge = arena.node_edge;
    const Link text_end = std::max(window.current_cell, window.text_top);
    if (edge - window.base < kChunkBytes || edge - kChunkBytes <= text_end) {
      arena.out_of_memory = true;
      return false;
    }
    arena.node_edge = edge - kChunkBytes;
    chunk = arena.node_edge;
  }
  cut_chunk(chunk);
  return true;
}

}  // namespace

void arena_start_run(int32_t chunk_budget) {
  arena.chunk_budget = std::clamp(chunk_budget, int32_t{0}, int32_t{kChunkListRoom});
  std::fill(std::begin(arena.chunk_list), std::end(arena.chunk_list), Link{0});
  arena.chunks_obtained = 0;
  arena.chunk_refused = false;
  reset_arena();
}

void reset_arena() {
  std::fill(std::begin(arena.free_lists), std::end(arena.free_lists), Link{0});
  arena.page_free_list = 0;
  arena.chunks_in_use = 0;
  arena.out_of_memory = false;
  arena.node_edge = window_end();
}

Link allocate_node_from_page(int n) {
  Link node = arena.free_lists[n];
  if (!node) {
    if (!arena.page_free_list && !acquire_chunk()) return 0;
    Link page = arena.page_free_list;
    arena.page_free_list = load32(at(page));
    store32(at(page), uint32_t(n));
    // Thread the page's nodes in ascending order; the class list was empty.
    const uint32_t size = node_bytes(n);
    const uint32_t count = (kPageBytes - kPageHeaderBytes) / size;
    node = page + kPageHeaderBytes;
    Link last = node + (count - 1) * size;
    for (Link p = node; p != last; p += size) store32(at(p), p + size);
    store32(at(last), 0);
  }
  arena.free_lists[n] = load32(at(node));
  return node;
}

uint32_t free_node_bytes() {
  uint32_t bytes = 0;
  for (int n = 0; n < kClasses; ++n) {
    const uint32_t size = node_bytes(n);
    for (Link p = arena.free_lists[n]; p; p = load32(at(p))) bytes += size;
  }
  return bytes;
}

}  // namespace zem

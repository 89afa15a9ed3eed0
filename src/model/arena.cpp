// Node memory: 1 MiB chunks cut into 4 KiB pages, one size class per page,
// a free list per class. Chunks come from this run's earlier chunks, then
// from the system within the budget, then from the top of the history m.window.
#include <algorithm>
#include <iterator>

#include "model/model.h"

namespace zem {

namespace {

constexpr uint32_t kPageHeaderBytes = 4;  // the page's class word
constexpr uint32_t kPagesPerChunk = kChunkBytes / kPageBytes;

inline Link window_end(const Model& m) { return m.window.base + m.window.size; }

// Makes the chunk's pages the page free list, lowest page first.
void cut_chunk(Model& m, Link chunk) {
  for (uint32_t j = 0; j + 1 < kPagesPerChunk; ++j) {
    Link page = chunk + j * kPageBytes;
    store32(at(m, page), page + kPageBytes);
  }
  store32(at(m, chunk + (kPagesPerChunk - 1) * kPageBytes), 0);
  m.arena.page_free_list = chunk;
}

// Fills the page free list; false (and out_of_memory) when no source is left.
bool acquire_chunk(Model& m) {
  Link chunk = 0;
  if (m.arena.chunks_in_use < m.arena.chunks_obtained) {
    chunk = m.arena.chunk_list[m.arena.chunks_in_use++];
  } else if (m.arena.chunks_obtained < m.arena.chunk_budget &&
             m.arena.chunks_obtained < kChunkListRoom) {
    chunk = chunk_obtain(m.space);
    if (chunk) {
      m.arena.chunk_list[m.arena.chunks_obtained++] = chunk;
      ++m.arena.chunks_in_use;
    } else {
      m.arena.chunk_refused = true;
    }
  }
  if (!chunk) {
    // Borrow the window's top, but never the megabyte that holds the
    // current cell or anything below it: that is text. During a replay the
    // bytes still to be replayed lie above the current cell, up to text_top.
    const Link edge = m.arena.node_edge;
    const Link text_end = std::max(m.window.current_cell, m.window.text_top);
    if (edge - m.window.base < kChunkBytes || edge - kChunkBytes <= text_end) {
      m.arena.out_of_memory = true;
      return false;
    }
    m.arena.node_edge = edge - kChunkBytes;
    chunk = m.arena.node_edge;
  }
  cut_chunk(m, chunk);
  return true;
}

}  // namespace

void arena_start_run(Model& m, int32_t chunk_budget) {
  m.arena.chunk_budget = std::clamp(chunk_budget, int32_t{0}, int32_t{kChunkListRoom});
  std::fill(std::begin(m.arena.chunk_list), std::end(m.arena.chunk_list), Link{0});
  m.arena.chunks_obtained = 0;
  m.arena.chunk_refused = false;
  reset_arena(m);
}

void reset_arena(Model& m) {
  std::fill(std::begin(m.arena.free_lists), std::end(m.arena.free_lists), Link{0});
  std::fill(std::begin(m.arena.still_tails), std::end(m.arena.still_tails), StillTail{});
  m.arena.page_free_list = 0;
  m.arena.chunks_in_use = 0;
  m.arena.out_of_memory = false;
  m.arena.node_edge = window_end(m);
}

Link allocate_node_from_page(Model& m, int n) {
  Link node = m.arena.free_lists[n];
  if (!node) {
    if (!m.arena.page_free_list && !acquire_chunk(m)) return 0;
    Link page = m.arena.page_free_list;
    m.arena.page_free_list = load32(at(m, page));
    store32(at(m, page), uint32_t(n));
    // Thread the page's nodes in ascending order; the class list was empty.
    const uint32_t size = node_bytes(n);
    const uint32_t count = (kPageBytes - kPageHeaderBytes) / size;
    node = page + kPageHeaderBytes;
    Link last = node + (count - 1) * size;
    for (Link p = node; p != last; p += size) store32(at(m, p), p + size);
    store32(at(m, last), 0);
  }
  m.arena.free_lists[n] = load32(at(m, node));
  return node;
}

uint32_t free_node_bytes(const Model& m) {
  uint32_t bytes = 0;
  for (int n = 0; n < kClasses; ++n) {
    const uint32_t size = node_bytes(n);
    for (Link p = m.arena.free_lists[n]; p; p = load32(at(m, p))) bytes += size;
  }
  return bytes;
}

}  // namespace zem

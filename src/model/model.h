// Context model: packed statistics, node memory shared with the history
// window, the update of one context node, and the ladder of active contexts.
//
// Node layout (8 + 7n bytes, n = slot count = the class of the node's page):
//   +0 best_total  +2 best_count  +4 hit_total  +6 hit_count   (PackedCount)
//   +8 + 7j: slot j = symbol (u8), prob (PackedProb, u16), link (u32)
// All multi-byte fields are little-endian and unaligned; use load16/store16.
//
// A link in [window.base, arena.node_edge) is a window cell; any other
// non-zero link is a node.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace zem {

// ---- Packed statistics -----------------------------------------------------

using PackedCount = uint16_t;  // float pattern = v * 4096 + kCountBase
using PackedProb = uint16_t;   // float pattern = v * 4096 + kProbBase

// The float patterns that packed value 0 stands for: 0.5 for a count, 2^-31
// (the floor) for a probability. Every unpacking, scalar or in lanes, adds
// its base to the value shifted left by 12.
constexpr int32_t kCountBase = 0x3F000000;
constexpr int32_t kProbBase = 0x30000000;

inline float bits_to_float(uint32_t b) { float f; std::memcpy(&f, &b, 4); return f; }
inline uint32_t float_to_bits(float f) { uint32_t b; std::memcpy(&b, &f, 4); return b; }

inline float unpack_count(PackedCount v) {
  return bits_to_float(uint32_t{v} * 4096u + uint32_t{kCountBase});
}
inline float unpack_prob(PackedProb v) {
  return bits_to_float(uint32_t{v} * 4096u + uint32_t{kProbBase});
}
inline PackedCount pack_count(float x) {
  return static_cast<PackedCount>((float_to_bits(x) + 0x01000000u) >> 12);
}
// Everything at or below 2^-31 (zero and all negatives too) packs to 0.
// Written without a branch: the node update packs every slot of a node, and
// whether a probability has reached the floor is data the branch predictor
// cannot learn. Subtracting the base keeps the same low 16 bits.
inline PackedProb pack_prob(float x) {
  const int32_t b = static_cast<int32_t>(float_to_bits(x));
  const int32_t floored = b > kProbBase ? b : kProbBase;
  return static_cast<PackedProb>(static_cast<uint32_t>(floored - kProbBase) >> 12);
}

// ---- Node layout -------------------------------------------------------------

constexpr int kHeaderBytes = 8;
constexpr int kSlotBytes = 7;
constexpr uint32_t kPageBytes = 4096;
constexpr int kClasses = 257;

inline uint32_t node_bytes(int n) { return kHeaderBytes + kSlotBytes * uint32_t(n); }

// ---- History window (as node memory sees it) ---------------------------------

struct HistoryWindow {
  Link base = 0;          // cell 0
  uint32_t size = 0;      // window_mb * 1 MiB
  Link current_cell = 0;  // cell of the byte being modelled
  Link origin_link = 0;   // base - window_origin (mod 2^32): position p is at origin_link + p
  // Highest cell holding bytes still needed: current_cell, or above it during
  // a replay, the cell of the last position already coded. Node memory must
  // not be lent the window at or below this cell.
  Link text_top = 0;
};

// ---- Still tails ---------------------------------------------------------------

// The decay (decay_probs) leaves some small probabilities exactly as they
// are: 0 for every factor u, and for u in [0.5, 1 - 2^-11], 1 - u = T * 2^-24,
// a probability m * 2^-24 when
//   m even:           2mT < 2^24
//   m = 3 (mod 4):    2^24 < 2(m + 1)T < 3 * 2^24
// and no other. 1 + p is exact for even m; for odd m it is a tie that goes to
// the even neighbour, 1 + (m + 1) * 2^-24 when m = 3 (mod 4). With m' that
// numerator, (1 + p) * u lies below 1 and rounds to u + round(m'u) * 2^-24;
// subtracting u is exact, and the bounds say round(m'u) = m with no tie.
// Probabilities not seen for long sink to such values and sit there, mostly
// at the end of large nodes, and the update skips that tail.
//
// The bounds of a set of such values: the largest m' of the even ones, the
// smallest and largest m' of the odd ones (0: none of that kind).
struct StillBounds {
  uint16_t even_max;
  uint16_t odd_min;
  uint16_t odd_max;
};

// T for a factor u, or 0 when u is outside [0.5, 1 - 2^-11] (only 0 is then
// known to stay).
inline uint32_t still_step(float u) {
  if (!(u >= 0.5f && u <= 1.0f - 0x1p-11f)) return 0;
  return uint32_t((1.0f - u) * 0x1p24f);  // exact: 1 - u is a multiple of 2^-24
}

// The steps T a set holds under, lo <= T <= hi: the bounds turned into
// limits on T by division, once for a set, so that the update tests a new
// step (which mostly differs from the last) with two compares.
struct StillRange {
  uint32_t lo, hi;
};

inline StillRange still_range(const StillBounds& b) {
  if (b.even_max == 0 && b.odd_max == 0) return StillRange{0, UINT32_MAX};
  StillRange r{1, UINT32_MAX};  // T = 0: only 0 stays
  if (b.even_max != 0) r.hi = ((1u << 24) - 1) / (2u * b.even_max);  // 2mT < 2^24
  if (b.odd_max != 0) {
    r.lo = std::max(r.lo, (1u << 24) / (2u * b.odd_min) + 1);           // 2m'T > 2^24
    r.hi = std::min(r.hi, ((3u << 24) - 1) / (2u * b.odd_max));         // 2m'T < 3 * 2^24
  }
  return r;
}

inline bool still_within(const StillRange& r, uint32_t t) { return t >= r.lo && t <= r.hi; }

// The factors u whose steps lie in a range, low <= u <= high: u = 1 - T * 2^-24
// exactly for the steps a set of values other than 0 can stay under (T from
// 2^13 to 2^23), and outside them only 0 stays. The update tests a factor
// against them without working out its step.
struct StillFactors {
  float low, high;
};

inline StillFactors still_factors(const StillRange& r) {
  if (r.lo == 0) return StillFactors{-1.0f, 2.0f};  // 0 alone: every factor
  const uint32_t a = std::max(r.lo, 1u << 13), b = std::min(r.hi, 1u << 23);
  if (a > b) return StillFactors{2.0f, -1.0f};
  return StillFactors{1.0f - float(b) * 0x1p-24f, 1.0f - float(a) * 0x1p-24f};
}

// Whether every value of the set stays under step T.
inline bool still_holds(const StillBounds& b, uint32_t t) { return still_within(still_range(b), t); }

// Adds v to the set if it stays under step T (and T to the set's bounds);
// false, leaving the set as it was, if v is not known to stay.
inline bool still_add(StillBounds& b, PackedProb v, uint32_t t) {
  if (v == 0) return true;
  // v = m * 2^-24 with m < 2^12: the exponent bits e = v >> 11 in [7, 18],
  // the mantissa bits under 2^(18 - e) clear, m = (2048 + f) >> (18 - e).
  if (t == 0 || v < 7 * 2048 || v >= 19 * 2048) return false;
  const uint32_t shift = 18 - (uint32_t{v} >> 11);
  const uint32_t f = v & 2047u;
  if (f & ((1u << shift) - 1)) return false;
  const uint32_t m = (2048u + f) >> shift;
  const uint64_t t2 = uint64_t{t} * 2;
  if ((m & 1) == 0) {
    if (m * t2 >= (uint64_t{1} << 24)) return false;
    b.even_max = uint16_t(std::max<uint32_t>(b.even_max, m));
    return true;
  }
  if ((m & 3) != 3) return false;
  const uint32_t m1 = m + 1;
  if (m1 * t2 <= (uint64_t{1} << 24) || m1 * t2 >= (uint64_t{3} << 24)) return false;
  b.odd_min = uint16_t(b.odd_max == 0 ? m1 : std::min<uint32_t>(b.odd_min, m1));
  b.odd_max = uint16_t(std::max<uint32_t>(b.odd_max, m1));
  return true;
}

// The run of slots that stay under step T ending at slot `end` (exclusive),
// found from the end down: returns its first slot, with b extended by its
// values. `probs` is the prob field of slot 0, the others kSlotBytes apart.
int still_run(const uint8_t* probs, int end, uint32_t t, StillBounds& b);
// The same with AVX2 (see wide_decay_available), reading only the bytes from
// probs to the end of probability end - 1.
int still_run_wide(const uint8_t* probs, int end, uint32_t t, StillBounds& b);

// What the update knows of a node of kStillMinSlots or more: slots `start`
// to the end (none if it is the slot count) hold values that stay under the
// factors `factors`. Direct-mapped by node; an entry for another node (or
// none) means nothing is known.
struct StillTail {
  Link node;
  uint16_t start;
  StillFactors factors;
};
constexpr int kStillMinSlots = 40;
constexpr int kStillTailBits = 12;

inline uint32_t still_index(Link node) { return (node * 2654435761u) >> (32 - kStillTailBits); }

// ---- Node arena --------------------------------------------------------------

constexpr int kChunkListRoom = 4160;

struct NodeArena {
  Link free_lists[kClasses];
  Link page_free_list;
  Link chunk_list[kChunkListRoom];
  int32_t chunks_obtained;
  int32_t chunks_in_use;
  Link node_edge;
  bool out_of_memory;
  int32_t chunk_budget;  // chunks that may be obtained from the system (memory_mb)
  bool chunk_refused;    // the system refused a chunk during this run
  StillTail still_tails[1 << kStillTailBits];  // cleared with the free lists
};

// ---- Context ladder ------------------------------------------------------------

constexpr int kLadderRoom = 2112;

struct ContextLadder {
  uint8_t* holders[kLadderRoom];  // entry k: holder of the order-k node
  int32_t active_orders;
  int32_t found_order;
  int32_t model_order;            // cap on active_orders (model order plus one)
  Link root_node;
  // Where each symbol sits among the root's slots, as the update leaves it:
  // a hint that spares most searches of the root, the node with the most
  // slots, which every byte searches at least twice. Checked before every
  // use, so that a stale entry only costs the search it would have spared.
  uint8_t root_slot[256];
};

// ---- The model of one run ------------------------------------------------------

// Everything the context model of one run changes: its link space (window and
// node chunks), the window's bookkeeping, the node arena, the ladder, and the
// update rates in the form the update reads them. The caller owns it; every
// model function takes it. Zero-initialised ({}), it holds nothing yet.
struct Model {
  LinkSpace space;
  HistoryWindow window;
  NodeArena arena;
  ContextLadder ladder;
  // The rates of every table entry as the statistics lanes use them,
  // {1 - best, 1 - best, 1 - hit_total, 1 - hit_count}: one load per update
  // instead of three loads, three subtractions and the shuffles.
  alignas(16) float rate_lanes[8][8][8][4];
  // Whether the decay of large nodes and the root's long moves to front run
  // the AVX2 kernels: the processor's answer, taken with the rates at every
  // reset.
  bool wide_decay;
  // 1.0 in every lane, set with the rates: the update reads it as an
  // operand, where a constant would be built again from a scalar at every
  // node.
  alignas(16) float ones[4];
};

inline uint8_t* at(const Model& m, Link a) { return m.space.base + a; }
// The holder of the root: the ladder's holder of order 0.
inline uint8_t* root_holder(Model& m) { return reinterpret_cast<uint8_t*>(&m.ladder.root_node); }

// Slot count of a node: the class word at the start of its page.
inline int node_slots(const Model& m, Link node) {
  return int(load32(at(m, node & ~(kPageBytes - 1))));
}
inline uint8_t* slot_at(const Model& m, Link node, int j) {
  return at(m, node) + kHeaderBytes + kSlotBytes * j;
}

#if ZEM_SSE2
// Of a node's n slots (n >= 4), the last one or two by the 16-byte load that
// ends where the node does, their symbols at byte offsets 2 and 9: the index
// of key's symbol, or n. Slot n - 2 may have been looked at already, and then
// holds another symbol.
[[gnu::always_inline]] inline int find_in_last_two(const uint8_t* slots, int n, __m128i key) {
  const __m128i bytes =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots + kSlotBytes * n - 16));
  const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, key)) & 0x204;
  return hit ? n - 2 + (__builtin_ctz(unsigned(hit)) >> 3) : n;  // bit 2 or 9
}
#endif

// Index of `symbol` among the n slots of `node`, or n. Linear from slot 0,
// where the move to front keeps the likely symbols; a miss scans the whole
// node, which at the low orders holds most byte values seen so far. Hot: the
// update and the candidate walk search nodes for every byte.
// `p` is the node's address, at(m, node). No load reads outside the node, so
// that its place in the page does not matter.
inline int find_slot_at(const uint8_t* p, int n, int symbol) {
  const uint8_t* slots = p + kHeaderBytes;
  // Most searches end in the first few slots: test those one by one, with
  // the slot count checked once for all of them where the node has them.
  constexpr int kFirst = 4;
  if (n < kFirst) {
    int j = 0;
    while (j < n && slots[kSlotBytes * j] != symbol) ++j;
    return j;
  }
  int j = 0;
  for (; j < kFirst; ++j)
    if (slots[kSlotBytes * j] == symbol) return j;
#if ZEM_SSE2
  // Then three symbol bytes (offsets 0, 7, 14) per 16-byte load while the
  // load ends within the node, and the last one or two slots by a load that
  // ends where the node does (their symbols at offsets 2 and 9).
  const __m128i key = _mm_set1_epi8(char(symbol));
  const uint8_t* s = slots + kSlotBytes * kFirst;
  for (; j <= n - 3; j += 3, s += 3 * kSlotBytes) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, key)) & 0x4081;
    if (hit) return j + ((__builtin_ctz(unsigned(hit)) + 2) >> 3);  // bit 0, 7 or 14
  }
  return j < n ? find_in_last_two(slots, n, key) : n;
#else
  while (j < n && slots[kSlotBytes * j] != symbol) ++j;
  return j;
#endif
}

inline int find_slot(const Model& m, Link node, int n, int symbol) {
  return find_slot_at(at(m, node), n, symbol);
}

// find_slot for the root (n slots at p), through the ladder's hint.
inline int find_root_slot_at(const Model& m, const uint8_t* p, int n, int symbol) {
  const int j = m.ladder.root_slot[symbol];
  if (j < n && p[kHeaderBytes + kSlotBytes * j] == symbol) return j;
  return find_slot_at(p, n, symbol);
}
inline int find_root_slot(const Model& m, Link root, int n, int symbol) {
  return find_root_slot_at(m, at(m, root), n, symbol);
}

inline Link cell_of(const Model& m, uint32_t position) { return m.window.origin_link + position; }

// ---- Node memory -------------------------------------------------------------

// Forgets every chunk of an earlier run (chunk_list emptied); call once per run
// after the window is obtained and before the first reset_model.
void arena_start_run(Model& m, int32_t chunk_budget);
// allocate_node with an empty free list: takes a page (and a chunk if need be).
Link allocate_node_from_page(Model& m, int n);
// 0 when no memory (out_of_memory set). The free-list pop is inline: the
// update allocates a node for every new symbol and every new child.
inline Link allocate_node(Model& m, int n) {
  const Link node = m.arena.free_lists[n];
  if (!node) return allocate_node_from_page(m, n);
  m.arena.free_lists[n] = load32(at(m, node));
  return node;
}
inline void free_node(Model& m, Link node, int n) {
  StillTail& tail = m.arena.still_tails[still_index(node)];
  if (tail.node == node) tail.node = 0;
  store32(at(m, node), m.arena.free_lists[n]);
  m.arena.free_lists[n] = node;
}
void reset_arena(Model& m);
uint32_t free_node_bytes(const Model& m);

// ---- Context node update -----------------------------------------------------

// Indexed [min(found_order,7)][min(active_orders-1,7)][min(order,7)].
// The update reads them in a form of its own (Model::rate_lanes), made by
// load_rate_tables at every model reset: a change to the tables takes effect
// at the next reset. Written only by the tuning tool, between runs.
extern float best_rate[8][8][8];
extern float hit_total_rate[8][8][8];
extern float hit_count_rate[8][8][8];
void load_rate_tables(Model& m);

// A holder is the 4-byte place that holds a node's link: &root_node or a slot's
// link field. Returns the holder of the next-longer context, or nullptr.
uint8_t* update_node(Model& m, uint8_t* holder, int symbol, int order);

// update_node for orders active_orders - 1 down to 0, as advance_ladder needs:
// ladder.holders[k + 1] gets each result, and a failure at order k lowers
// active_orders to k for the orders below.
void update_ladder_nodes(Model& m, int symbol);

// The two arithmetic kernels of the update, with a portable scalar version
// of each that gives the same bits. `node` is a node's header; `probs` is the
// prob field of its first slot, the others following kSlotBytes apart.
// Statistics: best_total, best_count, hit_total, hit_count as in the update
// (u1 = 1 - best rate, u2 = 1 - hit_total rate, u3 = 1 - hit_count rate).
void update_statistics(uint8_t* node, float u1, float u2, float u3, bool eq, bool hit);
void update_statistics_scalar(uint8_t* node, float u1, float u2, float u3, bool eq, bool hit);
// Decay of `count` probabilities: prob <- pack_prob(((p + 1) * u) - u).
void decay_probs(uint8_t* probs, int count, float u);
void decay_probs_scalar(uint8_t* probs, int count, float u);
// The same decay with AVX2 (which the processor must have: see
// wide_decay_available), reading and writing only the bytes from probs to
// the end of the last probability.
void decay_probs_wide(uint8_t* probs, int count, float u);
bool wide_decay_available();

// ---- Context ladder and model reset ------------------------------------------

inline Link ladder_node(const Model& m, int k) { return load32(m.ladder.holders[k]); }

// The predictor's per-order tables and the ladder hold at most this many
// orders; a larger model_order (a damaged header) is held to it.
constexpr int32_t kMaxActiveOrders = 2048;
static_assert(kMaxActiveOrders < kLadderRoom);

// Inline: it runs once per byte, and the call costs as much as its body.
inline void advance_ladder(Model& m, int symbol) {
  // Highest order first, each result the next order's holder; a failure
  // shortens the ladder (update.cpp keeps this loop next to the update).
  update_ladder_nodes(m, symbol);
  m.ladder.holders[0] = root_holder(m);
  const int32_t cap = std::min(m.ladder.model_order, kMaxActiveOrders);
  m.ladder.active_orders = std::max(0, std::min(cap, m.ladder.active_orders + 1));
}
// False when the root cannot be allocated (no chunk and no free window top).
bool reset_model(Model& m);

}  // namespace zem

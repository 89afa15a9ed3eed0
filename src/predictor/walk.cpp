// The candidate walk: byte values in context-tree order, each a yes-or-no
// decision with a frequency out of kTotal, until the coded byte is reached.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "coder/coder.h"
#include "model/model.h"
#include "predictor/predictor.h"

namespace zem {

namespace {

constexpr uint32_t kBudget = kTotal - 512;  // the 512 absorb the +1s and rounding
constexpr int kPhaseOneLimit = 5;
// Phase-2 candidates drawn without the full list. Few: each costs a search
// of every lower node. The more the nodes hold, the more the pass they may
// spare costs: on one file at a time the fewer the better, but on a tar of
// the benchmark corpus, whose low orders have seen many files, three or four
// (instructions with 0, 2, 3 and 4 draws: tar 30,323M, 30,252M, 30,208M,
// 30,190M; alice29.txt 531.2M, 533.9M, 535.0M; kennedy.xls 9,604M, 9,648M,
// 9,668M).
constexpr int kLazyDraws = 3;
// Order 1's row of the matrix is filled before phase 1 (see walk) from nodes
// of this many slots: random 1 MiB 1.65 s with none, 1.53 s from 48 slots,
// 1.47 s from 128 (minimum of 7 alternating rounds), the corpus tar alike
// from 48 and 128; text rarely gets there (alice29.txt, kennedy.xls and ptt5
// within 0.02% of instructions).
constexpr int kEarlyRowSlots = 128;
// The late ranks go eight at a time (walk_late_wide) in nodes with this many
// slots left, one at a time in smaller ones, where a block would hold a few
// candidates for its whole cost: alice29.txt 545.6M instructions with
// blocks everywhere, 538.2M from 32 slots on.
constexpr int kWideLateSlots = 32;
// Which of the allotment's stops a walk can meet: an encode's symbol or a
// decode's target.
constexpr int kBySymbol = 1;
constexpr int kByTarget = 2;

inline uint16_t slot_prob(const Model& m, Link node, int j) {
  return load16(slot_at(m, node, j) + 1);
}

// Index of s among the n slots of `node`, or n: find_slot_at's search from
// slot kFrom, with the slot worked out from the load's address, which here
// costs fewer instructions than a counted index (and in the update more).
// Past the first eight slots, each tested alone (most searches end there:
// alice29.txt 0.34% fewer instructions than with four, kennedy.xls 0.57%),
// three slots a 16-byte load while the load ends within the node (from slot
// j while j + 3 <= n), then the last one or two slots by a load that ends
// where the node does, their symbols at byte offsets 2 and 9. No load reads
// outside the node.
// From slot kFrom: 1 where slot 0 is known to hold another symbol.
template <int kFrom>
[[gnu::always_inline]] inline int find_lower_slot(const Model& m, Link node, int n, int s) {
  const uint8_t* const slots = at(m, node) + kHeaderBytes;
  constexpr int kFirst = 8;
  if (n < kFirst) {
    int j = kFrom;
    while (j < n && slots[kSlotBytes * j] != s) ++j;
    return j;
  }
  int j = kFrom;
  for (; j < kFirst; ++j)
    if (slots[kSlotBytes * j] == s) return j;
#if ZEM_SSE2
  const __m128i key = _mm_set1_epi8(char(s));
  const uint8_t* slot = slots + kSlotBytes * kFirst;
  const uint8_t* const last = slots + kSlotBytes * (n - 3);  // the last load that fits
  for (; slot <= last; slot += 3 * kSlotBytes) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot));
    const int hit = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, key)) & 0x4081;
    if (hit)  // bit 0, 7 or 14
      return int(slot - slots) / kSlotBytes + ((__builtin_ctz(unsigned(hit)) + 2) >> 3);
  }
  return slot < slots + kSlotBytes * n ? find_in_last_two(slots, n, key) : n;
#else
  while (j < n && slots[kSlotBytes * j] != s) ++j;
  return j;
#endif
}

// Probability of s in `node`, whose first symbol is another, searched from
// slot 1. The ladder's nesting puts every top-node symbol in every lower
// node; should it ever fail, the floor stands in so that nothing is read
// beyond the node.
[[gnu::always_inline]] inline float find_prob(const Model& m, Link node, int n, int s) {
  const int j = find_lower_slot<1>(m, node, n, s);
  return j < n ? unpack_prob(slot_prob(m, node, j)) : unpack_prob(0);
}

// The mass's sum for candidate s of order h: its products from order 0 up
// to h, in that order, with orders 0 and 1's weights and rows as the caller
// holds them. It starts at the first product: no weight is negative and no
// probability is 0, so adding it to 0 would leave it as it is. kKind: 0 or 1
// when h is that order, 2 when h is 2 or more, kAnyOrder for any h. The
// early ranks, the late ranks one at a time and their blocks all sum here,
// so that they add the same products in the same order.
constexpr int kAnyOrder = 3;
template <int kKind>
[[gnu::always_inline]] inline float order_sum(const OrderMix& mix, const float (*matrix)[256],
                                              float w0, const float* probs0, float w1,
                                              const float* probs1, int s, int h) {
  float j = w0 * probs0[s];
  if constexpr (kKind == 0) return j;
  if (kKind == kAnyOrder && h < 1) return j;
  j = j + w1 * probs1[s];
  if constexpr (kKind >= 2) {
    // Two orders a step: deep contexts (a spreadsheet's) walk many
    // candidates of order 10 and more.
#pragma GCC unroll 2
    for (int i = 2; i <= h; ++i) j = j + mix.weight[i] * matrix[i][s];
  }
  return j;
}

// Adds the products of orders 0 to top - 1 for s to `sum`, in that order,
// and keeps each probability in the matrix: the root through the ladder's
// hint of its slots, a node whose first symbol is s (the order mix has them
// side by side) without a look at its slots, the others by a search.
// With kOrder1Stored, order 1's row of the matrix is already filled.
template <bool kOrder1Stored = false>
[[gnu::always_inline]] inline float add_lower_orders(const Model& m, float (*matrix)[256],
                                                     const OrderMix& mix, int s, int top,
                                                     float sum) {
  if (top > 0) {
    const Link root = mix.node[0];
    const int n = mix.slot_count[0];
    // The hint's slot addressed in 64 bits, with no sign extension of it.
    const uint8_t* const slots = at(m, root) + kHeaderBytes;
    const size_t hint = m.ladder.root_slot[s];
    float q;
    if (hint < size_t(n) && slots[kSlotBytes * hint] == s) {
      q = unpack_prob(load16(slots + kSlotBytes * hint + 1));
    } else {
      const int j = find_slot_at(slots - kHeaderBytes, n, s);
      q = j < n ? unpack_prob(slot_prob(m, root, j)) : unpack_prob(0);
    }
    matrix[0][s] = q;
    sum = sum + mix.weight[0] * q;
  }
  float* cell = &matrix[1][s];  // matrix[i][s], a row further at each order
  for (int i = 1; i < top; ++i, cell += 256) {
    const float q = kOrder1Stored && i == 1 ? *cell
                    : mix.first_symbol[i] == s
                        ? unpack_prob(slot_prob(m, mix.node[i], 0))
                        : find_prob(m, mix.node[i], mix.slot_count[i], s);
    *cell = q;
    sum = sum + mix.weight[i] * q;
  }
  return sum;
}

// Every entry to `value`: -1 (no order yet) for the walk that marks the
// values it draws, 0 (the root, or none) for the full walk's matrix pass.
void clear_highest_order(int16_t (&highest_order)[256], int16_t value) {
#if ZEM_SSE2
  // Thirty-two 16-byte stores; a memset of 512 bytes would become rep stos.
  const __m128i fill = _mm_set1_epi16(value);
#pragma GCC unroll 32
  for (int s = 0; s < 256; s += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(highest_order + s), fill);
#else
  std::fill(highest_order, highest_order + 256, value);
#endif
}

// Fills `probs` for every symbol of the slots from `slot` to `end` and
// makes `order` their highest order. Called from the lowest order up, so the
// last (highest) order to hold a value is the one that stays, without a
// test (without kHighest, only the probabilities). Not inlined: inside the
// loop over the orders the compiler addresses each row from the matrix's
// start, one instruction more per slot.
template <bool kHighest = true>
[[gnu::noinline]] void store_slots(const uint8_t* slot, const uint8_t* end, float* probs,
                                   int16_t* highest_order, int16_t order) {
#pragma GCC unroll 4
  for (; slot != end; slot += kSlotBytes) {
    const int s = slot[0];
    probs[s] = unpack_prob(load16(slot + 1));
    if constexpr (kHighest) highest_order[s] = order;
  }
}

#if ZEM_AVX2
// store_slots for n slots from `slot` (or only the probabilities, without
// kHighest), in groups of six: a 16-byte load from a slot's probability holds
// it and the next two slots' at byte offsets 0, 7 and 14, one shuffle makes
// 32-bit lanes of the six, and a shift and an add unpack them all. Two groups
// a step, for the loop's own count and test on nodes of a hundred slots and
// more (the root of random data has 256).
template <bool kHighest>
[[gnu::target("avx2"), gnu::noinline]] void store_slots_wide(const uint8_t* slot, int n,
                                                             float* probs, int16_t* highest_order,
                                                             int16_t order) {
  const __m256i pick = _mm256_setr_epi8(0, 1, -1, -1, 7, 8, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1,
                                        0, 1, -1, -1, 7, 8, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1);
  const __m256i floor = _mm256_set1_epi32(kProbBase);
  auto put = [&](const uint8_t* at, int k, int bits) __attribute__((always_inline)) {
    const int s = at[kSlotBytes * k];
    std::memcpy(probs + s, &bits, 4);
    if constexpr (kHighest) highest_order[s] = order;
  };
  auto six = [&](const uint8_t* at) __attribute__((always_inline, target("avx2"))) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 3 * kSlotBytes + 1)), 1);
    const __m256i v = _mm256_add_epi32(_mm256_slli_epi32(_mm256_shuffle_epi8(bytes, pick), 12), floor);
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    put(at, 0, _mm_cvtsi128_si32(lo));
    put(at, 1, _mm_extract_epi32(lo, 1));
    put(at, 2, _mm_extract_epi32(lo, 2));
    put(at, 3, _mm_cvtsi128_si32(hi));
    put(at, 4, _mm_extract_epi32(hi, 1));
    put(at, 5, _mm_extract_epi32(hi, 2));
  };
  for (; n >= 12; n -= 12, slot += 12 * kSlotBytes) {
    six(slot);
    six(slot + 6 * kSlotBytes);
  }
  if (n >= 6) {
    six(slot);
    n -= 6;
    slot += 6 * kSlotBytes;
  }
  for (; n > 0; --n, slot += kSlotBytes) {
    const int s = slot[0];
    probs[s] = unpack_prob(load16(slot + 1));
    if constexpr (kHighest) highest_order[s] = order;
  }
}
#endif

void store_order(const Model& m, Predictor& p, const OrderMix& mix, int i) {
  const Link node = mix.node[i];
#if ZEM_AVX2
  if (m.wide_decay) {
    store_slots_wide<true>(slot_at(m, node, 0), mix.slot_count[i], p.order_prob_matrix[i],
                           p.highest_order, int16_t(i));
    return;
  }
#endif
  store_slots(slot_at(m, node, 0), slot_at(m, node, mix.slot_count[i]), p.order_prob_matrix[i],
              p.highest_order, int16_t(i));
}

// Node i's probabilities alone. The full walk's highest orders start at 0
// for every value, which the root's part of the walk takes for its own, so
// only a walk past the root must learn which values it does not hold; and
// order 1's are left until the walk gets to the root (mark_order_one): the
// order-1 walk takes the values above order 1 for others', and a value of
// order 1 keeps 0 until then.
void store_order_probs(const Model& m, Predictor& p, const OrderMix& mix, int i) {
  float* probs = p.order_prob_matrix[i];
  const Link node = mix.node[i];
#if ZEM_AVX2
  if (m.wide_decay) {
    store_slots_wide<false>(slot_at(m, node, 0), mix.slot_count[i], probs, nullptr, 0);
    return;
  }
#endif
  store_slots<false>(slot_at(m, node, 0), slot_at(m, node, mix.slot_count[i]), probs, nullptr, 0);
}

// Order 1's highest orders, under those of the orders above it.
[[gnu::noinline]] void mark_order_one(const Model& m, Predictor& p, const OrderMix& mix) {
  int16_t* const highest_order = p.highest_order;
  const uint8_t* const end = slot_at(m, mix.node[1], mix.slot_count[1]);
  for (const uint8_t* slot = slot_at(m, mix.node[1], 0); slot != end; slot += kSlotBytes) {
    const int s = slot[0];
    highest_order[s] = std::max(highest_order[s], int16_t{1});
  }
}

// After the root's walk: -1 for every value no active node holds.
void mark_unheld(const Model& m, Predictor& p, const OrderMix& mix, int a) {
  int16_t(&highest_order)[256] = p.highest_order;
  for (int s = 0; s < 256; ++s)
    if (highest_order[s] == 0) highest_order[s] = -1;
  if (a <= 0) return;
  const Link root = mix.node[0];
  for (int j = 0; j < mix.slot_count[0]; ++j) {
    const int s = *slot_at(m, root, j);
    if (highest_order[s] < 0) highest_order[s] = 0;
  }
}

// Marks the first symbol of every active node, for the late ranks' contexts.
void mark_first_symbols(Predictor& p, const OrderMix& mix, int a) {
#if ZEM_SSE2
  // Sixteen stores, for the reason clear_highest_order gives.
  const __m128i none = _mm_setzero_si128();
#pragma GCC unroll 16
  for (int s = 0; s < 256; s += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p.is_first + s), none);
#else
  std::memset(p.is_first, 0, sizeof p.is_first);
#endif
  for (int k = 0; k < a; ++k) p.is_first[mix.first_symbol[k]] = 1;
}

// Prepares the stages up to rank u; returns the ranks now ready, at most depth.
[[gnu::noinline]] int prepare_to(Predictor& p, int u, int depth) {
  sse_prepare(p, u);
  return std::min(depth, p.prepared_stages);
}

// Allotment::give for candidate s of a rank u whose stage is prepared (see
// there), on running values passed by reference, so that the late ranks
// can keep their own copies in registers. kStop: 0 tests both stops,
// kBySymbol or kByTarget the one the mode sets.
template <bool kLearn, bool kLate, int kStop>
[[gnu::always_inline]] inline bool give_sse(const Model& model, Predictor& predictor,
                                            const SseByte& sse, int u, int s, int h, float m,
                                            float& remaining_mass, int32_t& remaining_budget,
                                            uint32_t& cum, uint32_t& freq, int stop_symbol,
                                            uint32_t stop_target) {
  const float share = m / remaining_mass;
  SseUse use;
  const float q = sse_judge<kLate>(model, predictor, u, s, h, share, sse, use);
  remaining_mass = remaining_mass - m;
  const int32_t l = round_to_int(q * float(remaining_budget));
  remaining_budget -= l;
  // Without take()'s cap: the room take() leaves is 257 more than the
  // remaining budget, and l is at most that budget (q is at most 1 and
  // the budget a float exactly). The cum after the rank: each rank so far
  // took its l and one more.
  const uint32_t end = kBudget - uint32_t(remaining_budget) + uint32_t(u + 1);
  const bool stop = kStop == kBySymbol   ? s == stop_symbol
                    : kStop == kByTarget ? stop_target < end
                                         : (s == stop_symbol) | (stop_target < end);
  if constexpr (kLearn) {
    // Apart, so that each learning knows its outcome as a constant; only
    // the last candidate's interval is read.
    if (stop) {
      cum = end;
      freq = uint32_t(l) + 1;
      sse_learn<kLate>(predictor, u, use, 1);
      return true;
    }
    sse_learn<kLate>(predictor, u, use, 0);
    return false;
  } else {
    cum = end;
    freq = uint32_t(l) + 1;
    sse_hold(predictor, u, s, q, use);
    predictor.used_stages = u + 1;  // ranks are judged from 0 upward
    return stop;
  }
}

// Frequency allotment: SSE ranks split the budget by a chain of decisions,
// later ranks get a fixed frequency per unit of mass. give() also tells
// whether the walk stops at the candidate, which is what a stage that
// learns at its judgement (kLearn) learns from: the candidates of a walk are
// distinct, so every one before the stop is not the byte.
template <bool kLearn>
struct Allotment {
  const Model& model;
  Predictor& predictor;
  int depth;
  float remaining_mass;
  SseByte sse;
  // A decode stops at no symbol, the other modes at no cumulative frequency
  // (cum stays within kTotal): the early ranks test both for every mode, the
  // late ranks have a copy for each mode's (kStop).
  int stop_symbol;
  uint32_t stop_target;
  float fixed_ratio = 0.0f;
  // Through the SSE ranks only the budget runs on, and cum follows from it
  // (see sse_cum); cum is kept from the first rank without a stage on.
  int32_t remaining_budget = int32_t(kBudget);
  uint32_t cum = 0;
  uint32_t freq = 0;  // the last candidate's
  // Ranks below it have their stages prepared: one test per candidate while
  // they do (most walks stay below it).
  int ready = std::min(depth, predictor.prepared_stages);

  // Gives candidate s of rank u its frequency; true when the walk stops there.
  template <bool kLate = false, int kStop = 0>
  [[gnu::always_inline]] bool give(int u, int s, int h, float m) {
    if (u < ready || (u < depth && (ready = prepare_to(predictor, u, depth)) > u))
      return give_sse<kLearn, kLate, kStop>(model, predictor, sse, u, s, h, m, remaining_mass,
                                           remaining_budget, cum, freq, stop_symbol,
                                           stop_target);
    if (u == depth) {
      fixed_ratio = float(remaining_budget) / remaining_mass;
      cum = sse_cum(u);
    }
    float x = fixed_ratio * m;
    // A remaining mass rounded to zero or below gives no proportional share.
    if (!(x >= 0.0f)) x = 0.0f;
    if (x > float(kTotal)) x = float(kTotal);
    return take(u, s, uint32_t(round_to_int(x)) + 1);
  }

  // The cum after ranks 0 to u - 1, all with stages: each took its l and
  // one more, so u more than what they took of the budget.
  [[gnu::always_inline]] uint32_t sse_cum(int u) const {
    return kBudget - uint32_t(remaining_budget) + uint32_t(u);
  }

  // Takes on where a copy of this allotment (see walk_late_ranks) left off.
  void resume(const Allotment& from) {
    remaining_mass = from.remaining_mass;
    remaining_budget = from.remaining_budget;
    fixed_ratio = from.fixed_ratio;
    cum = from.cum;
    freq = from.freq;
    ready = from.ready;
  }

  [[gnu::always_inline]] bool take(int u, int s, uint32_t f) {
    // Leave one unit for every later rank, so that all 256 intervals stay
    // within the total even when rounding of the remaining mass overshoots.
    const uint32_t room = kTotal - uint32_t(255 - u) - cum;
    freq = std::min(f, room);
    cum += freq;
    return (s == stop_symbol) | (stop_target < cum);
  }
};

// Where the late ranks left the walk: the allotment and the next rank, and
// if it stopped, the candidate, its highest order and its mass.
template <bool kLearn>
struct LateWalk {
  Allotment<kLearn> allot;
  int u;
  bool stopped;
  int s;
  int h;
  float mass;
};

// A late rank's candidate given with the running values in the caller's
// locals (see walk_late_ranks), through its stage while it is prepared,
// else through the allotment itself, which prepares it or gives the fixed
// share.
template <bool kLearn, int kStop>
[[gnu::always_inline]] inline bool give_late(const Model& m, Predictor& predictor,
                                             Allotment<kLearn>& allot, int u, int s, int h,
                                             float mass, float& rest, int32_t& budget,
                                             int& ready) {
  if (u < ready)
    return give_sse<kLearn, true, kStop>(m, predictor, allot.sse, u, s, h, mass, rest, budget,
                                         allot.cum, allot.freq, allot.stop_symbol,
                                         allot.stop_target);
  allot.remaining_mass = rest;
  allot.remaining_budget = budget;
  const bool stop = allot.template give<true, kStop>(u, s, h, mass);
  rest = allot.remaining_mass;
  budget = allot.remaining_budget;
  ready = allot.ready;
  return stop;
}

#if ZEM_AVX2
// The running values of walk_late_ranks that walk_late_wide takes and gives
// back, and where it stopped.
struct LateRun {
  int u;
  float rest;
  int32_t budget;
  int ready;
  int stop_s;
  float stop_mass;
};

// walk_late_ranks' loop over node h (kKind: 0 or 1 that order, 2 any order
// from 2 up) for a walk that learns, eight candidates a block while their
// stages are prepared: in random data a byte walks a hundred candidates and
// more, each through a stage of its own. The budget (each rank's share
// rounded from what the ranks before it left) is the one step that must go
// rank after rank; the shares, judgements and learnings of a block are the
// scalar steps lane by lane, the lanes' cells apart since their stages are,
// and a block learns no further than its stop. The next block is judged
// before the budget runs through this one, so that the two overlap. A
// candidate at a time otherwise, as walk_node takes it.
template <int kStop, int kKind>
[[gnu::target("avx2"), gnu::noinline]] bool walk_late_wide(const Model& m, Predictor& predictor,
                                                          const OrderMix& mix,
                                                          Allotment<true>& allot, LateRun& run,
                                                          const uint8_t* slot,
                                                          const uint8_t* const end, int order) {
  const int h = kKind < 2 ? kKind : order;
  const int16_t* const highest_order = predictor.highest_order;
  const float(*const matrix)[256] = predictor.order_prob_matrix;
  const float* const probs0 = matrix[0];
  const float* const probs1 = matrix[1];
  const float w0 = mix.weight[0];
  const float w1 = mix.weight[1];
  const float prefix = mix.escape_prefix[h + 1];
  const uint8_t* const is_first = predictor.is_first;
  const uint8_t* const stage_last = predictor.sse_last;
  const uint16_t* const plain = allot.sse.plain_rows[h >= 4];
  const int stop_symbol = allot.stop_symbol;
  const uint32_t stop_target = allot.stop_target;
  int u = run.u;
  float rest = run.rest;
  int32_t budget = run.budget;
  int ready = run.ready;
  auto mass_of = [&](int s) __attribute__((always_inline)) {
    return prefix + order_sum<kKind>(mix, matrix, w0, probs0, w1, probs1, s, h);
  };
  auto give_back = [&](bool stopped) __attribute__((always_inline)) {
    run.u = u;
    run.rest = rest;
    run.budget = budget;
    run.ready = ready;
    return stopped;
  };
  // Byte offsets of the lanes' stages from the first one's.
  const __m256i stage_offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                   _mm256_set1_epi32(int(sizeof(SseStage))));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256i plain_rows = _mm256_setr_epi32(plain[0], plain[1], plain[2], plain[3], 0, 0, 0, 0);

  // Up to eight candidates, judged.
  struct Block {
    __m256 q, f, low, high, count;
    alignas(32) float mass[8];
    alignas(32) float before[8];
    alignas(32) int32_t offset[8];
    int sym[8];
    uint8_t* cells;
    int n;
    bool holds_stop;  // kBySymbol: the stop is its last candidate
  };
  // Gathers and judges the block whose first rank is ub (ub + 8 <= ready).
  auto judge = [&](Block& b, int ub) __attribute__((always_inline, target("avx2"))) {
    int n = 0;
    uint32_t firsts = 0;  // lanes whose candidate is some node's first symbol
    b.holds_stop = false;
    while (slot != end && n < 8) {
      const int s = slot[0];
      slot += kSlotBytes;
      if (highest_order[s] > h) continue;
      const float ms = mass_of(s);
      firsts |= uint32_t(is_first[s]) << n;
      b.sym[n] = s;
      b.mass[n] = ms;
      b.before[n] = rest;
      rest = rest - ms;
      ++n;
      if (kStop == kBySymbol && s == stop_symbol) {
        b.holds_stop = true;
        break;
      }
    }
    b.n = n;
    if (n == 0) return;
    for (int i = n; i < 8; ++i) {  // lanes that judge nothing, their stages prepared
      b.mass[i] = 0.0f;
      b.before[i] = 1.0f;
      b.sym[i] = 0;
    }
    // sse_judge, lane by lane. Each lane is read by itself: one load of
    // eight floats just stored one by one would wait for all the stores to
    // reach the cache.
    auto lanes = [&](const float* x) __attribute__((always_inline, target("avx2"))) {
      __m128 lo = _mm_load_ss(x), hi = _mm_load_ss(x + 4);
      lo = _mm_insert_ps(lo, _mm_load_ss(x + 1), 0x10);
      hi = _mm_insert_ps(hi, _mm_load_ss(x + 5), 0x10);
      lo = _mm_insert_ps(lo, _mm_load_ss(x + 2), 0x20);
      hi = _mm_insert_ps(hi, _mm_load_ss(x + 6), 0x20);
      lo = _mm_insert_ps(lo, _mm_load_ss(x + 3), 0x30);
      hi = _mm_insert_ps(hi, _mm_load_ss(x + 7), 0x30);
      return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    };
    __m256 share = _mm256_div_ps(lanes(b.mass), lanes(b.before));
    share = _mm256_min_ps(_mm256_max_ps(share, zero), one);
    const __m256 pos = _mm256_mul_ps(share, _mm256_set1_ps(6.0f));
    const __m256i k = _mm256_cvtps_epi32(
        _mm256_min_ps(_mm256_sub_ps(pos, _mm256_set1_ps(0.5f)), _mm256_set1_ps(5.0f)));
    b.f = _mm256_sub_ps(pos, _mm256_cvtepi32_ps(k));
    // The rows as sse_judge finds them: by the letters of the candidate and
    // of the stage's last symbol, or by the whole context for a first symbol.
    const __m256i c191 = _mm256_set1_epi32(191);
    const __m256i last = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(stage_last + ub)));
    auto int_lanes = [&](const int* x) __attribute__((always_inline, target("avx2"))) {
      __m128i lo = _mm_cvtsi32_si128(x[0]), hi = _mm_cvtsi32_si128(x[4]);
      lo = _mm_insert_epi32(lo, x[1], 1);
      hi = _mm_insert_epi32(hi, x[5], 1);
      lo = _mm_insert_epi32(lo, x[2], 2);
      hi = _mm_insert_epi32(hi, x[6], 2);
      lo = _mm_insert_epi32(lo, x[3], 3);
      hi = _mm_insert_epi32(hi, x[7], 3);
      return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    };
    const __m256i sym = int_lanes(b.sym);
    const __m256i letters =
        _mm256_add_epi32(_mm256_srli_epi32(_mm256_add_epi32(sym, c191), 8),
                         _mm256_slli_epi32(_mm256_srli_epi32(_mm256_add_epi32(last, c191), 8), 1));
    __m256i rows = _mm256_permutevar8x32_epi32(plain_rows, letters);
    if (firsts) {
      alignas(32) int32_t row[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(row), rows);
      for (uint32_t bits = firsts; bits; bits &= bits - 1) {
        const int i = __builtin_ctz(bits);
        row[i] = sse_context<true>(m, predictor, ub + i, b.sym[i], h, allot.sse) * 7;
      }
      rows = _mm256_load_si256(reinterpret_cast<const __m256i*>(row));
    }
    const __m256i offsets =
        _mm256_add_epi32(stage_offsets, _mm256_slli_epi32(_mm256_add_epi32(rows, k), 3));
    _mm256_store_si256(reinterpret_cast<__m256i*>(b.offset), offsets);
    b.cells = reinterpret_cast<uint8_t*>(&predictor.sse_stages[ub].cells[0][0]);
    const uint8_t* const cells = b.cells;
    // Each lane's lower point, its count and the upper point (and one float
    // more, within the row since k is at most 5), as columns.
    // (The lane a template constant, so that the extraction's selector is
    // one in every build, unoptimised included.)
    auto pair = [&](auto lane) __attribute__((always_inline, target("avx2"))) {
      constexpr int i = decltype(lane)::value;
      const float* const at =
          reinterpret_cast<const float*>(cells + _mm256_extract_epi32(offsets, i));
      const float* const at4 =
          reinterpret_cast<const float*>(cells + _mm256_extract_epi32(offsets, i + 4));
      return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at)), _mm_loadu_ps(at4), 1);
    };
    const __m256 c0 = pair(std::integral_constant<int, 0>{});
    const __m256 c1 = pair(std::integral_constant<int, 1>{});
    const __m256 c2 = pair(std::integral_constant<int, 2>{});
    const __m256 c3 = pair(std::integral_constant<int, 3>{});
    const __m256 t0 = _mm256_unpacklo_ps(c0, c1), t1 = _mm256_unpacklo_ps(c2, c3);
    const __m256 t2 = _mm256_unpackhi_ps(c0, c1), t3 = _mm256_unpackhi_ps(c2, c3);
    b.low = _mm256_shuffle_ps(t0, t1, 0x44);
    b.count = _mm256_shuffle_ps(t0, t1, 0xEE);
    b.high = _mm256_shuffle_ps(t2, t3, 0x44);
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(one, b.f), b.low),
                                   _mm256_mul_ps(b.f, b.high));
    b.q = _mm256_min_ps(_mm256_max_ps(q, zero), one);
  };

  Block blocks[2];
  int next = 0;  // the block judged ahead, if its n is not 0
  blocks[0].n = 0;
  while (slot != end || blocks[next].n > 0) {
    Block& a = blocks[next];
    if (a.n == 0) {
      if (u + 8 <= ready) {
        judge(a, u);
        continue;
      }
      // One candidate, as walk_node takes it.
      const int s = slot[0];
      slot += kSlotBytes;
      if (highest_order[s] > h) continue;
      const float mass = mass_of(s);
      const bool stop = give_late<true, kStop>(m, predictor, allot, u, s, h, mass, rest, budget,
                                               ready);
      ++u;
      if (stop) {
        run.stop_s = s;
        run.stop_mass = mass;
        return give_back(true);
      }
      continue;
    }
    // The next block, judged while this one's budget runs: its stages are
    // others, and a stop in this one leaves it unused.
    Block& b = blocks[next ^ 1];
    b.n = 0;
    if (!a.holds_stop && slot != end && u + a.n + 8 <= ready) judge(b, u + a.n);
    // give_sse's budget, rank after rank, in floats: every budget is an
    // integer below 2^24, which a float holds exactly, and rounding to an
    // integer there gives what the conversion gives, without the moves
    // between the register files.
    alignas(32) float judged[8];
    _mm256_store_ps(judged, a.q);
    int stop_i = -1;
    {
      float bf = float(budget);
      for (int i = 0; i < a.n; ++i) {
        const float l = __builtin_rintf(judged[i] * bf);
        bf = bf - l;
        bool stop;
        if constexpr (kStop == kBySymbol)
          stop = a.holds_stop && i == a.n - 1;
        else
          stop = float(stop_target) < float(kBudget) - bf + float(u + i + 1);
        if (stop) {
          budget = int32_t(bf);
          allot.cum = kBudget - uint32_t(budget) + uint32_t(u + i + 1);
          allot.freq = uint32_t(l) + 1;
          stop_i = i;
          break;
        }
      }
      budget = int32_t(bf);
    }
    // sse_learn, lane by lane: the stop's lane learns a hit. An encode
    // knows its stop from the symbol, so that its learning need not wait for
    // the budget.
    const int hit_lane = kStop == kBySymbol ? (a.holds_stop ? a.n - 1 : -1) : stop_i;
    const int learned = hit_lane >= 0 ? hit_lane + 1 : a.n;
    const __m256 aging = _mm256_set1_ps(kSseAging);
    const __m256 t = _mm256_mul_ps(_mm256_mul_ps(a.count, a.q), aging);
    const __m256 new_count = _mm256_add_ps(_mm256_mul_ps(a.count, aging), one);
    const __m256 hit = _mm256_castsi256_ps(
        _mm256_cmpeq_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(hit_lane)));
    const __m256 p = _mm256_div_ps(_mm256_blendv_ps(t, _mm256_add_ps(t, one), hit), new_count);
    const __m256 diff = _mm256_sub_ps(a.low, a.high);
    const __m256 fd = _mm256_mul_ps(a.f, diff);
    const __m256 new_low = _mm256_add_ps(p, fd);
    const __m256 new_high = _mm256_add_ps(_mm256_sub_ps(p, diff), fd);
    // Pairs of the lower point and its count: lanes 0, 1, 4, 5, then 2, 3, 6, 7.
    const __m256 pairs01 = _mm256_unpacklo_ps(new_low, new_count);
    const __m256 pairs23 = _mm256_unpackhi_ps(new_low, new_count);
    const __m128 pairs[4] = {_mm256_castps256_ps128(pairs01), _mm256_castps256_ps128(pairs23),
                             _mm256_extractf128_ps(pairs01, 1), _mm256_extractf128_ps(pairs23, 1)};
    const __m128 highs[2] = {_mm256_castps256_ps128(new_high), _mm256_extractf128_ps(new_high, 1)};
    auto store_lane = [&](auto lane) __attribute__((always_inline, target("avx2"))) {
      constexpr int i = decltype(lane)::value;
      if (i >= learned) return;
      float* const c = reinterpret_cast<float*>(a.cells + a.offset[i]);
      const __m128 two = pairs[(i >> 2) * 2 + ((i >> 1) & 1)];
      if constexpr (i & 1)
        _mm_storeh_pi(reinterpret_cast<__m64*>(c), two);
      else
        _mm_storel_pi(reinterpret_cast<__m64*>(c), two);
      _mm_store_ss(c + 2, _mm_permute_ps(highs[i >> 2], (i & 3) * 0x55));
    };
    store_lane(std::integral_constant<int, 0>{});
    store_lane(std::integral_constant<int, 1>{});
    store_lane(std::integral_constant<int, 2>{});
    store_lane(std::integral_constant<int, 3>{});
    store_lane(std::integral_constant<int, 4>{});
    store_lane(std::integral_constant<int, 5>{});
    store_lane(std::integral_constant<int, 6>{});
    store_lane(std::integral_constant<int, 7>{});
    u += learned;
    if (stop_i >= 0) {
      rest = a.before[stop_i] - a.mass[stop_i];
      run.stop_s = a.sym[stop_i];
      run.stop_mass = a.mass[stop_i];
      return give_back(true);
    }
    a.n = 0;
    next ^= 1;
  }
  return give_back(false);
}
#endif

// The full walk's late ranks (u is kSseLateStage or more), from node h's
// `slot` on and through the nodes below it. Out of line, with the allotment
// taken in and given back by value, so that the walk's early code and these
// loops each have the registers to themselves; one copy for each mode's
// stop (kStop), and for orders 0 and 1, where most long walks spend their
// candidates, a loop each with no test of the order per candidate.
template <bool kLearn, int kStop>
[[gnu::noinline]] LateWalk<kLearn> walk_late_ranks(const Model& m, const Predictor& p,
                                                   const OrderMix& mix, const Allotment<kLearn>& in,
                                                   int u, int h, const uint8_t* slot) {
  Allotment<kLearn> allot = in;
  // For orders 0 and 1, the values every rank reads and writes as locals:
  // the allotment's own stay in memory (its stages' rows are read by index).
  // Orders 2 and up go through the allotment itself, whose sum over the
  // orders needs the registers more.
  Predictor& predictor = allot.predictor;
  float rest = allot.remaining_mass;
  int32_t budget = allot.remaining_budget;
  int ready = allot.ready;
  int stop_s = -1;
  int stop_h = -1;
  float stop_mass = 0.0f;
  const int16_t* const highest_order = p.highest_order;
  const float(*const order_prob_matrix)[256] = p.order_prob_matrix;
  const float w0 = mix.weight[0];
  const float w1 = mix.weight[1];
  const float* const probs0 = order_prob_matrix[0];
  const float* const probs1 = order_prob_matrix[1];
  auto walk_node = [&](auto kind, const uint8_t* from) __attribute__((always_inline)) {
    constexpr int kKind = decltype(kind)::value;  // 0 or 1: that order; 2: any
    const float prefix = mix.escape_prefix[h + 1];
    const uint8_t* const end = slot_at(m, mix.node[h], mix.slot_count[h]);
    for (const uint8_t* slot = from; slot != end; slot += kSlotBytes) {
      const int s = slot[0];
      if (highest_order[s] > h) continue;
      const float mass =
          prefix + order_sum<kKind>(mix, order_prob_matrix, w0, probs0, w1, probs1, s, h);
      bool stop;
      if constexpr (kKind == 2)
        stop = allot.template give<true, kStop>(u, s, h, mass);
      else
        stop = give_late<kLearn, kStop>(m, predictor, allot, u, s, h, mass, rest, budget, ready);
      ++u;
      if (stop) {
        stop_s = s;
        stop_h = h;
        stop_mass = mass;
        return true;
      }
    }
    return false;
  };
  bool stopped = false;
  for (;;) {
    bool walked = false;  // by the blocks
#if ZEM_AVX2
    if constexpr (kLearn) {
      const uint8_t* const end = slot_at(m, mix.node[h], mix.slot_count[h]);
      if (m.wide_decay && end - slot >= kWideLateSlots * kSlotBytes) {
        LateRun run{u, rest, budget, ready, -1, 0.0f};
        stopped = h >= 2   ? walk_late_wide<kStop, 2>(m, predictor, mix, allot, run, slot, end, h)
                  : h == 1 ? walk_late_wide<kStop, 1>(m, predictor, mix, allot, run, slot, end, h)
                           : walk_late_wide<kStop, 0>(m, predictor, mix, allot, run, slot, end, h);
        u = run.u;
        rest = run.rest;
        budget = run.budget;
        ready = run.ready;
        if (stopped) {
          stop_s = run.stop_s;
          stop_h = h;
          stop_mass = run.stop_mass;
        }
        walked = true;
      }
    }
#endif
    if (!walked && h >= 2) {
      allot.remaining_mass = rest;
      allot.remaining_budget = budget;
      stopped = walk_node(std::integral_constant<int, 2>{}, slot);
      rest = allot.remaining_mass;
      budget = allot.remaining_budget;
      ready = allot.ready;
    } else if (!walked) {
      stopped = h == 1 ? walk_node(std::integral_constant<int, 1>{}, slot)
                       : walk_node(std::integral_constant<int, 0>{}, slot);
    }
    if (stopped || --h < 0) break;
    if (h == 0) mark_order_one(m, predictor, mix);
    slot = slot_at(m, mix.node[h], 0);
  }
  allot.remaining_mass = rest;
  allot.remaining_budget = budget;
  return LateWalk<kLearn>{allot, u, stopped, stop_s, stop_h, stop_mass};
}

// Order that predicted d best: the top node's sure first symbol, else the
// largest stored probability over the orders holding d, ties to the higher.
int best_order(const Model& m, const Predictor& pr, int a, int d, int h) {
  if (a <= 0) return 0;
  const OrderMix& mix = pr.mix;  // the byte's nodes, as the walk read them
  if (mix.slot_count[a - 1] > 0 && mix.first_symbol[a - 1] == d &&
      unpack_prob(slot_prob(m, mix.node[a - 1], 0)) >= 1.0f)
    return a - 1;
  if (h < 0) return a - 1;
  // The stored probabilities are unpacked ones: never negative, their low 12
  // bits clear. As integers they order as the floats do, and the order in
  // those bits (orders are below 4096) makes the higher order win a tie; with
  // every probability 0, h wins.
  uint32_t best = 0;
#pragma GCC unroll 2
  for (int i = h; i >= 0; --i)
    best = std::max(best, float_to_bits(pr.order_prob_matrix[i][d]) | uint32_t(i));
  return int(best & 0xFFF);
}

template <bool kLearn>
WalkResult walk(const Model& m, Predictor& p, const OrderMix& mix, int coding_mode, int actual,
                uint32_t target) {
  const int a = m.ladder.active_orders;
  const bool coding = coding_mode != kReplay;
  int16_t(&highest_order)[256] = p.highest_order;
  float(*const order_prob_matrix)[256] = p.order_prob_matrix;
  const bool decoding = coding_mode == kDecode;
  Allotment<kLearn> allot{m,
                          p,
                          std::clamp(p.sse_depth, 0, p.sse_stage_count),
                          mix.total_mass,
                          sse_byte(m, mix.first_symbol),
                          decoding ? -1 : actual,
                          decoding ? target : UINT32_MAX};
  WalkResult result{-1, 0, -1, 0, 0, 0.0f};
  int u = 0;

  int phase_two_start = -1;
  // Inlined by force: the walk has grown past where GCC inlines it by
  // itself, and a call at every return costs more than the copies.
  auto finish = [&](int s, int h, float m) __attribute__((always_inline)) {
    // Whether this walk stopped early into phase 2 decides how the next one
    // that gets there starts.
    if (phase_two_start >= 0) p.short_walks = u - phase_two_start <= kLazyDraws;
    p.past_phase_one = phase_two_start >= 0;
    result = WalkResult{s, u - 1, h, coding ? allot.cum : 0, coding ? allot.freq : 0, m};
    return result;
  };

  // Where the walks go far (the last one got past phase 1, and the last one
  // that got to phase 2 past its draws, as in random data) and order 1's
  // node is large, its row of the matrix and its highest orders are filled
  // first, as the full walk would fill them: phase 1 then reads the row
  // instead of searching the node for each candidate, and the full walk
  // leaves order 1 out.
  const bool order1_early = coding && p.past_phase_one && !p.short_walks && a > 2 &&
                            mix.slot_count[1] >= kEarlyRowSlots;
  if (order1_early) {
    clear_highest_order(highest_order, 0);
    store_order_probs(m, p, mix, 1);
  }

  // Phase 1: the top node's leading symbols, searched in the lower nodes
  // directly, before any list is built. True when the walk stopped there.
  auto phase_one = [&](auto order1_stored) __attribute__((always_inline)) {
    const Link top = mix.node[a - 1];
    const int limit = std::min(mix.slot_count[a - 1], kPhaseOneLimit);
    const float top_weight = mix.weight[a - 1];
    while (u < limit) {
      const uint8_t* slot = slot_at(m, top, u);
      const int s = slot[0];
      const float p_top = unpack_prob(load16(slot + 1));
      order_prob_matrix[a - 1][s] = p_top;
      const float k = add_lower_orders<decltype(order1_stored)::value>(
          m, order_prob_matrix, mix, s, a - 1, top_weight * p_top);
      const float m = k + mix.escape_prefix[a];
      const bool stop = coding ? allot.give(u, s, a - 1, m) : s == actual;
      ++u;
      if (stop) {
        finish(s, a - 1, m);
        return true;
      }
    }
    return false;
  };
  if (a > 0 && (order1_early ? phase_one(std::true_type{}) : phase_one(std::false_type{})))
    return result;

  // Phase 2: every held value at its highest order, that node's slots in
  // order from the top node down; then the values no node holds, in
  // ascending order.
  phase_two_start = u;
  if (!coding) {
    clear_highest_order(highest_order, -1);
    for (int i = 0; i < a; ++i) store_order(m, p, mix, i);
    if (actual < 0 || actual > 255) return result;
    result.candidate = actual;
    result.highest = highest_order[actual];
    return result;
  }

  // The next candidate: node gi's slot gj on, then the unheld values from
  // next_unheld.
  int gi = a - 1;
  int gj = u;
  int next_unheld = 0;

  // In text most walks that get here stop within a few candidates, long
  // before the low orders' large nodes would have been read. Such a walk
  // draws its candidates one at a time and searches each in the nodes below
  // its own order. Past kLazyDraws candidates the full walk takes over where
  // the draws stopped, as it does from the start while the last walk that
  // got here went that far: in random data nearly every walk does, and the
  // searches would only add to the matrix pass.
  if (p.short_walks) {
    // The values drawn carry this walk's round, so that no walk clears a
    // table: a node's slot is looked at only once every higher node's
    // values have been drawn, so a value not drawn yet is the node's own.
    if (++p.draw_round == 0) {
      std::memset(p.drawn_in, 0, sizeof p.drawn_in);
      p.draw_round = 1;
    }
    const uint8_t round = p.draw_round;
    uint8_t* const drawn_in = p.drawn_in;
    Link gnode = 0;
    int gn = 0;
    if (a > 0) {
      gnode = mix.node[a - 1];
      gn = mix.slot_count[a - 1];
      for (int j = 0; j < u; ++j) drawn_in[*slot_at(m, gnode, j)] = round;
    }
    for (int drawn = 0; drawn < kLazyDraws; ++drawn) {
      if (u == 256) return result;  // past every candidate: damage
      int s = -1;
      int h = -1;
      while (gi >= 0) {
        if (gj < gn) {
          const uint8_t* slot = slot_at(m, gnode, gj++);
          if (drawn_in[slot[0]] != round) {
            s = slot[0];
            h = gi;
            drawn_in[s] = round;
            order_prob_matrix[gi][s] = unpack_prob(load16(slot + 1));
            break;
          }
        } else if (--gi >= 0) {
          gnode = mix.node[gi];
          gn = mix.slot_count[gi];
          gj = 0;
        }
      }
      if (s < 0) {
        while (drawn_in[next_unheld] == round) ++next_unheld;
        s = next_unheld++;
      }
      // The mass as the full walk sums it: orders 0 to h in turn.
      float j = add_lower_orders(m, order_prob_matrix, mix, s, h, 0.0f);
      if (h >= 0) j = j + mix.weight[h] * order_prob_matrix[h][s];
      const float m = mix.escape_prefix[h + 1] + j;
      const bool stop = allot.give(u, s, h, m);
      ++u;
      if (stop) return finish(s, h, m);
    }
  }
  p.short_walks = false;

  // The matrix for every active node, and each held value's highest order.
  // A slot of node i is the candidate of its value when i is that order;
  // every order's nodes hold distinct values, so no value comes twice.
  if (!order1_early) {
    clear_highest_order(highest_order, 0);
    if (a > 1) store_order_probs(m, p, mix, 1);
  }
  if (a > 0) store_order_probs(m, p, mix, 0);
  for (int i = 2; i < a; ++i) store_order(m, p, mix, i);
  mark_first_symbols(p, mix, a);
  sse_plain_rows(allot.sse);
  // The ranks below kSseLateStage (a few at most: phase 1 took the first
  // five where the top node has them) go one at a time, node h's slots from
  // `slot` on; true when the walk stopped there, else `slot` is left at the
  // first late rank's (or the node's end), where walk_late_ranks goes on.
  const float w0 = mix.weight[0];
  const float w1 = mix.weight[1];
  const float* const probs0 = order_prob_matrix[0];
  const float* const probs1 = order_prob_matrix[1];
  auto walk_early = [&](int h, const uint8_t*& slot,
                        const uint8_t* end) __attribute__((always_inline)) {
    const float prefix = mix.escape_prefix[h + 1];
    for (; slot != end; slot += kSlotBytes) {
      if (u >= kSseLateStage) return false;
      const int s = slot[0];
      if (highest_order[s] > h) continue;
      const float m =
          prefix + order_sum<kAnyOrder>(mix, order_prob_matrix, w0, probs0, w1, probs1, s, h);
      const bool stop = allot.give(u, s, h, m);
      ++u;
      if (stop) {
        finish(s, h, m);
        return true;
      }
    }
    return false;
  };
  for (int h = gi; h >= 0; --h, gj = 0) {
    if (h == 0 && a > 1) mark_order_one(m, p, mix);
    const Link node = mix.node[h];
    const uint8_t* slot = slot_at(m, node, gj);
    const uint8_t* const end = slot_at(m, node, mix.slot_count[h]);
    if (u < kSseLateStage && walk_early(h, slot, end)) return result;
    if (u >= kSseLateStage) {
      const LateWalk<kLearn> late =
          decoding ? walk_late_ranks<kLearn, kByTarget>(m, p, mix, allot, u, h, slot)
                   : walk_late_ranks<kLearn, kBySymbol>(m, p, mix, allot, u, h, slot);
      allot.resume(late.allot);
      u = late.u;
      if (late.stopped) return finish(late.s, late.h, late.mass);
      break;
    }
  }
  // The unheld values go last (the drawn candidates may have reached them
  // already).
  mark_unheld(m, p, mix, a);
  const float unheld_mass = mix.escape_prefix[0] + 0.0f;
  for (int s = next_unheld; s < 256; ++s) {
    if (highest_order[s] >= 0) continue;
    const bool stop = u >= kSseLateStage ? allot.template give<true>(u, s, -1, unheld_mass)
                                         : allot.give(u, s, -1, unheld_mass);
    ++u;
    if (stop) return finish(s, -1, unheld_mass);
  }
  return result;  // past every candidate: damage
}

}  // namespace

WalkResult walk_candidates(const Model& m, Predictor& p, const OrderMix& mix, int coding_mode,
                           int actual, uint32_t target, bool learn) {
  return learn ? walk<true>(m, p, mix, coding_mode, actual, target)
               : walk<false>(m, p, mix, coding_mode, actual, target);
}

int code_byte(Model& m, Predictor& p, RangeCoder& coder, int coding_mode, int actual,
              uint32_t position) {
  OrderMix& mix = p.mix;  // 16 KiB: too large for the stack at every byte
  compute_order_mix(m, mix, position);
  const uint32_t target = decode_target(coder, coding_mode);
  const WalkResult walk = walk_candidates(m, p, mix, coding_mode, actual, target, true);
  if (walk.candidate < 0) {
    // Damaged data (or a byte outside 0..255): nothing is coded, and the
    // model learns nothing. The SSE stages the walk judged have learned
    // their misses, but a run ends at damage and the next one starts its
    // stages afresh (sse_init).
    return -1;
  }
  const int d = code_interval(coder, coding_mode, walk.cum_end, walk.freq, actual,
                              walk.candidate, at(m, cell_of(m, position)));
  m.ladder.found_order = best_order(m, p, m.ladder.active_orders, d, walk.highest);
  advance_ladder(m, d);
  if (coding_mode != kReplay)
    sse_settle(p, d, std::min(walk.rank + 1, std::clamp(p.sse_depth, 0, p.sse_stage_count)));
  return d;
}

}  // namespace zem

// Predictor: per-order weights and the escape chain, the candidate walk that
// codes one byte, and the SSE stages that refine each candidate's share.
//
// All arithmetic is IEEE single precision, each operation rounded before the
// next, in the order written in the code: encoder and decoder must compute
// bit-identical values. Float-to-integer conversions round half to even
// (std::nearbyint in the default rounding mode), never by a cast.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "coder/coder.h"
#include "model/model.h"
#include "platform/platform.h"

namespace zem {

constexpr int kMaxOrders = 2048;

// lrintf: to the nearest integer, ties to even, in the run's rounding mode.
// On SSE2 that is the conversion instruction itself, which the library
// function wraps in a call; the walk converts twice per candidate. For
// finite values within int32 both give the same result.
inline int32_t round_to_int(float x) {
#if ZEM_SSE2
  return _mm_cvtss_si32(_mm_set_ss(x));
#else
  return int32_t(std::lrintf(x));
#endif
}

// The same for a result known to be 0 or more, as an index: on x86-64 the
// 64-bit conversion, which needs no zero extension after it.
inline size_t round_to_index(float x) {
#if ZEM_SSE2 && defined(__x86_64__)
  return size_t(_mm_cvtss_si64(_mm_set_ss(x)));
#else
  return size_t(uint32_t(round_to_int(x)));
#endif
}

// ---- Order weights and escape chain ------------------------------------------

// Indexed [g][row][col]: g = 1 for a one-slot node; col = min(order, 7);
// row = min(A, 8), and min(A - 1, 8) for escape_share.
extern float best_prior[2][9][8];
extern float hit_total_prior[2][9][8];
extern float hit_slope[2][9][8];
extern float hit_base[2][9][8];
extern float escape_share[2][9][8];

extern float reciprocal[257];          // [0] = 0, [i] = 1/i; filled by predictor_startup

struct OrderMix {
  float weight[kMaxOrders];
  float escape_prefix[kMaxOrders + 1];
  float total_mass;
  // The symbol in slot 0 of each order's node (0 for a root without slots),
  // read here once per byte for the SSE contexts, which ask for up to seven
  // of them per judged candidate.
  uint8_t first_symbol[kMaxOrders];
  // Each order's node and its slot count, as the walk searches them for
  // every one of the top node's first five symbols.
  Link node[kMaxOrders];
  int32_t slot_count[kMaxOrders];
  // Scratch of the four-lane weights: each order's header (its four
  // counts), and its weight before the escape share is taken out.
  uint64_t header[kMaxOrders];
  float raw_weight[kMaxOrders];
  // Eight orders at a time with AVX2 (set where the processor has it); the
  // same values either way.
  bool wide;
};

// Fills `reciprocal`, once per process however many threads call it.
// True when the tables are ready.
bool predictor_startup();

void compute_order_mix(const Model& model, OrderMix& mix, uint32_t position);

// 1/n rounded once to single precision, for any n up to 2^53 (n itself need
// not fit a float).
float reciprocal_of(uint64_t n);

// ---- SSE stages ----------------------------------------------------------------

constexpr uint32_t kSseStageBytes = 229428;  // as counted in the memory budget

// A stage's curves and counts, and a use held for sse_update. What its
// contexts read besides the curves is in the Predictor, next to the other
// stages' (see sse_last): a byte of random data judges a hundred candidates
// or more, each in its own stage, and every line of a stage it touches costs
// a memory access. For the same reason each point of a curve sits next to
// its count, so that a judgement and its learning (points k and k + 1, the
// count of k) mostly stay within one line.
struct alignas(64) SseStage {
  int32_t stage_index;
  int32_t judged_symbol;
  float output;
  float* count_cell;
  float* low_cell;
  float* high_cell;
  float frac;
  int32_t in_use;
  // Point j of context c at cells[c][2j], its count at cells[c][2j + 1].
  float cells[4096][14];
};

// Point j of the curve of context c, and its count.
inline float& sse_point(SseStage& r, int c, int j) { return r.cells[c][2 * j]; }
inline float sse_point(const SseStage& r, int c, int j) { return r.cells[c][2 * j]; }
inline float& sse_count(SseStage& r, int c, int j) { return r.cells[c][2 * j + 1]; }
inline float sse_count(const SseStage& r, int c, int j) { return r.cells[c][2 * j + 1]; }

// ---- The predictor of one run ---------------------------------------------------

constexpr int kMaxSseDepth = 255;
constexpr size_t kOrderProbBytes = sizeof(float) * 256 * kMaxOrders;

// Everything the predictor of one run changes: the order-probability matrix
// and the SSE stages (blocks of their own, obtained by predictor_begin and
// sse_init), the walk's scratch lists and the byte's order mix. The caller
// owns it; predictor_end gives its blocks back. Zero-initialised ({}) apart
// from the defaults below, it holds nothing yet.
struct Predictor {
  // [kMaxOrders][256]: each order's probability of each candidate, as the
  // walk of the current byte found them.
  float (*order_prob_matrix)[256] = nullptr;
  SseStage* sse_stages = nullptr;
  int sse_stage_count = 0;
  int sse_depth = kMaxSseDepth;  // the run's setting: ranks judged by stages (at most the count)
  // Ranks are judged from 0 upward, so the stages in use in a byte are 0 to
  // used_stages - 1: the update need not visit (and miss the cache on) the
  // flags of the others.
  int used_stages = 0;
  // Stages 0 to prepared_stages - 1 have their curves and counts filled. A
  // stage is filled at its first use, not by sse_init: the default 255 stages
  // are 56 MiB, and a small file reaches only the first few ranks. The walk
  // judges ranks from 0 upward, so the filled stages are always a prefix.
  int prepared_stages = 0;
  // Per stage, the byte coded at its last use (the contexts ask whether it
  // is a letter). Stage 0's context also asks the same of the byte before
  // and reads its last outcome: of its last 32 outcomes, bit 0 the latest
  // (1: its candidate was the byte). No other stage's context reads either,
  // so they are kept for stage 0 alone.
  uint8_t sse_last[kMaxSseDepth];
  uint8_t sse_prev = 0;
  uint32_t sse_history = 0;

  // The walk's scratch. short_walks: whether the last walk that reached
  // phase 2 stopped within a few draws of its start there (only the speed
  // depends on it, never the result).
  bool short_walks = true;
  // Whether the last walk got past phase 1 (only the speed depends on it).
  bool past_phase_one = false;
  int16_t highest_order[256];
  // Non-zero for each symbol that is the first of some active node, as the
  // walk marks them before its late ranks (which need it): a candidate that
  // is none of them matches none of the first symbols its context compares.
  uint8_t is_first[256];
  // The walk that draws its candidates marks each drawn value with its round.
  uint8_t draw_round = 0;
  uint8_t drawn_in[256] = {};
  OrderMix mix;
};

// Obtains the order-probability matrix (kept if already there). False when
// refused.
bool predictor_begin(Predictor& p);
// Gives back the matrix and the SSE stages.
void predictor_end(Predictor& p);

// Obtains `depth` stages (none for 0) and sets their fields. A stage's
// curves and counts are filled at its first use (sse_refine), or by
// sse_prepare(u), which fills stages up to u. False when refused.
bool sse_init(Predictor& p, int depth);
void sse_prepare(Predictor& p, int u);
void sse_release(Predictor& p);
// Judges candidate s of rank u and holds the use in stage u until
// sse_update learns it (or sse_discard drops it).
float sse_refine(const Model& model, Predictor& p, int u, int s, int h, float share);
// The same with the ladder's first symbols given, first_symbols[k] for the
// order-k node (as OrderMix holds them).
float sse_refine(const Model& model, Predictor& p, int u, int s, int h, float share,
                 const uint8_t* first_symbols);
// Learns the held uses with d as the byte, and makes d their stages' last symbol.
void sse_update(Predictor& p, int d);
// Drops the held uses unlearned (a walk that found no candidate).
void sse_discard(Predictor& p);
// After a walk that learned as it judged: d becomes the last symbol of the
// stages it used, 0 to used - 1. Inline: in text most bytes use one to a
// few stages, for which two stores that may overlap cost less than a call
// of memset.
inline void sse_settle(Predictor& p, int d, int used) {
  if (used <= 0) return;
  p.sse_prev = p.sse_last[0];
  uint8_t* const last = p.sse_last;
  if (used > 16) {
    std::memset(last, d, size_t(used));
  } else if (used >= 8) {
    const uint64_t v = 0x0101010101010101u * uint8_t(d);
    std::memcpy(last, &v, 8);
    std::memcpy(last + used - 8, &v, 8);
  } else if (used >= 4) {
    const uint32_t v = 0x01010101u * uint8_t(d);
    std::memcpy(last, &v, 4);
    std::memcpy(last + used - 4, &v, 4);
  } else {
    last[0] = last[used >> 1] = last[used - 1] = uint8_t(d);
  }
}

// ---- One SSE judgement, inline for the walk ------------------------------------

// What the contexts of every stage read the same way for all candidates of
// a byte: the first symbol of each order's node (0 for a root without
// slots), and whether the top node's is a letter or above (65 or more).
struct SseByte {
  const uint8_t* first;
  int active_orders;
  bool top_upper;
  // For a late rank's candidate that is no active node's first symbol (most
  // of them), 7 times its context, by [h >= 4][its letter index]: bit 0 for
  // a candidate of 65 or more, bit 1 for a stage whose last symbol is. Set
  // by sse_plain_rows, once the walk gets to its late ranks.
  uint16_t plain_rows[2][4] = {};
};

inline SseByte sse_byte(const Model& m, const uint8_t* first) {
  const int a = m.ladder.active_orders;
  return SseByte{first, a, a > 0 && first[a - 1] >= 65};
}

inline void sse_plain_rows(SseByte& b) {
  // Bits 3-4: upper + (upper and last_upper) + (top_upper and last_upper);
  // bits 5 and 6 clear; bits 7-9 the agreement's default, 2 below order 4
  // and 1 from there up.
  const int top = int(b.top_upper);
  const int letters[4] = {0, 1, top, 2 + top};
  for (int g = 0; g < 2; ++g)
    for (int i = 0; i < 4; ++i) b.plain_rows[g][i] = uint16_t(7 * (letters[i] << 3 | (2 - g) << 7));
}

// Stages from here on have no order code in their contexts; stage 0 alone
// has the bits of its history and of a sure first symbol.
constexpr int kSseLateStage = 6;

// The order code of the early ranks' contexts, by h + 1 for every highest
// order h from -1 up: one load, with no clamp of h.
struct SseOrderCodes {
  uint8_t code[kMaxOrders + 1];
};
constexpr SseOrderCodes make_sse_order_codes() {
  constexpr uint8_t kLow[9] = {0, 0, 1, 2, 3, 4, 4, 4, 5};  // h = 0 to 8
  SseOrderCodes t{};
  t.code[0] = 5;  // no order
  for (int h = 0; h < kMaxOrders; ++h) t.code[h + 1] = h < 9 ? kLow[h] : 5;
  return t;
}
inline constexpr SseOrderCodes kSseOrderCodes = make_sse_order_codes();

// The 12-bit context of stage u for candidate s of highest order h; kLate
// when u is known to be kSseLateStage or more.
template <bool kLate = false>
[[gnu::always_inline]] inline int sse_context(const Model& m, const Predictor& p, int u, int s,
                                              int h, const SseByte& b) {
  const uint8_t* first = b.first;
  const bool upper = s >= 65, last_upper = p.sse_last[u] >= 65;
  if constexpr (kLate) {
    // upper + (upper and last_upper) + (top_upper and last_upper), in fewer steps.
    int ctx = (last_upper ? int(upper) * 2 + int(b.top_upper) : int(upper)) << 3;
    if (h >= 0 && s == first[h]) ctx |= 1 << 5;
    if (h >= 1 && s == first[h - 1]) ctx |= 1 << 6;
    int agree = 2;  // the two terms that count 1 below order 4 and for every stage but 0
    if (h >= 2) {
      agree = int(s == first[h - 2]) + 1;
      if (h >= 3) agree += int(s == first[h - 3]);
      agree += h >= 4 ? int(s == first[h - 4]) : 1;
    }
    return ctx | agree << 7;
  }
  const bool other_upper = u == 0 ? p.sse_prev >= 65 : b.top_upper;
  int ctx = u <= 5 ? kSseOrderCodes.code[h + 1] : 0;
  ctx |= (int(upper) + int(upper && last_upper) + int(other_upper && last_upper)) << 3;

  if (h >= 0 && s == first[h]) ctx |= 1 << 5;
  if (h >= 1 && s == first[h - 1]) ctx |= 1 << 6;

  int agree = 0;
  if (h >= 2 && s == first[h - 2]) ++agree;
  if (h >= 3 && s == first[h - 3]) ++agree;
  agree += h >= 4 ? int(s == first[h - 4]) : 1;
  agree += h >= 5 && u == 0 ? int(s == first[h - 5]) : 1;
  ctx |= agree << 7;

  if (u == 0) {
    ctx |= int(p.sse_history & 1) << 10;
    if (h >= 0 && unpack_prob(load16(slot_at(m, ladder_node(m, h), 0) + 1)) == 1.0f) ctx |= 1 << 11;
  }
  return ctx;
}

// x < bound ? x : bound, for x not a NaN: one minss.
[[gnu::always_inline]] inline float at_most(float x, float bound) { return x < bound ? x : bound; }

// x within [0, 1], a NaN taken as 0. A zero comes out as +0 whatever its
// sign; every result that reads the share or the judgement is the same for
// either zero, and a judgement of +0 keeps the learning's target from ever
// being -0 (see sse_learn).
[[gnu::always_inline]] inline float clamp_unit(float x) {
#if ZEM_SSE2
  // maxss returns its second operand unless the first compares greater: the
  // test below, which GCC turns into a branch when the bound follows. A
  // broadcast, not _mm_set_ss, puts x in a vector: GCC clears the upper
  // lanes of the latter through a general register.
  x = _mm_cvtss_f32(_mm_max_ss(_mm_set1_ps(x), _mm_setzero_ps()));
#else
  x = x > 0.0f ? x : 0.0f;
#endif
  return at_most(x, 1.0f);
}

// Where one judgement read the curve, for its learning: the lower point of
// the pair (its count follows it, then the upper point) and the output.
struct SseUse {
  float* low_cell;
  float* count_cell;
  float output;
  float frac;
};

// Stage u's judgement of candidate s (share: its part of the remaining
// mass), the stage prepared. Reads only stage u, so a stage that learns at
// once changes nothing the later ranks of the same byte read.
template <bool kLate = false>
[[gnu::always_inline]] inline float sse_judge(const Model& m, Predictor& p, int u, int s, int h,
                                              float share, const SseByte& b, SseUse& use) {
  SseStage& r = p.sse_stages[u];
  uint32_t row7;  // 7 * ctx, unsigned: the row's first pair of floats, counted in pairs
  if (kLate && !p.is_first[s]) {
    // (x + 191) >> 8 is 1 for x of 65 or more.
    const uint32_t letters =
        ((uint32_t(s) + 191) >> 8) + (((uint32_t(p.sse_last[u]) + 191) >> 8) << 1);
    row7 = b.plain_rows[h >= 4][letters];
  } else {
    row7 = uint32_t(sse_context<kLate>(m, p, u, s, h, b)) * 7;
  }

  // Only rounding of the walk's remaining mass can put the share outside
  // [0, 1); clamping it there and capping k at 5 keeps both points in one
  // row (a share of exactly 1 reads point 6 with f = 1).
  share = clamp_unit(share);
  const float pos = share * 6.0f;
  // k = min(pos - 0.5 rounded, 5), capped before the rounding, which gives
  // the same; f = pos - k with k as a float read, not converted.
  static constexpr float kWhole[6] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
  const size_t k = round_to_index(at_most(pos - 0.5f, 5.0f));
  const float f = pos - kWhole[k];

  float* const low = &r.cells[0][0] + (size_t(row7) + k) * 2;
  const float q = clamp_unit((1.0f - f) * low[0] + f * low[2]);
  use = SseUse{low, low + 1, q, f};
  return q;
}

constexpr float kSseAging = 511.0f / 512.0f;  // exact

// Stage u learns its use: y = 1 when the judged candidate was the byte.
// Moves the count and both points; returns the curve's new value there.
// kLate: u is kSseLateStage or more.
template <bool kLate = false>
[[gnu::always_inline]] inline float sse_learn(Predictor& pr, int u, const SseUse& use, uint32_t y) {
  const float n = *use.count_cell;
  const float t = (n * use.output) * kSseAging;
  const float count = n * kSseAging + 1.0f;
  *use.count_cell = count;
  if (!kLate && u == 0) pr.sse_history = pr.sse_history * 2 + y;

  // t is +0 or more (n is positive, the judgement +0 or more), so for a miss
  // t + 0 is t itself: the sum is left out where y is known to be 0.
  const float p = (y != 0 ? t + 1.0f : t) / count;
  // Shift both points by the same amount so the curve reads p at f.
  float* const low = use.low_cell;
  const float diff = low[0] - low[2];
  const float f = use.frac;
  low[0] = p + f * diff;
  low[2] = (p - diff) + f * diff;
  return p;
}

// Keeps stage u's use of candidate s for sse_update after the byte, as a
// caller does that cannot learn at the judgement.
inline void sse_hold(Predictor& pr, int u, int s, float q, const SseUse& use) {
  SseStage& r = pr.sse_stages[u];
  r.judged_symbol = s;
  r.output = q;
  r.frac = use.frac;
  r.count_cell = use.count_cell;
  r.low_cell = use.low_cell;
  r.high_cell = use.low_cell + 2;
  r.in_use = 1;
}

// ---- Candidate walk ------------------------------------------------------------

// Where a walk stopped: the candidate, its rank and highest order (-1: no
// active node holds it), its interval [cum_end - freq, cum_end) and mass.
// candidate is -1 when the walk would pass 256 candidates; cum_end and freq
// are 0 in replay mode, and so is rank for a replayed byte past phase 1.
struct WalkResult {
  int candidate;
  int rank;
  int highest;
  uint32_t cum_end;
  uint32_t freq;
  float mass;
};

// The walk of code_byte without the coding: stops at
// `actual` (modes 0 and 2) or at the candidate whose interval holds `target`
// (mode 1). Without `learn`, the uses of the SSE stages it consulted are
// held for sse_update (or sse_discard); with it, each stage learns as it
// judges and the caller ends the byte with sse_settle (rank + 1 stages, at
// most the depth), or leaves it after a damaged walk, whose stages have
// learned that none of their candidates was the byte.
WalkResult walk_candidates(const Model& model, Predictor& p, const OrderMix& mix,
                           int coding_mode, int actual, uint32_t target, bool learn = false);

// Codes (mode 0), decodes (mode 1) or replays (mode 2) the byte at `position`.
// `actual` is the byte in modes 0 and 2, -1 in mode 1. Returns the byte, or
// -1 when the coded data is damaged (a decode target that no candidate holds).
int code_byte(Model& model, Predictor& p, RangeCoder& coder, int coding_mode, int actual,
              uint32_t position);

}  // namespace zem

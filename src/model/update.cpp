// Teaching one context node the coded byte. Runs once per active order per
// byte and renormalises every slot of the node: this file is most of the
// compressor's time. Everything here is straight-line except the slot loops.
//
// The SSE2 kernels do, lane by lane, exactly the IEEE single operations of
// the scalar ones in the same order (no reassociation, no fused operations),
// so both give the same bits; tests/model compares them.
#include <algorithm>

#include "model/model.h"

namespace zem {

namespace {

constexpr PackedCount kCountOne = 2048;  // 1.0
constexpr PackedProb kProbOne = 63488;   // 1.0

// The rates of one pass of updates: the row [min(found_order,7)][min(A-1,7)],
// fixed until active_orders is lowered.
struct PassRates {
  const float (*lanes)[4];  // indexed by min(order, 7)
  int found_order;
};

inline PassRates pass_rates(const Model& m) {
  const int fi = std::min(m.ladder.found_order, 7);
  const int ai = std::clamp(m.ladder.active_orders - 1, 0, 7);
  return PassRates{m.rate_lanes[fi][ai], m.ladder.found_order};
}

inline void decay_tail(uint8_t* s, int count, float u) {
  for (uint8_t* end = s + kSlotBytes * count; s != end; s += kSlotBytes)
    store16(s, pack_prob(((unpack_prob(load16(s)) + 1.0f) * u) - u));
}

}  // namespace

void load_rate_tables(Model& m) {
  for (int f = 0; f < 8; ++f)
    for (int a = 0; a < 8; ++a)
      for (int o = 0; o < 8; ++o) {
        float* lane = m.rate_lanes[f][a][o];
        lane[0] = lane[1] = 1.0f - best_rate[f][a][o];
        lane[2] = 1.0f - hit_total_rate[f][a][o];
        lane[3] = 1.0f - hit_count_rate[f][a][o];
      }
  for (float& one : m.ones) one = 1.0f;
  m.wide_decay = wide_decay_available();
}

void update_statistics_scalar(uint8_t* node, float u1, float u2, float u3, bool eq, bool hit) {
  const float e = eq ? 1.0f : 0.0f;
  const float h = hit ? 1.0f : 0.0f;
  const float bt = unpack_count(load16(node + 0));
  const float bc = unpack_count(load16(node + 2));
  const float ht = unpack_count(load16(node + 4));
  const float hc = unpack_count(load16(node + 6));
  store16(node + 0, pack_count((u1 * bt) + 1.0f));
  store16(node + 2, pack_count((((bc - 1.0f) * u1) + e) + 1.0f));
  store16(node + 4, pack_count((u2 * ht) + 1.0f));
  store16(node + 6, pack_count((((hc - 1.0f) * u3) + h) + 1.0f));
}

void decay_probs_scalar(uint8_t* probs, int count, float u) { decay_tail(probs, count, u); }

#if ZEM_SSE2

// The event terms {0, eq, 0, hit}, indexed eq + 2 * hit.
alignas(16) constexpr float kEvents[4][4] = {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f},
                                             {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}};

// The four header statistics in the four lanes [bt, bc, ht, hc]:
//   lane = ((((x - {0,1,0,1}) * {u1,u1,u2,u3}) + {0,eq,0,hit}) + 1
// Subtracting and adding 0 leave a positive value unchanged, and the product
// is the same in either operand order, so every lane rounds exactly as the
// scalar formula does.
namespace {

alignas(16) constexpr float kCountOffsets[4] = {0.0f, 1.0f, 0.0f, 1.0f};
alignas(16) constexpr float kOnes[4] = {1.0f, 1.0f, 1.0f, 1.0f};

// The four counts unpacked, less {0, 1, 0, 1}, times their rates.
[[gnu::always_inline]] inline __m128 scaled_counts(const uint8_t* node, const float* lanes) {
  const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(node));
  const __m128i wide = _mm_unpacklo_epi16(packed, _mm_setzero_si128());
  __m128 x = _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(wide, 12), _mm_set1_epi32(kCountBase)));
  x = _mm_sub_ps(x, _mm_load_ps(kCountOffsets));
  return _mm_mul_ps(x, _mm_load_ps(lanes));
}

// Packs the four new counts back into the node.
[[gnu::always_inline]] inline void store_counts(uint8_t* node, __m128 x) {
  // Bits 12 to 27 of (bits + 0x01000000), brought to the top half of each
  // lane and down again with its sign, so that the saturating pack passes
  // them through unchanged.
  const __m128i v = _mm_srai_epi32(
      _mm_slli_epi32(_mm_add_epi32(_mm_castps_si128(x), _mm_set1_epi32(0x01000000)), 4), 16);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(node), _mm_packs_epi32(v, v));
}

inline void statistics_kernel(uint8_t* node, const float* lanes, const float* events) {
  __m128 x = _mm_add_ps(scaled_counts(node, lanes), _mm_load_ps(events));
  store_counts(node, _mm_add_ps(x, _mm_load_ps(kOnes)));
}

inline void statistics_kernel(uint8_t* node, const float* lanes, bool eq, bool hit) {
  statistics_kernel(node, lanes, kEvents[int(eq) + 2 * int(hit)]);
}

// statistics_kernel for a hit. best_count's eq is added last: for eq = 1,
// ((y + 0) + 1) + 1 is the (y + 1) + 1 of the formula, and for eq = 0 adding
// nothing leaves (y + 0) + 1. Only the one node of the found order takes the
// addition.
inline void statistics_hit(uint8_t* node, const float* lanes, bool eq, const float* ones) {
  __m128 x = _mm_add_ps(scaled_counts(node, lanes), _mm_load_ps(kEvents[2]));
  x = _mm_add_ps(x, _mm_load_ps(ones));
  if (eq) [[unlikely]]
    x = _mm_add_ps(x, _mm_load_ps(kEvents[1]));
  store_counts(node, x);
}

}  // namespace

void update_statistics(uint8_t* node, float u1, float u2, float u3, bool eq, bool hit) {
  alignas(16) const float lanes[4] = {u1, u1, u2, u3};
  statistics_kernel(node, lanes, eq, hit);
}

// prob <- pack_prob(((p + 1) * u) - u), four lanes at a time.
// Unpacking: a lane holding 0x0003vvvv shifted left by 12 is exactly
// v * 4096 + kProbBase. Packing: max with 2^-31 is the floor (for a float
// it picks the same values as the integer test on the bit pattern, NaN
// aside, which never occurs), and the low 16 bits of (bits >> 12) are those
// of ((bits - kProbBase) >> 12), the base having no low bits there.
namespace {

struct DecayConstants {
  __m128 u, one, floor;
  __m128i high;
};

// Four probabilities, 7 bytes apart, gathered into the low halves of lanes
// whose high halves hold 3.
inline __m128 gather4(const DecayConstants& c, const uint8_t* s) {
  __m128i v = _mm_insert_epi16(c.high, load16(s), 0);
  v = _mm_insert_epi16(v, load16(s + kSlotBytes), 2);
  v = _mm_insert_epi16(v, load16(s + 2 * kSlotBytes), 4);
  v = _mm_insert_epi16(v, load16(s + 3 * kSlotBytes), 6);
  return _mm_castsi128_ps(_mm_slli_epi32(v, 12));
}

inline __m128i decay4(const DecayConstants& c, __m128 p) {
  __m128 r = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(p, c.one), c.u), c.u);
  r = _mm_max_ps(r, c.floor);
  return _mm_srli_epi32(_mm_castps_si128(r), 12);
}

inline void scatter4(uint8_t* s, __m128i q) {
  store16(s, uint16_t(_mm_extract_epi16(q, 0)));
  store16(s + kSlotBytes, uint16_t(_mm_extract_epi16(q, 2)));
  store16(s + 2 * kSlotBytes, uint16_t(_mm_extract_epi16(q, 4)));
  store16(s + 3 * kSlotBytes, uint16_t(_mm_extract_epi16(q, 6)));
}

}  // namespace

namespace {

// Inlined into the update, whose loop over the ladder keeps the constants in
// registers: a call per node would cost about as much as a step of eight.
[[gnu::always_inline]] inline void decay_kernel(uint8_t* probs, int count, float u) {
  const DecayConstants c{_mm_set1_ps(u), _mm_set1_ps(1.0f),
                         _mm_castsi128_ps(_mm_set1_epi32(kProbBase)),
                         _mm_set1_epi32(0x00030000)};
  uint8_t* s = probs;
  // Eight slots per step, as two independent groups of four.
  for (int k = count >> 3; k > 0; --k, s += 8 * kSlotBytes) {
    const __m128i a = decay4(c, gather4(c, s));
    const __m128i b = decay4(c, gather4(c, s + 4 * kSlotBytes));
    scatter4(s, a);
    scatter4(s + 4 * kSlotBytes, b);
  }
  if (count & 4) {
    scatter4(s, decay4(c, gather4(c, s)));
    s += 4 * kSlotBytes;
  }
  // The last one to three slots in one partial step: most nodes are small,
  // so this step runs about as often as the loop body.
  const int rest = count & 3;
  if (rest == 0) return;
  __m128i v = _mm_insert_epi16(c.high, load16(s), 0);
  if (rest >= 2) v = _mm_insert_epi16(v, load16(s + kSlotBytes), 2);
  if (rest == 3) v = _mm_insert_epi16(v, load16(s + 2 * kSlotBytes), 4);
  const __m128i q = decay4(c, _mm_castsi128_ps(_mm_slli_epi32(v, 12)));
  store16(s, uint16_t(_mm_extract_epi16(q, 0)));
  if (rest >= 2) store16(s + kSlotBytes, uint16_t(_mm_extract_epi16(q, 2)));
  if (rest == 3) store16(s + 2 * kSlotBytes, uint16_t(_mm_extract_epi16(q, 4)));
}

}  // namespace

#if ZEM_AVX2

// AVX2: three probabilities per 16 bytes. A load from a slot's probability
// holds it and the next two slots' at byte offsets 0, 7 and 14, the last
// ending the load, so three slots are read and written whole by one load and
// one store that lie inside them (never past the last probability, so never
// near the page's end). Byte shuffles make float lanes of them (lane 3 of
// each 16 bytes is unused), and a blend puts the results back between the
// symbol and link bytes, which the store rewrites as they were.
namespace {

struct WideConstants {
  __m256 u, one;
  __m256i base;  // kProbBase: the unpacking's base, and the floor 2^-31 as a float
  __m256i in, out, mask;
};

// kProbBase in every lane, read from memory: GCC would build it from an
// integer at each call, in three instructions, and again where it is used.
alignas(32) constexpr int32_t kWideBase[8] = {kProbBase, kProbBase, kProbBase, kProbBase,
                                              kProbBase, kProbBase, kProbBase, kProbBase};
[[gnu::target("avx2")]] inline __m256i wide_base() {
  const int32_t* v = kWideBase;
  __asm__("" : "+r"(v));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}

[[gnu::target("avx2")]] inline WideConstants wide_constants(float u) {
  constexpr char z = -128;  // a shuffle index that gives a zero byte
  // in: bytes 7k, 7k + 1 to the top half of lane k, that is v << 16.
  // out: the middle two bytes of lane k (v once shifted down by 4) to 7k, 7k + 1.
  return WideConstants{
      _mm256_set1_ps(u), _mm256_set1_ps(1.0f), wide_base(),
      _mm256_setr_epi8(z, z, 0, 1, z, z, 7, 8, z, z, 14, 15, z, z, z, z,  //
                       z, z, 0, 1, z, z, 7, 8, z, z, 14, 15, z, z, z, z),
      _mm256_setr_epi8(1, 2, z, z, z, z, z, 5, 6, z, z, z, z, z, 9, 10,  //
                       1, 2, z, z, z, z, z, 5, 6, z, z, z, z, z, 9, 10),
      _mm256_setr_epi8(-1, -1, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, -1, -1,  //
                       -1, -1, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, -1, -1)};
}

// Two groups of three slots, one in each half; `mask` picks which of them
// take the result.
[[gnu::target("avx2")]] inline __m256i decay6(const WideConstants& c, __m256i bytes, __m256i mask) {
  const __m256i v = _mm256_srli_epi32(_mm256_shuffle_epi8(bytes, c.in), 4);
  const __m256 p = _mm256_castsi256_ps(_mm256_or_si256(v, c.base));
  __m256 r = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(p, c.one), c.u), c.u);
  r = _mm256_max_ps(r, _mm256_castsi256_ps(c.base));
  const __m256i q = _mm256_shuffle_epi8(_mm256_srli_epi32(_mm256_castps_si256(r), 4), c.out);
  return _mm256_blendv_epi8(bytes, q, mask);
}

inline __m128i load128(const uint8_t* s) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}
inline void store128(uint8_t* s, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(s), v); }
[[gnu::target("avx2")]] inline __m256i load256(const int32_t* v) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
}
// The groups of three slots at s and t, in the low and the high half.
[[gnu::target("avx2")]] inline __m256i load_groups(const uint8_t* s, const uint8_t* t) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(s)), load128(t), 1);
}

[[gnu::target("avx2")]] void wide_kernel(uint8_t* s, int count, float u) {
  if (count < 6) {
    decay_kernel(s, count, u);
    return;
  }
  const WideConstants c = wide_constants(u);
  // The last six slots, decayed from their values before any store and
  // stored last: where the steps below have already stored some of them,
  // this writes the same bytes again. No step needs a partial mask.
  uint8_t* const g = s + kSlotBytes * ptrdiff_t(count) - 6 * kSlotBytes;
  const __m256i last = decay6(c, load_groups(g, g + 3 * kSlotBytes), c.mask);
  int rest = count;
  // Twelve slots a step, as two independent steps of six, leaving 1 to 12
  // slots: at most one step of six before the last six.
  for (; rest > 12; rest -= 12, s += 12 * kSlotBytes) {
    const __m256i a = decay6(c, load_groups(s, s + 3 * kSlotBytes), c.mask);
    const __m256i b = decay6(c, load_groups(s + 6 * kSlotBytes, s + 9 * kSlotBytes), c.mask);
    store128(s, _mm256_castsi256_si128(a));
    store128(s + 3 * kSlotBytes, _mm256_extracti128_si256(a, 1));
    store128(s + 6 * kSlotBytes, _mm256_castsi256_si128(b));
    store128(s + 9 * kSlotBytes, _mm256_extracti128_si256(b, 1));
  }
  if (rest > 6) {
    const __m256i b = decay6(c, load_groups(s, s + 3 * kSlotBytes), c.mask);
    store128(s, _mm256_castsi256_si128(b));
    store128(s + 3 * kSlotBytes, _mm256_extracti128_si256(b, 1));
  }
  store128(g, _mm256_castsi256_si128(last));
  store128(g + 3 * kSlotBytes, _mm256_extracti128_si256(last, 1));
}

[[gnu::target("avx2")]] inline uint32_t lane_max(__m256i v) {
  __m128i r = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  r = _mm_max_epi32(r, _mm_shuffle_epi32(r, 0x4E));
  return uint32_t(_mm_cvtsi128_si32(_mm_max_epi32(r, _mm_shuffle_epi32(r, 0xB1))));
}
[[gnu::target("avx2")]] inline uint32_t lane_min(__m256i v) {  // unsigned
  __m128i r = _mm_min_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  r = _mm_min_epu32(r, _mm_shuffle_epi32(r, 0x4E));
  return uint32_t(_mm_cvtsi128_si32(_mm_min_epu32(r, _mm_shuffle_epi32(r, 0xB1))));
}

// The backward scan for still slots, six at a time with the decay's
// shuffle. For a step T > 0 (u = 1 - T * 2^-24 exactly) still_add accepts
// the values the decay keeps, less those that lie on a bound: m = p * 2^24
// even with 2mT = 2^24, or odd with 2(m + 1)T = 2^24 or 3 * 2^24. So the
// scan decays the values, compares, and drops those whose m rounded up to
// even is 2^23 / T or 3 * 2^23 / T (where T divides them), which costs
// fewer steps than still_add's tests.
[[gnu::target("avx2")]] int wide_still_run(const uint8_t* probs, int end, uint32_t t,
                                           StillBounds& b) {
  if (t == 0) {  // 0 alone stays: the first other value ends the run
    int j = end;
    while (j > 0 && still_add(b, load16(probs + kSlotBytes * (j - 1)), t)) --j;
    return j;
  }
  const uint32_t low_edge = (1u << 23) / t, high_edge = (3u << 23) / t;
  const int32_t tie_low = low_edge * t == (1u << 23) ? int32_t(low_edge) : -1;
  const int32_t tie_high = high_edge * t == (3u << 23) ? int32_t(high_edge) : -1;
  const WideConstants c = wide_constants(1.0f - float(t) * 0x1p-24f);
  // The constants read from memory as operands: GCC would otherwise build
  // each from an integer at every call and keep most of them on the stack.
  struct alignas(32) ScanConstants {
    int32_t base[8], one[8];
    float scale[8];
  };
  static constexpr ScanConstants kScan{{kProbBase, kProbBase, kProbBase, kProbBase,
                                        kProbBase, kProbBase, kProbBase, kProbBase},
                                       {1, 1, 1, 1, 1, 1, 1, 1},
                                       {0x1p24f, 0x1p24f, 0x1p24f, 0x1p24f, 0x1p24f, 0x1p24f,
                                        0x1p24f, 0x1p24f}};
  const ScanConstants* sc = &kScan;
  __asm__("" : "+r"(sc));
  const __m256 scale = _mm256_load_ps(sc->scale);
  const __m256i base = load256(sc->base);
  const __m256i zero = _mm256_setzero_si256(), one = load256(sc->one),
                tie1 = _mm256_set1_epi32(tie_low), tie3 = _mm256_set1_epi32(tie_high),
                lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // The odd ones' smallest e, by an unsigned minimum from all ones.
  __m256i even_max = zero, odd_max = zero, odd_min = _mm256_cmpeq_epi32(zero, zero);
  int k = end - 6;
  for (; k >= 0; k -= 6) {
    const uint8_t* s = probs + kSlotBytes * k;
    // v << 16; lanes 3 and 7 hold 0, which stays and adds nothing to the bounds.
    const __m256i w = _mm256_shuffle_epi8(load_groups(s, s + 3 * kSlotBytes), c.in);
    const __m256 p = _mm256_castsi256_ps(_mm256_or_si256(_mm256_srli_epi32(w, 4), base));
    __m256 r = _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(p, c.one), c.u), c.u);
    r = _mm256_max_ps(r, _mm256_castsi256_ps(base));
    const __m256i kept = _mm256_castps_si256(_mm256_cmp_ps(r, p, _CMP_EQ_OQ));
    const __m256i m = _mm256_cvttps_epi32(_mm256_mul_ps(p, scale));
    const __m256i odd_bit = _mm256_and_si256(m, one);
    const __m256i e = _mm256_add_epi32(m, odd_bit);
    const __m256i stays = _mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpeq_epi32(e, tie1), _mm256_cmpeq_epi32(e, tie3)), kept);
    const __m256i even = _mm256_cmpeq_epi32(odd_bit, zero);
    const int bad = ~_mm256_movemask_ps(_mm256_castsi256_ps(stays)) & 0x77;
    if (bad == 0) [[likely]] {
      even_max = _mm256_max_epi32(even_max, _mm256_and_si256(even, m));
      odd_max = _mm256_max_epi32(odd_max, _mm256_andnot_si256(even, e));
      odd_min = _mm256_min_epu32(odd_min, _mm256_or_si256(even, e));
      continue;
    }
    // The block with a slot that does not stay: its lanes above the highest such.
    const int h = 31 - __builtin_clz(unsigned(bad));
    const __m256i taken =
        _mm256_and_si256(stays, _mm256_cmpgt_epi32(lanes, _mm256_set1_epi32(h)));
    const __m256i odd_taken = _mm256_andnot_si256(even, taken);
    even_max = _mm256_max_epi32(even_max, _mm256_and_si256(_mm256_and_si256(even, taken), m));
    odd_max = _mm256_max_epi32(odd_max, _mm256_and_si256(odd_taken, e));
    odd_min = _mm256_min_epu32(odd_min, _mm256_blendv_epi8(odd_min, e, odd_taken));
    k += (h < 4 ? h : h - 1) + 1;  // the slot after lane h
    break;
  }
  const uint32_t emax = lane_max(even_max), omax = lane_max(odd_max);
  if (emax != 0) b.even_max = uint16_t(std::max<uint32_t>(b.even_max, emax));
  if (omax != 0) {
    const uint32_t omin = lane_min(odd_min);
    b.odd_min = uint16_t(b.odd_max == 0 ? omin : std::min<uint32_t>(b.odd_min, omin));
    b.odd_max = uint16_t(std::max<uint32_t>(b.odd_max, omax));
  }
  if (k >= 0) return k;  // stopped inside a block
  // Fewer than six slots left below the blocks.
  int j = k + 6;
  while (j > 0 && still_add(b, load16(probs + kSlotBytes * (j - 1)), t)) --j;
  return j;
}

}  // namespace

void decay_probs_wide(uint8_t* probs, int count, float u) { wide_kernel(probs, count, u); }
bool wide_decay_available() { return __builtin_cpu_supports("avx2"); }

#endif

#else

namespace {
inline void statistics_kernel(uint8_t* node, const float* lanes, bool eq, bool hit) {
  update_statistics_scalar(node, lanes[0], lanes[2], lanes[3], eq, hit);
}
inline void statistics_hit(uint8_t* node, const float* lanes, bool eq, const float*) {
  update_statistics_scalar(node, lanes[0], lanes[2], lanes[3], eq, true);
}
}  // namespace

void update_statistics(uint8_t* node, float u1, float u2, float u3, bool eq, bool hit) {
  update_statistics_scalar(node, u1, u2, u3, eq, hit);
}
namespace {
inline void decay_kernel(uint8_t* probs, int count, float u) { decay_tail(probs, count, u); }
}  // namespace

#endif

namespace {

// Most runs end within a slot or two, where one slot at a time is cheaper
// than a block; past the first two, the vector scan (with one slot first it
// costs more on text, with four more on the fax image).
[[gnu::always_inline]] inline int still_run_with(const uint8_t* probs, int end, uint32_t t,
                                                 StillBounds& b, [[maybe_unused]] bool wide) {
  int j = end;
  for (const int stop = std::max(end - 2, 0); j > stop; --j)
    if (!still_add(b, load16(probs + kSlotBytes * (j - 1)), t)) return j;
#if ZEM_AVX2
  if (wide && j > 0) return wide_still_run(probs, j, t, b);
#endif
  while (j > 0 && still_add(b, load16(probs + kSlotBytes * (j - 1)), t)) --j;
  return j;
}

}  // namespace

void decay_probs(uint8_t* probs, int count, float u) { decay_kernel(probs, count, u); }

int still_run(const uint8_t* probs, int end, uint32_t t, StillBounds& b) {
  return still_run_with(probs, end, t, b, false);
}

#if ZEM_AVX2
int still_run_wide(const uint8_t* probs, int end, uint32_t t, StillBounds& b) {
  return still_run_with(probs, end, t, b, true);
}
#else
void decay_probs_wide(uint8_t* probs, int count, float u) { decay_kernel(probs, count, u); }
int still_run_wide(const uint8_t* probs, int end, uint32_t t, StillBounds& b) {
  return still_run(probs, end, t, b);
}
bool wide_decay_available() { return false; }
#endif

namespace {

#if ZEM_AVX2
// The moves of a long move to front (below) with AVX2, 64 bytes a step: the
// bytes [0, at_i) go up by one slot, from the top down, the first sixteen
// read first and written last.
[[gnu::target("avx2"), gnu::always_inline]] inline void move_up_wide_inline(uint8_t* slots,
                                                                          int at_i) {
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots));
  int k = at_i;
  for (; k > 64; k -= 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + k - 32));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + k - 64));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + k - 25), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + k - 57), b);
  }
  if (k > 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slots + k - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slots + k - 25), a);
    k -= 32;
  }
  if (k > 16) store128(slots + k - 9, load128(slots + k - 16));
  store128(slots + kSlotBytes, head);
}
[[gnu::target("avx2")]] void move_up_wide(uint8_t* slots, int at_i) {
  move_up_wide_inline(slots, at_i);
}
#endif

// Slot i to index 0, slots 0 to i - 1 up one place, sixteen bytes at a time
// from the top down: each move reads below what the previous one wrote. From
// slot 3 up the first sixteen bytes are read before any move and written
// last, over bytes the moves above them already gave the same values; below
// slot 3 one move does it all, reading up to 2 bytes of the header. The
// moves scribble on slot 0, which the saved slot then overwrites.
// `at_i` is the slot's byte offset, kSlotBytes * i.
// `wide`: the processor has AVX2, which the longest moves then take.
inline void move_to_front(uint8_t* slots, int at_i, [[maybe_unused]] bool wide) {
  // The slot as two overlapping words, which stay in registers where a
  // 7-byte copy would go through the stack.
  const uint32_t saved_lo = load32(slots + at_i);
  const uint32_t saved_hi = load32(slots + at_i + 3);
  if (at_i >= 3 * kSlotBytes) {
#if ZEM_AVX2
    constexpr int kWideMoveFrom = 16 * kSlotBytes;
    if (at_i >= kWideMoveFrom && wide) {
      move_up_wide(slots, at_i);
      store32(slots, saved_lo);
      store32(slots + 3, saved_hi);
      return;
    }
#endif
    uint8_t head[16];
    std::memcpy(head, slots, 16);
    int k = at_i;
    for (; k > 32; k -= 32) {  // two loads, then the two stores
      uint8_t w[16], v[16];
      std::memcpy(w, slots + k - 16, 16);
      std::memcpy(v, slots + k - 32, 16);
      std::memcpy(slots + k - 9, w, 16);
      std::memcpy(slots + k - 25, v, 16);
    }
    if (k > 16) {
      uint8_t w[16];
      std::memcpy(w, slots + k - 16, 16);
      std::memcpy(slots + k - 9, w, 16);
    }
    std::memcpy(slots + kSlotBytes, head, 16);
  } else if (at_i == 2 * kSlotBytes) {
    uint8_t w[16];
    std::memcpy(w, slots - 2, 16);
    std::memcpy(slots + 5, w, 16);
  } else {
    uint64_t w;
    std::memcpy(&w, slots - 1, 8);
    std::memcpy(slots + 6, &w, 8);
  }
  store32(slots, saved_lo);
  store32(slots + 3, saved_hi);
}

// The decay of `n` slots: from kWideMinSlots on, the AVX2 kernel out of
// line, whose call and setup cost less than it saves there (from 6 slots
// on instead of 8: alice29.txt 0.18% fewer instructions, ptt5 0.30%; from
// 4 on, 0.20% and 0.08%).
#if ZEM_AVX2
constexpr int kWideMinSlots = 6;
#endif
[[gnu::always_inline]] inline void decay_node([[maybe_unused]] const Model& m, uint8_t* probs,
                                              int n, float u) {
#if ZEM_AVX2
  if (n >= kWideMinSlots && m.wide_decay) {
    wide_kernel(probs, n, u);
    return;
  }
#endif
  decay_kernel(probs, n, u);
}

// The rest of decay_large where the tail may have grown or must be found:
// the scan down from `end` (slots from there on are known to be still) and
// the node's entry.
[[gnu::noinline]] void record_tail(Model& m, const StillTail& known, bool held, Link old_node,
                                   Link node, int n, int i, int end, float u) {
  StillBounds found{};
  const int j =
      still_run_with(at(m, node) + kHeaderBytes + 1, end, still_step(u), found, m.wide_decay);
  if (held && j == end && i < j && node == old_node) return;  // as the entry says already
  // Slots 0 to i - 1 move up one place: with i in the tail, the slot below
  // it moves in and the tail starts one later.
  const int start = j + int(i >= j);
  StillFactors factors = still_factors(still_range(found));
  if (held)
    factors = StillFactors{std::max(factors.low, known.factors.low),
                           std::min(factors.high, known.factors.high)};
  const int slots_now = n + int(node != old_node);
  StillTail& entry = m.arena.still_tails[still_index(node)];
  if (start < slots_now || entry.node == node) entry = StillTail{node, uint16_t(start), factors};
}

// A known tail whose steps no longer hold for node `node` (not grown) of `n`
// slots: the values still under the new step are found before the decay,
// which would leave them as they are, and only the slots below them are
// decayed before the scan goes on down.
[[gnu::noinline]] void refind_tail(Model& m, Link node, int n, int i, float u) {
  uint8_t* const probs = at(m, node) + kHeaderBytes + 1;
  const uint32_t step = still_step(u);
  StillBounds found{};
  // The old tail is mostly still under the new step too: a long run, which
  // the slot-by-slot start of still_run_with would only delay.
  int j;
#if ZEM_AVX2
  if (m.wide_decay)
    j = wide_still_run(probs, n, step, found);
  else
#endif
    j = still_run(probs, n, step, found);
  decay_node(m, probs, j, u);
  j = still_run_with(probs, j, step, found, m.wide_decay);
  m.arena.still_tails[still_index(node)] =
      StillTail{node, uint16_t(j + int(i >= j)), still_factors(still_range(found))};
}

// The decay of a node of kStillMinSlots or more, `n` slots (one more after a
// growth, at index n: a new slot whose 0 is still). `known` is what was
// recorded for the node at `old_node`; `node` is where it is now. Slots the
// tail covers are left as they are, since the decay would not change them;
// the tail is then extended over the decayed slots that have become still,
// and moved on past the coded symbol, slot i, which goes to the front.
[[gnu::always_inline]] inline void decay_large(Model& m, const StillTail& known, Link old_node,
                                               Link node, int n, int i, float u) {
  uint8_t* const probs = at(m, node) + kHeaderBytes + 1;
  const bool claims = known.node == old_node;
  const bool held = claims && u >= known.factors.low && u <= known.factors.high;
  if (claims && !held && node == old_node) [[unlikely]] {
    refind_tail(m, node, n, i, u);
    return;
  }
  const int end = held ? known.start : n;
  // The slot below the tail (with none, a header field that is not read):
  // a value the decay changes is not still.
  uint8_t* const last = probs + kSlotBytes * (end - 1);
  const PackedProb before = end > 0 ? load16(last) : 0;
  decay_node(m, probs, end, u);
  // Mostly the tail holds (or none was known), the coded symbol is above it
  // and the slot below it is not still yet: the entry says so already.
  if (held == claims && i < end && node == old_node && load16(last) != before) return;
  record_tail(m, known, held, old_node, node, n, i, end, u);
}

// What the updates of one pass read and do not change: the link space's
// base, the window's span for the test of a child link (which only an
// allocation can narrow, and which is then read again), and the rates.
struct Pass {
  uint8_t* base;
  Link window_base;
  Link window_span;  // node_edge - window_base
  PassRates rates;
  const float (*rows)[8][4];  // the rates of [min(found_order, 7)], one row per min(A - 1, 7)
};

inline Pass start_pass(const Model& m) {
  return Pass{m.space.base, m.window.base, m.arena.node_edge - m.window.base, pass_rates(m),
              m.rate_lanes[std::min(m.ladder.found_order, 7)]};
}

// allocate_node, keeping the pass's span of the window: taking a chunk can
// lower the node edge into the window's top.
[[gnu::always_inline]] inline Link take_node(Model& m, Pass& pass, int n) {
  const Link node = m.arena.free_lists[n];
  if (node) [[likely]] {
    m.arena.free_lists[n] = load32(pass.base + node);
    return node;
  }
  const Link fresh = allocate_node_from_page(m, n);
  pass.window_span = m.arena.node_edge - pass.window_base;
  return fresh;
}

// A node's copy into its next class: the small ones by two overlapping moves
// each way (a node is at least a header), the others by memcpy.
[[gnu::always_inline]] inline void copy_node(uint8_t* to, const uint8_t* from, uint32_t bytes) {
  if (bytes <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + bytes - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + bytes - 8, &b, 8);
  } else if (bytes <= 32) {
    uint8_t a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + bytes - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + bytes - 16, b, 16);
  } else {
    std::memcpy(to, from, bytes);
  }
}

// The slot hint of the root after a move to front of slot i: slots 0 to
// i - 1 moved up one place.
inline void follow_root_slots(Model& m, const uint8_t* slots, int i, int symbol) {
#if ZEM_SSE2
  // With many slots moved, one step over every byte value costs less: each
  // value the root holds has its slot as its hint, so the hints below i move
  // up one. The hints of values the root does not hold move too, which does
  // no harm: a hint is checked before use.
  constexpr int kAllValuesFrom = 24;
  if (i >= kAllValuesFrom) {
    const __m128i top = _mm_set1_epi8(char(i - 1));
    const __m128i zero = _mm_setzero_si128();
    for (int v = 0; v < 256; v += 16) {
      __m128i* h = reinterpret_cast<__m128i*>(m.ladder.root_slot + v);
      const __m128i x = _mm_loadu_si128(h);
      const __m128i below = _mm_cmpeq_epi8(_mm_subs_epu8(x, top), zero);  // x <= i - 1
      _mm_storeu_si128(h, _mm_sub_epi8(x, below));
    }
    m.ladder.root_slot[symbol] = 0;
    return;
  }
#endif
#pragma GCC unroll 4
  for (int j = 1; j <= i; ++j) m.ladder.root_slot[slots[kSlotBytes * j]] = uint8_t(j);
  m.ladder.root_slot[symbol] = 0;
}

#if ZEM_AVX2
// The root's move to front of slot i, i of kWideRootFrom or more, with its
// hint, for a processor with AVX2: the hint's step over every value (see
// follow_root_slots) goes 32 values a step, and one call does both.
constexpr int kWideRootFrom = 12;
[[gnu::target("avx2"), gnu::noinline]] void move_root_wide(Model& m, uint8_t* slots, int i,
                                                           int symbol) {
  const int at_i = kSlotBytes * i;
  if (at_i >= 16 * kSlotBytes) {  // where move_to_front takes move_up_wide
    const uint32_t saved_lo = load32(slots + at_i);
    const uint32_t saved_hi = load32(slots + at_i + 3);
    move_up_wide_inline(slots, at_i);
    store32(slots, saved_lo);
    store32(slots + 3, saved_hi);
  } else {
    move_to_front(slots, at_i, false);
  }
  const __m256i top = _mm256_set1_epi8(char(i - 1));
  const __m256i zero = _mm256_setzero_si256();
  for (int v = 0; v < 256; v += 32) {
    __m256i* h = reinterpret_cast<__m256i*>(m.ladder.root_slot + v);
    const __m256i x = _mm256_loadu_si256(h);
    const __m256i below = _mm256_cmpeq_epi8(_mm256_subs_epu8(x, top), zero);  // x <= i - 1
    _mm256_storeu_si256(h, _mm256_sub_epi8(x, below));
  }
  m.ladder.root_slot[symbol] = 0;
}
#endif

// update_inserting (below) for a node of kStillMinSlots slots or more, which
// keeps the slot order of its tail's record while it decays: the new slot
// goes last, and to the front after the decay. A function of its own, so
// that the small nodes' path saves fewer registers.
template <bool kRoot>
[[gnu::noinline]] void update_inserting_large(Model& m, const float* lanes, bool eq,
                                              uint8_t* holder, int symbol) {
  const Link node = load32(holder);
  const int n = node_slots(m, node);
  const Link grown = allocate_node(m, n + 1);
  if (!grown) return;
  uint8_t* const p = at(m, grown);
  uint8_t* const slots = p + kHeaderBytes;
  copy_node(p, at(m, node), node_bytes(n));
  // What is known of the node's still tail, saved before the node is freed.
  StillTail& entry = m.arena.still_tails[still_index(node)];
  const StillTail grown_from = entry;
  if (entry.node == node) entry.node = 0;
  store32(at(m, node), m.arena.free_lists[n]);
  m.arena.free_lists[n] = node;
  store32(holder, grown);
  uint8_t* const s = slots + kSlotBytes * n;
  s[0] = uint8_t(symbol);
  store16(s + 1, 0);
  store32(s + 3, m.window.current_cell + 1);

  statistics_kernel(p, lanes, eq, false);
  const float t = 1.0f / unpack_count(load16(p));
  const float u = 1.0f - t;
  decay_large(m, grown_from, node, grown, n, n, u);
  // The new slot's 0 unpacks to 2^-31; t + 2^-31 is above pack_prob's floor.
  store16(s + 1, uint16_t(float_to_bits(t + unpack_prob(0)) >> 12));
  move_to_front(slots, kSlotBytes * n, m.wide_decay);
  if constexpr (kRoot) follow_root_slots(m, slots, n, symbol);
}

// The update of a node that does not hold the symbol: it grows into the next
// class with the symbol in a new slot, learns, and puts that slot in front.
// About one node a byte takes this path; out of line, it leaves the common
// one shorter. Nothing changes when the larger node cannot be had. For a
// node below kStillMinSlots slots; `lanes` are the rates of its order and
// `eq` whether that is the found order, passed as values so that the pass
// keeps its rates in registers.
template <bool kRoot>
[[gnu::noinline]] void update_inserting(Model& m, const float* lanes, bool eq, uint8_t* holder,
                                        int symbol) {
  const Link node = load32(holder);
  const int n = node_slots(m, node);
  const Link grown = allocate_node(m, n + 1);
  if (!grown) return;
  uint8_t* const p = at(m, grown);
  const uint8_t* const old = at(m, node);
  uint8_t* const slots = p + kHeaderBytes;
  // The new slot is made in front and the old ones copied behind it, where
  // the move to front would put them: one copy instead of a copy and a move.
  // A small node has no still tail to forget.
  std::memcpy(p, old, kHeaderBytes);
  // From the header's last byte, so that even one slot is a copy of 8; the
  // new slot's link then overwrites that byte.
  if (n > 0) copy_node(slots + kSlotBytes - 1, old + kHeaderBytes - 1, kSlotBytes * n + 1);
  store32(at(m, node), m.arena.free_lists[n]);
  m.arena.free_lists[n] = node;
  store32(holder, grown);
  slots[0] = uint8_t(symbol);
  store32(slots + 3, m.window.current_cell + 1);

  statistics_kernel(p, lanes, eq, false);
  const float t = 1.0f / unpack_count(load16(p));
  decay_node(m, slots + kSlotBytes + 1, n, 1.0f - t);
  // The new slot's probability is t + 0, 0 unpacking to 2^-31: above
  // pack_prob's floor.
  store16(slots + 1, uint16_t(float_to_bits(t + unpack_prob(0)) >> 12));
  if constexpr (kRoot) follow_root_slots(m, slots, n, symbol);
}

// update_inserting for a node of one slot other than the root, about half
// of all insertions in text: the copy written out for one slot, its one
// probability decayed by the scalar formula for less than the setup of a
// vector step, and no call but the one that hands an empty free list to
// update_inserting, so that no register is saved.
[[gnu::noinline]] void update_inserting_one(Model& m, const float* lanes, bool eq,
                                            uint8_t* holder, int symbol) {
  const Link grown = m.arena.free_lists[2];
  if (!grown) [[unlikely]] {
    update_inserting<false>(m, lanes, eq, holder, symbol);
    return;
  }
  m.arena.free_lists[2] = load32(at(m, grown));
  const Link node = load32(holder);
  uint8_t* const p = at(m, grown);
  const uint8_t* const old = at(m, node);
  uint8_t* const slots = p + kHeaderBytes;
  // The header, then the old slot behind the new one from the header's last
  // byte, which the new slot's link overwrites.
  uint64_t header, slot;
  std::memcpy(&header, old, 8);
  std::memcpy(&slot, old + kHeaderBytes - 1, 8);
  std::memcpy(p, &header, 8);
  std::memcpy(slots + kSlotBytes - 1, &slot, 8);
  store32(at(m, node), m.arena.free_lists[1]);
  m.arena.free_lists[1] = node;
  store32(holder, grown);
  slots[0] = uint8_t(symbol);
  store32(slots + 3, m.window.current_cell + 1);

  statistics_kernel(p, lanes, eq, false);
  const float t = 1.0f / unpack_count(load16(p));
  decay_tail(slots + kSlotBytes + 1, 1, 1.0f - t);
  store16(slots + 1, uint16_t(float_to_bits(t + unpack_prob(0)) >> 12));
}

// The holder of the next-longer context, slot 0's link place, with its node
// in `next`; the child of a repeated symbol is built from the window.
// nullptr when the child cannot be had.
[[gnu::always_inline]] inline uint8_t* descend(Model& m, Pass& pass, uint8_t* slots, Link& next) {
  uint8_t* link_place = slots + 3;
  const Link link = load32(link_place);
  if (link - pass.window_base >= pass.window_span) [[likely]] {
    next = link;
    return link_place;
  }

  const Link child = take_node(m, pass, 1);
  if (!child) return nullptr;
  uint8_t* c = pass.base + child;
  store16(c + 0, kCountOne);
  store16(c + 2, kCountOne);
  store16(c + 4, kCountOne);
  store16(c + 6, kCountOne);
  c[kHeaderBytes] = pass.base[link];
  store16(c + kHeaderBytes + 1, kProbOne);
  store32(c + kHeaderBytes + 3, link + 1);
  store32(link_place, child);
  next = child;
  return link_place;
}

// kRoot: the node is the root, whose slots the ladder's hint follows.
// Returns the holder of the next-longer context (its node in `next`), or
// nullptr.
template <bool kRoot = false>
[[gnu::always_inline]] inline uint8_t* update_node_with(Model& m, Pass& pass, uint8_t* holder,
                                                        int symbol, int order, Link& next) {
  const Link node = load32(holder);
  uint8_t* const p = pass.base + node;
  const int n = int(load32(pass.base + (node & ~(kPageBytes - 1))));
  uint8_t* const slots = p + kHeaderBytes;

  const int i = kRoot ? find_root_slot_at(m, p, n, symbol) : find_slot_at(p, n, symbol);
  if (i == n) [[unlikely]] {
    if (!kRoot && n == 1)
      update_inserting_one(m, pass.rates.lanes[std::min(unsigned(order), 7u)],
                           pass.rates.found_order == order, holder, symbol);
    else if (n < kStillMinSlots) [[likely]]
      update_inserting<kRoot>(m, pass.rates.lanes[std::min(unsigned(order), 7u)],
                              pass.rates.found_order == order, holder, symbol);
    else
      update_inserting_large<kRoot>(m, pass.rates.lanes[std::min(unsigned(order), 7u)],
                                    pass.rates.found_order == order, holder, symbol);
    pass.window_span = m.arena.node_edge - pass.window_base;
    return nullptr;
  }

  statistics_hit(p, pass.rates.lanes[std::min(unsigned(order), 7u)],
                 pass.rates.found_order == order, m.ones);

  // Renormalise, except for a one-slot node seeing its own symbol again
  // (its probability would come out unchanged).
  const int at_i = kSlotBytes * i;
  if (n > 1) [[likely]] {
    const float t = 1.0f / unpack_count(load16(p));
    const float u = 1.0f - t;
    // Adding 1 first coarsens small probabilities to multiples of 2^-23.
    if (n < kStillMinSlots) [[likely]]
      decay_node(m, slots + 1, n, u);
    else
      decay_large(m, m.arena.still_tails[still_index(node)], node, node, n, i, u);
    // t + p is above 2^-31 (t > 0, p at least 2^-31): pack_prob's floor
    // cannot apply, and the base has no low bits.
    uint8_t* own = slots + at_i + 1;
    store16(own, uint16_t(float_to_bits(t + unpack_prob(load16(own))) >> 12));
  }

  if (i > 0) [[likely]] {
#if ZEM_AVX2
    if (kRoot && i >= kWideRootFrom && m.wide_decay) {
      move_root_wide(m, slots, i, symbol);
      return descend(m, pass, slots, next);
    }
#endif
    move_to_front(slots, at_i, kRoot && m.wide_decay);
  }
  if constexpr (kRoot) follow_root_slots(m, slots, i, symbol);

  return descend(m, pass, slots, next);
}

}  // namespace

uint8_t* update_node(Model& m, uint8_t* holder, int symbol, int order) {
  Pass pass = start_pass(m);
  Link next;
  if (holder == root_holder(m)) return update_node_with<true>(m, pass, holder, symbol, order, next);
  return update_node_with(m, pass, holder, symbol, order, next);
}

namespace {

// The ladder cut to k orders after a failed descent at order k, and the
// rates the lower orders then take (none are left below the root). Out of
// line, so that the loops keep no copy of k for it.
[[gnu::noinline]] const float (*shorten_ladder(Model& m, const float (*rows)[8][4],
                                               const float (*lanes)[4], int k))[4] {
  m.ladder.active_orders = k;
  return k > 0 ? rows[std::min(k - 1, 7)] : lanes;
}

}  // namespace

void update_ladder_nodes(Model& m, int symbol) {
  // Highest order first: each node is reached through a holder in the node
  // one order lower, which must not have moved yet.
  Pass pass = start_pass(m);
  const auto done = [&](int k, uint8_t* next, Link child) {
    m.ladder.holders[k + 1] = next;
    if (next) {
      // The next byte starts by reading this child's header and first slots
      // and its page's class word: fetch them while the lower orders update.
      __builtin_prefetch(pass.base + child);
      __builtin_prefetch(pass.base + (child & ~(kPageBytes - 1)));
    } else {
      pass.rates.lanes = shorten_ladder(m, pass.rows, pass.rates.lanes, k);
    }
  };
  int k = m.ladder.active_orders - 1;
  // The top orders of a long context are mostly one-slot nodes that see their
  // symbol again, whose update is their statistics and the descent: a loop of
  // their own, up to the first node of another kind.
  // The orders above 7 share row 7 of the rates: a loop of their own, so
  // that no node clamps its order.
  const auto one_slot = [&](int k, const float* lanes) {
    const Link node = load32(m.ladder.holders[k]);
    uint8_t* const p = pass.base + node;
    if (load32(pass.base + (node & ~(kPageBytes - 1))) != 1 || p[kHeaderBytes] != symbol)
      return false;
    statistics_hit(p, lanes, pass.rates.found_order == k, m.ones);
    Link child = 0;
    uint8_t* next = descend(m, pass, p + kHeaderBytes, child);
    done(k, next, child);
    return true;
  };
  for (; k > 7; --k)
    if (!one_slot(k, pass.rates.lanes[7])) goto other_kinds;
  for (; k > 0; --k)
    if (!one_slot(k, pass.rates.lanes[k])) break;
other_kinds:
  for (; k > 0; --k) {
    Link child = 0;
    uint8_t* next = update_node_with(m, pass, m.ladder.holders[k], symbol, k, child);
    done(k, next, child);
  }
  if (k < 0) return;
  uint8_t* const holder = m.ladder.holders[0];
  Link child = 0;
  uint8_t* next = holder == root_holder(m)
                      ? update_node_with<true>(m, pass, holder, symbol, 0, child)
                      : update_node_with(m, pass, holder, symbol, 0, child);
  done(0, next, child);
}

}  // namespace zem

// Per-order weights from the node statistics, and the escape chain that
// spreads each order's escape part and the uniform mass over the byte values.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

float reciprocal[257];

bool predictor_startup() {
  // A function-local static is initialised once, and every caller waits for
  // it: threads that start runs at once all see the filled table.
  static const bool filled = [] {
    reciprocal[0] = 0.0f;
    for (int i = 1; i <= 256; ++i) reciprocal[i] = 1.0f / float(i);
    return true;
  }();
  return filled;
}

bool predictor_begin(Predictor& p) {
#if ZEM_AVX2
  p.mix.wide = __builtin_cpu_supports("avx2");
#endif
  if (!p.order_prob_matrix)
    p.order_prob_matrix = static_cast<float (*)[256]>(block_obtain(kOrderProbBytes));
  return p.order_prob_matrix != nullptr;
}

void predictor_end(Predictor& p) {
  sse_release(p);
  block_release(p.order_prob_matrix, kOrderProbBytes);
  p.order_prob_matrix = nullptr;
}

float reciprocal_of(uint64_t n) {
  // Up to 2^24 the integer is exact as a float and one division rounds once.
  if (n <= (uint64_t{1} << 24)) return 1.0f / float(n);
  // Beyond that a float cannot hold n. The double quotient is within half a
  // double ulp of 1/n; rounding it to float goes wrong only when it lands
  // exactly halfway between two floats, and then the sign of the residual
  // n * d - 1 says on which side 1/n really lies.
  const double d = 1.0 / double(n);
  const float f = float(d);
  if (double(f) == d) return f;
  const float other = double(f) < d ? std::nextafter(f, 2.0f) : std::nextafter(f, 0.0f);
  const double mid = (double(f) + double(other)) * 0.5;
  if (d != mid) return f;
  const double residual = std::fma(double(n), d, -1.0);
  const float lower = std::min(f, other), upper = std::max(f, other);
  return residual > 0.0 ? lower : upper;
}

namespace {

#if !ZEM_SSE2
// The per-order inputs of the weights: the node's slot count and its four
// statistics, bc and hc less 1 (subtracting 0 from the totals leaves them
// exact). For the scalar path: the SSE2 lanes read the same values four
// orders at a time.
struct OrderInputs {
  int n;
  float bt, bc1, ht, hc1;
};

inline OrderInputs order_inputs(const Model& m, Link node) {
  const uint8_t* h = at(m, node);
  return {node_slots(m, node), unpack_count(load16(h + 0)), unpack_count(load16(h + 2)) - 1.0f,
          unpack_count(load16(h + 4)), unpack_count(load16(h + 6)) - 1.0f};
}
#endif

#if ZEM_SSE2

// One table's values for four orders at once: entries [g][row][c0..c0+3]
// (or column 7 four times). A lane takes the g = 1 value where its node has
// one slot: half0 ^ (one_slot & (half0 ^ half1)), two steps per table.
struct TableLanes {
  __m128 half0, diff;
};

inline TableLanes table_lanes(const float (*table)[9][8], int row, int block) {
  const __m128 h0 = block < 2 ? _mm_loadu_ps(&table[0][row][4 * block]) : _mm_set1_ps(table[0][row][7]);
  const __m128 h1 = block < 2 ? _mm_loadu_ps(&table[1][row][4 * block]) : _mm_set1_ps(table[1][row][7]);
  return {h0, _mm_xor_ps(h0, h1)};
}

inline __m128 pick(const TableLanes& t, __m128 one_slot) {
  return _mm_xor_ps(t.half0, _mm_and_ps(one_slot, t.diff));
}

// The five tables of one block of columns.
struct BlockTables {
  TableLanes alpha, beta, gamma, delta, eps;
};

inline BlockTables block_tables(int row, int escape_row, int block) {
  return {table_lanes(best_prior, row, block), table_lanes(hit_total_prior, row, block),
          table_lanes(hit_slope, row, block), table_lanes(hit_base, row, block),
          table_lanes(escape_share, escape_row, block)};
}

// Every active order's node, slot count, first symbol and header, one order
// at a time: the lanes below then read a block of orders' values with one
// load each. The link space's base is held here, since the byte stores to the
// mix could otherwise be taken to change it. The node's offset, in 64 bits,
// indexes the loads from the base, and each value is stored as soon as it is
// read: the compiler then keeps no pointer or copy of the offset beside it.
[[gnu::always_inline]] inline void gather_orders(const Model& m, OrderMix& mix, int a) {
  const uint8_t* const base = m.space.base;
#pragma GCC unroll 4
  for (int i = 0; i < a; ++i) {
    const size_t node = ladder_node(m, i);
    mix.node[i] = Link(node);
    mix.slot_count[i] = int32_t(load32(base + (node & ~size_t{kPageBytes - 1})));
    std::memcpy(&mix.header[i], base + node, sizeof mix.header[i]);
    mix.first_symbol[i] = base[node + kHeaderBytes];
  }
}

// Orders i to i + 3, one per lane: every lane does the scalar formulas'
// operations on its own order, in the same order. Lanes past the last order
// read what earlier bytes left there; their results land past the active
// orders, where nothing reads them. The raw weights and the escape parts go
// to the mix for the running sums, which add them one order at a time after
// the last block.
template <bool kRoot>
[[gnu::always_inline]] inline void order_block(OrderMix& mix, const BlockTables& t, int i) {
  // Four headers of four counts each, transposed: bt x4, bc x4 | ht x4, hc x4.
  const __m128i h01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix.header + i));
  const __m128i h23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix.header + i + 2));
  const __m128i even = _mm_unpacklo_epi16(h01, h23);
  const __m128i odd = _mm_unpackhi_epi16(h01, h23);
  const __m128i counts_lo = _mm_unpacklo_epi16(even, odd);
  const __m128i counts_hi = _mm_unpackhi_epi16(even, odd);
  const __m128i zero = _mm_setzero_si128();
  const __m128i base = _mm_set1_epi32(kCountBase);
  const auto unpack = [&](__m128i v16) {
    return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(v16, 12), base));
  };
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 bt = unpack(_mm_unpacklo_epi16(counts_lo, zero));
  const __m128 bc1 = _mm_sub_ps(unpack(_mm_unpackhi_epi16(counts_lo, zero)), one);
  const __m128 ht = unpack(_mm_unpacklo_epi16(counts_hi, zero));
  const __m128 hc1 = _mm_sub_ps(unpack(_mm_unpackhi_epi16(counts_hi, zero)), one);

  const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix.slot_count + i));
  const __m128 one_slot = _mm_castsi128_ps(_mm_cmpeq_epi32(n, _mm_set1_epi32(1)));
  const __m128 alpha = pick(t.alpha, one_slot);
  const __m128 beta = pick(t.beta, one_slot);
  const __m128 gamma = pick(t.gamma, one_slot);
  const __m128 delta = pick(t.delta, one_slot);
  const __m128 eps = pick(t.eps, one_slot);
  const __m128 x = _mm_add_ps(_mm_mul_ps(hc1, gamma), delta);
  const __m128 y = _mm_add_ps(bc1, alpha);
  __m128 w = _mm_div_ps(_mm_mul_ps(x, y), _mm_mul_ps(_mm_add_ps(ht, beta), _mm_add_ps(alpha, bt)));
  w = _mm_andnot_ps(_mm_cmplt_ps(w, _mm_setzero_ps()), w);  // below 0: 0
  _mm_storeu_ps(mix.weight + i, _mm_mul_ps(_mm_sub_ps(one, eps), w));
  _mm_storeu_ps(mix.raw_weight + i, w);
  // 1/n as the reciprocal table holds it (one rounding of the same
  // division), and 0 for a root without slots.
  __m128 recip = _mm_div_ps(one, _mm_cvtepi32_ps(n));
  if (kRoot) recip = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(n, zero)), recip);
  _mm_storeu_ps(mix.escape_prefix + i + 1, _mm_mul_ps(_mm_mul_ps(eps, w), recip));
}

#if ZEM_AVX2

// The same for eight orders at once with AVX2, where a table row's eight
// columns are one load: block 0 takes orders 0-7 from the rows, every later
// block column 7 in all lanes. A lane takes the g = 1 value where its node
// has one slot, by a blend.
struct WideTable {
  __m256 g0, g1;
};

[[gnu::target("avx2")]] inline WideTable wide_table(const float (*table)[9][8], int row,
                                                    bool first) {
  if (first) return {_mm256_loadu_ps(&table[0][row][0]), _mm256_loadu_ps(&table[1][row][0])};
  return {_mm256_set1_ps(table[0][row][7]), _mm256_set1_ps(table[1][row][7])};
}

struct WideTables {
  WideTable alpha, beta, gamma, delta, eps;
};

[[gnu::target("avx2")]] inline WideTables wide_tables(int row, int escape_row, bool first) {
  return {wide_table(best_prior, row, first), wide_table(hit_total_prior, row, first),
          wide_table(hit_slope, row, first), wide_table(hit_base, row, first),
          wide_table(escape_share, escape_row, first)};
}

[[gnu::target("avx2")]] inline __m256 wide_pick(const WideTable& t, __m256 one_slot) {
  return _mm256_blendv_ps(t.g0, t.g1, one_slot);
}

// Counts (in 32-bit lanes) to their floats.
[[gnu::target("avx2")]] inline __m256 wide_unpack(__m256i v16) {
  return _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_slli_epi32(v16, 12), _mm256_set1_epi32(kCountBase)));
}

template <bool kRoot>
[[gnu::target("avx2"), gnu::always_inline]] inline void wide_block(OrderMix& mix,
                                                                  const WideTables& t, int i) {
  // Headers 0-3 and 4-7, regrouped as 0, 1, 4, 5 and 2, 3, 6, 7 so that the
  // unpacks, which work within each half, leave the lanes in order.
  const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix.header + i));
  const __m256i l1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix.header + i + 4));
  const __m256i h0 = _mm256_permute2x128_si256(l0, l1, 0x20);
  const __m256i h1 = _mm256_permute2x128_si256(l0, l1, 0x31);
  const __m256i even = _mm256_unpacklo_epi16(h0, h1);
  const __m256i odd = _mm256_unpackhi_epi16(h0, h1);
  const __m256i counts_lo = _mm256_unpacklo_epi16(even, odd);  // bt x4, bc x4 per half
  const __m256i counts_hi = _mm256_unpackhi_epi16(even, odd);  // ht x4, hc x4 per half
  const __m256i zero = _mm256_setzero_si256();
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 bt = wide_unpack(_mm256_unpacklo_epi16(counts_lo, zero));
  const __m256 bc1 = _mm256_sub_ps(wide_unpack(_mm256_unpackhi_epi16(counts_lo, zero)), one);
  const __m256 ht = wide_unpack(_mm256_unpacklo_epi16(counts_hi, zero));
  const __m256 hc1 = _mm256_sub_ps(wide_unpack(_mm256_unpackhi_epi16(counts_hi, zero)), one);

  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix.slot_count + i));
  const __m256 one_slot = _mm256_castsi256_ps(_mm256_cmpeq_epi32(n, _mm256_set1_epi32(1)));
  const __m256 alpha = wide_pick(t.alpha, one_slot);
  const __m256 beta = wide_pick(t.beta, one_slot);
  const __m256 gamma = wide_pick(t.gamma, one_slot);
  const __m256 delta = wide_pick(t.delta, one_slot);
  const __m256 eps = wide_pick(t.eps, one_slot);
  const __m256 x = _mm256_add_ps(_mm256_mul_ps(hc1, gamma), delta);
  const __m256 y = _mm256_add_ps(bc1, alpha);
  __m256 w = _mm256_div_ps(_mm256_mul_ps(x, y),
                           _mm256_mul_ps(_mm256_add_ps(ht, beta), _mm256_add_ps(alpha, bt)));
  w = _mm256_andnot_ps(_mm256_cmp_ps(w, _mm256_setzero_ps(), _CMP_LT_OQ), w);  // below 0: 0
  _mm256_storeu_ps(mix.weight + i, _mm256_mul_ps(_mm256_sub_ps(one, eps), w));
  _mm256_storeu_ps(mix.raw_weight + i, w);
  __m256 recip = _mm256_div_ps(one, _mm256_cvtepi32_ps(n));
  if (kRoot) recip = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(n, zero)), recip);
  _mm256_storeu_ps(mix.escape_prefix + i + 1, _mm256_mul_ps(_mm256_mul_ps(eps, w), recip));
}

#endif

#endif

// What every path does before and after the orders' values: the uniform
// mass and the start of the escape chain, and the two running sums (of the
// raw weights and of the escape chain), which add the orders in increasing
// order.
struct MixStart {
  int a, row, escape_row;
  float uniform, prefix;
};

[[gnu::always_inline]] inline MixStart start_mix(const Model& m, OrderMix& mix, uint32_t position) {
  const int a = m.ladder.active_orders;
  // Row 0 for the escape share when no order is active: nothing reads it then.
  MixStart s{a, std::min(a, 8), std::clamp(a - 1, 0, 8), 0.0f, 0.0f};
  s.uniform = reciprocal_of(uint64_t{position} + 1) + 0.0001f;
  s.prefix = s.uniform / 256.0f;
  mix.escape_prefix[0] = s.prefix;
  return s;
}

[[gnu::always_inline]] inline void finish_mix(OrderMix& mix, const MixStart& s, float sum) {
  mix.total_mass = sum + s.uniform;
  // Only the root can be without slots (every other node is born with one);
  // its byte read above is then not a symbol.
  if (s.a > 0 && mix.slot_count[0] == 0) mix.first_symbol[0] = 0;
}

#if ZEM_SSE2

// The running sums over the lanes' raw weights and escape parts.
[[gnu::always_inline]] inline void finish_lanes(OrderMix& mix, const MixStart& s) {
  float sum = 0.0f;
  float prefix = s.prefix;
  float* const escape = mix.escape_prefix;
#pragma GCC unroll 4
  for (int i = 0; i < s.a; ++i) {
    sum = sum + mix.raw_weight[i];
    prefix = prefix + escape[i + 1];
    escape[i + 1] = prefix;
  }
  finish_mix(mix, s, sum);
}

#endif

#if ZEM_AVX2

[[gnu::target("avx2")]] void wide_order_mix(const Model& m, OrderMix& mix, uint32_t position) {
  const MixStart s = start_mix(m, mix, position);
  gather_orders(m, mix, s.a);
  if (s.a > 0) {
    wide_block<true>(mix, wide_tables(s.row, s.escape_row, true), 0);
    if (s.a > 8) {
      const WideTables t = wide_tables(s.row, s.escape_row, false);
      for (int i = 8; i < s.a; i += 8) wide_block<false>(mix, t, i);
    }
  }
  finish_lanes(mix, s);
}

#endif

// Four orders a block with SSE2, or one at a time. Not inlined into the
// dispatch, which would then save and restore this path's registers for the
// eight-lane one too.
[[gnu::noinline]] void narrow_order_mix(const Model& m, OrderMix& mix, uint32_t position) {
  const MixStart s = start_mix(m, mix, position);
#if ZEM_SSE2
  const int a = s.a, row = s.row, escape_row = s.escape_row;
  gather_orders(m, mix, a);
  // Columns 0-3, then 4-7, then column 7 for every order from 8 up.
  if (a > 0) order_block<true>(mix, block_tables(row, escape_row, 0), 0);
  if (a > 4) order_block<false>(mix, block_tables(row, escape_row, 1), 4);
  if (a > 8) {
    const BlockTables t = block_tables(row, escape_row, 2);
    for (int i = 8; i < a; i += 4) order_block<false>(mix, t, i);
  }
  finish_lanes(mix, s);
#else
  // Each order's values depend only on its own node: the raw weight and its
  // escape split in one pass.
  const int a = s.a, row = s.row, escape_row = s.escape_row;
  float sum = 0.0f;
  float prefix = s.prefix;
  for (int i = 0; i < a; ++i) {
    const Link node = ladder_node(m, i);
    const OrderInputs in = order_inputs(m, node);
    mix.node[i] = node;
    mix.slot_count[i] = in.n;
    mix.first_symbol[i] = at(m, node)[kHeaderBytes];
    const int g = in.n == 1 ? 1 : 0;
    const int col = std::min(i, 7);
    const float alpha = best_prior[g][row][col];
    const float beta = hit_total_prior[g][row][col];
    const float gamma = hit_slope[g][row][col];
    const float delta = hit_base[g][row][col];
    const float eps = escape_share[g][escape_row][col];
    const float x = in.hc1 * gamma + delta;
    const float y = in.bc1 + alpha;
    float w = (x * y) / ((in.ht + beta) * (alpha + in.bt));
    if (w < 0.0f) w = 0.0f;
    sum = sum + w;
    mix.weight[i] = (1.0f - eps) * w;
    prefix = prefix + (eps * w) * reciprocal[in.n];
    mix.escape_prefix[i + 1] = prefix;
  }
  finish_mix(mix, s, sum);
#endif
}

}  // namespace

void compute_order_mix(const Model& m, OrderMix& mix, uint32_t position) {
#if ZEM_AVX2
  if (mix.wide) return wide_order_mix(m, mix, position);
#endif
  narrow_order_mix(m, mix, position);
}

}  // namespace zem

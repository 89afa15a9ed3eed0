// Per-order weights from the node statistics, and the escape chain that
// spreads each order's escape part and the uniform mass over the byte values.
#include <algorithm>
#include <cmath>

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

// The per-order inputs of the weights: the node's slot count and its four
// statistics, bc and hc less 1 (subtracting 0 from the totals leaves them
// exact).
struct OrderInputs {
  int n;
  float bt, bc1, ht, hc1;
};

inline OrderInputs order_inputs(const Model& m, Link node) {
  const uint8_t* h = at(m, node);
  return {node_slots(m, node), unpack_count(load16(h + 0)), unpack_count(load16(h + 2)) - 1.0f,
          unpack_count(load16(h + 4)), unpack_count(load16(h + 6)) - 1.0f};
}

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

// Orders i to i + 3, one per lane: every lane does the scalar formulas'
// operations on its own order, in the same order; only the two running sums
// go through the orders one by one, the first `count` of them. Lanes past
// the last order (count < 4) repeat it: their results land past the active
// orders, where nothing reads them.
template <bool kPartial>
[[gnu::always_inline]] inline void order_block(const Model& m, OrderMix& mix, const BlockTables& t,
                                               int i, int count, float& sum, float& prefix) {
  Link node[4];
  int n[4];
  __m128i packed[4];
  for (int k = 0; k < 4; ++k) {
    node[k] = ladder_node(m, kPartial ? std::min(i + k, i + count - 1) : i + k);
    n[k] = node_slots(m, node[k]);
    mix.node[i + k] = node[k];
    mix.slot_count[i + k] = n[k];
    mix.first_symbol[i + k] = at(m, node[k])[kHeaderBytes];
    packed[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(m, node[k])));
  }
  const __m128 one_slot = _mm_castsi128_ps(
      _mm_cmpeq_epi32(_mm_setr_epi32(n[0], n[1], n[2], n[3]), _mm_set1_epi32(1)));
  // Transpose the four headers: lanes of bt, of bc, of ht, of hc.
  const __m128i t01 = _mm_unpacklo_epi16(packed[0], packed[1]);
  const __m128i t23 = _mm_unpacklo_epi16(packed[2], packed[3]);
  const __m128i counts_lo = _mm_unpacklo_epi32(t01, t23);  // bt x4, bc x4
  const __m128i counts_hi = _mm_unpackhi_epi32(t01, t23);  // ht x4, hc x4
  const __m128i zero = _mm_setzero_si128();
  const __m128i base = _mm_set1_epi32(0x3F000000);
  const auto unpack = [&](__m128i v16) {
    return _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(v16, 12), base));
  };
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 bt = unpack(_mm_unpacklo_epi16(counts_lo, zero));
  const __m128 bc1 = _mm_sub_ps(unpack(_mm_unpackhi_epi16(counts_lo, zero)), one);
  const __m128 ht = unpack(_mm_unpacklo_epi16(counts_hi, zero));
  const __m128 hc1 = _mm_sub_ps(unpack(_mm_unpackhi_epi16(counts_hi, zero)), one);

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
  const __m128 recip = _mm_setr_ps(reciprocal[n[0]], reciprocal[n[1]], reciprocal[n[2]],
                                   reciprocal[n[3]]);
  alignas(16) float wl[4], el[4];
  _mm_store_ps(wl, w);
  _mm_store_ps(el, _mm_mul_ps(_mm_mul_ps(eps, w), recip));
  for (int k = 0; k < (kPartial ? count : 4); ++k) {
    sum = sum + wl[k];
    prefix = prefix + el[k];
    mix.escape_prefix[i + k + 1] = prefix;
  }
}

// Orders from `i` up to a - 1 with the tables of one block of columns:
// whole blocks, then the last one to three orders as a partial block.
[[gnu::always_inline]] inline void order_blocks(const Model& m, OrderMix& mix,
                                                const BlockTables& t, int i, int end, float& sum,
                                                float& prefix) {
  for (; i + 4 <= end; i += 4) order_block<false>(m, mix, t, i, 4, sum, prefix);
  if (i < end) order_block<true>(m, mix, t, i, end - i, sum, prefix);
}

#endif

}  // namespace

void compute_order_mix(const Model& m, OrderMix& mix, uint32_t position) {
  const int a = m.ladder.active_orders;
  const int row = std::min(a, 8);
  // Row 0 when no order is active: the loops read nothing then.
  const int escape_row = std::clamp(a - 1, 0, 8);

  // The raw weight and its escape split in one pass: each order's values
  // depend only on its own node, and the two running sums (of the raw weights
  // and of the escape chain) still add the orders in increasing order.
  const float uniform = reciprocal_of(uint64_t{position} + 1) + 0.0001f;
  float sum = 0.0f;
  float prefix = uniform / 256.0f;
  mix.escape_prefix[0] = prefix;

#if ZEM_SSE2
  // Columns 0-3, then 4-7, then column 7 for every order from 8 up.
  if (a > 0) order_blocks(m, mix, block_tables(row, escape_row, 0), 0, std::min(a, 4), sum, prefix);
  if (a > 4) order_blocks(m, mix, block_tables(row, escape_row, 1), 4, std::min(a, 8), sum, prefix);
  if (a > 8) order_blocks(m, mix, block_tables(row, escape_row, 2), 8, a, sum, prefix);
#else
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
#endif
  mix.total_mass = sum + uniform;
  // Only the root can be without slots (every other node is born with one);
  // its byte read above is then not a symbol.
  if (a > 0 && mix.slot_count[0] == 0) mix.first_symbol[0] = 0;
}

}  // namespace zem

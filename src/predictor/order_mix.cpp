// Per-order weights from the node statistics, and the escape chain that
// spreads each order's escape part and the uniform mass over the byte values.
#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

float reciprocal[257];
float (*order_prob_matrix)[256] = nullptr;

namespace {
constexpr size_t kMatrixBytes = sizeof(float) * 256 * kMaxOrders;
}  // namespace

bool predictor_startup() {
  reciprocal[0] = 0.0f;
  for (int i = 1; i <= 256; ++i) reciprocal[i] = 1.0f / float(i);
  if (!order_prob_matrix)
    order_prob_matrix = static_cast<float (*)[256]>(block_obtain(kMatrixBytes));
  return order_prob_matrix != nullptr;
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

void compute_order_mix(OrderMix& mix, uint32_t position) {
  const int a = ladder.active_orders;
  const int row = std::min(a, 8);
  // Row 0 when no order is active: the loop reads nothing then, but the row
  // pointer must still point into the table.
  const int escape_row = std::clamp(a - 1, 0, 8);

  // The raw weight and its escape split in one pass: each order's values
  // depend only on its own node, and the two running sums (of the raw weights
  // and of the escape chain) still add the orders in increasing order.
  const float uniform = reciprocal_of(uint64_t{position} + 1) + 0.0001f;
  float sum = 0.0f;
  float prefix = uniform / 256.0f;
  mix.escape_prefix[0] = prefix;
  // Rows of the tables for this ladder length; g (one-slot node) picks the
  // half, 9 * 8 entries further on.
  const float* const alpha_row = best_prior[0][row];
  const float* const beta_row = hit_total_prior[0][row];
  const float* const gamma_row = hit_slope[0][row];
  const float* const delta_row = hit_base[0][row];
  const float* const eps_row = escape_share[0][escape_row];
  constexpr int kHalf = 9 * 8;
  for (int i = 0; i < a; ++i) {
    const Link node = ladder_node(i);
    const int n = node_slots(node);
    mix.first_symbol[i] = at(node)[kHeaderBytes];  // see below for a root without slots
    const int k = (n == 1 ? kHalf : 0) + std::min(i, 7);
    const float alpha = alpha_row[k];
    const float beta = beta_row[k];
    const float gamma = gamma_row[k];
    const float delta = delta_row[k];
    const float eps = eps_row[k];
    float bt, bc1, ht, hc1;  // bc - 1 and hc - 1 for the counts
#if defined(__SSE2__)
    // The four statistics unpacked in one register; subtracting 0 from the
    // totals leaves them exact.
    const __m128i packed = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at(node)));
    const __m128i wide = _mm_unpacklo_epi16(packed, _mm_setzero_si128());
    __m128 st = _mm_castsi128_ps(_mm_add_epi32(_mm_slli_epi32(wide, 12), _mm_set1_epi32(0x3F000000)));
    st = _mm_sub_ps(st, _mm_setr_ps(0.0f, 1.0f, 0.0f, 1.0f));
    bt = _mm_cvtss_f32(st);
    bc1 = _mm_cvtss_f32(_mm_shuffle_ps(st, st, 1));
    ht = _mm_cvtss_f32(_mm_movehl_ps(st, st));
    hc1 = _mm_cvtss_f32(_mm_shuffle_ps(st, st, 3));
#else
    const uint8_t* h = at(node);
    bt = unpack_count(load16(h + 0));
    bc1 = unpack_count(load16(h + 2)) - 1.0f;
    ht = unpack_count(load16(h + 4));
    hc1 = unpack_count(load16(h + 6)) - 1.0f;
#endif
    const float x = hc1 * gamma + delta;
    const float y = bc1 + alpha;
    float w = (x * y) / ((ht + beta) * (alpha + bt));
    if (w < 0.0f) w = 0.0f;
    sum = sum + w;
    mix.weight[i] = (1.0f - eps) * w;
    prefix = prefix + (eps * w) * reciprocal[n];
    mix.escape_prefix[i + 1] = prefix;
  }
  mix.total_mass = sum + uniform;
  // Only the root can be without slots (every other node is born with one);
  // its byte read above is then not a symbol.
  if (a > 0 && node_slots(ladder_node(0)) == 0) mix.first_symbol[0] = 0;
}

}  // namespace zem

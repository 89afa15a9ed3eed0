// Per-order weights from the node statistics, and the escape chain that
// spreads each order's escape part and the uniform mass over the byte values.
#include <algorithm>
#include <cmath>

#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

float reciprocal[257];
float (*order_prob_matrix)[256] = nullptr;

namespace {
constexpr size_t kMatrixBytes = sizeof(float) * 256 * kMaxOrders;
int16_t slot_counts[kMaxOrders];  // per order, from the weight pass to the escape pass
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
  const int escape_row = std::min(a - 1, 8);

  // Raw weights; mix.weight holds w_i until the escape pass splits it.
  float sum = 0.0f;
  for (int i = 0; i < a; ++i) {
    const Link node = ladder_node(i);
    const uint8_t* h = at(node);
    const int n = node_slots(node);
    slot_counts[i] = int16_t(n);
    const int g = n == 1 ? 1 : 0;
    const int col = std::min(i, 7);
    const float alpha = best_prior[g][row][col];
    const float beta = hit_total_prior[g][row][col];
    const float gamma = hit_slope[g][row][col];
    const float delta = hit_base[g][row][col];
    const float bt = unpack_count(load16(h + 0));
    const float bc = unpack_count(load16(h + 2));
    const float ht = unpack_count(load16(h + 4));
    const float hc = unpack_count(load16(h + 6));
    const float x = (hc - 1.0f) * gamma + delta;
    const float y = (bc - 1.0f) + alpha;
    float w = (x * y) / ((ht + beta) * (alpha + bt));
    if (w < 0.0f) w = 0.0f;
    mix.weight[i] = w;
    sum = sum + w;
  }

  const float uniform = reciprocal_of(uint64_t{position} + 1) + 0.0001f;
  mix.total_mass = sum + uniform;
  mix.escape_prefix[0] = uniform / 256.0f;

  for (int i = 0; i < a; ++i) {
    const int n = slot_counts[i];
    const int g = n == 1 ? 1 : 0;
    const float eps = escape_share[g][escape_row][std::min(i, 7)];
    const float w = mix.weight[i];
    mix.weight[i] = (1.0f - eps) * w;
    mix.escape_prefix[i + 1] = mix.escape_prefix[i] + (eps * w) * reciprocal[n];
  }
}

}  // namespace zem

// SSE stages: stage u refines the share of the candidate of rank u through a
// 7-point curve picked by a 12-bit context, and learns from the outcome.
#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

namespace {

constexpr int kOrderCode[10] = {0, 0, 1, 2, 3, 4, 4, 4, 5, 5};
constexpr float kAging = 511.0f / 512.0f;  // exact

// first[k]: the symbol of slot 0 of the order-k node, 0 for a node with no
// slot (a root just reset). Every lookup but `other` is at an order that
// holds s.
int sse_context(const Model& m, const SseStage& r, int u, int s, int h, const uint8_t* first) {
  const int a = m.ladder.active_orders;
  const int other = u == 0 ? r.prev_symbol : a > 0 ? first[a - 1] : 0;
  int ctx = 0;
  if (u <= 5) ctx = kOrderCode[h < 0 ? 9 : std::min(h, 9)];

  const bool upper = s >= 65, last_upper = r.last_symbol >= 65;
  ctx |= (int(upper) + int(upper && last_upper) + int(other >= 65 && last_upper)) << 3;

  if (h >= 0 && s == first[h]) ctx |= 1 << 5;
  if (h >= 1 && s == first[h - 1]) ctx |= 1 << 6;

  int agree = 0;
  if (h >= 2 && s == first[h - 2]) ++agree;
  if (h >= 3 && s == first[h - 3]) ++agree;
  agree += h >= 4 ? int(s == first[h - 4]) : 1;
  agree += h >= 5 && u == 0 ? int(s == first[h - 5]) : 1;
  ctx |= agree << 7;

  if (u == 0) {
    ctx |= int(r.history & 1) << 10;
    if (h >= 0 && unpack_prob(load16(slot_at(m, ladder_node(m, h), 0) + 1)) == 1.0f) ctx |= 1 << 11;
  }
  return ctx;
}

// Sets every row of a [4096][7] table to `row`.
[[gnu::noinline]] void fill_rows(float (&table)[4096][7], const float (&row)[7]) {
#if ZEM_SSE2
  // Two overlapping 16-byte stores per row: points 0-3 and 3-6.
  const __m128 low = _mm_loadu_ps(&row[0]);
  const __m128 high = _mm_loadu_ps(&row[3]);
#pragma GCC unroll 4
  for (float(&r)[7] : table) {
    _mm_storeu_ps(&r[0], low);
    _mm_storeu_ps(&r[3], high);
  }
#else
  for (float(&r)[7] : table) std::copy(std::begin(row), std::end(row), std::begin(r));
#endif
}

}  // namespace

void sse_release(Predictor& p) {
  p.used_stages = 0;
  p.prepared_stages = 0;
  if (p.sse_stages) block_release(p.sse_stages, sizeof(SseStage) * size_t(p.sse_stage_count));
  p.sse_stages = nullptr;
  p.sse_stage_count = 0;
}

bool sse_init(Predictor& p, int depth) {
  sse_release(p);
  if (depth <= 0) return true;
  void* block = block_obtain(sizeof(SseStage) * size_t(depth));
  if (!block) return false;
  p.sse_stages = static_cast<SseStage*>(block);
  p.sse_stage_count = depth;
  for (int u = 0; u < depth; ++u) {
    SseStage& r = p.sse_stages[u];
    r.last_symbol = 0;
    r.prev_symbol = 0;
    r.stage_index = u;
    r.history = 0;
    r.judged_symbol = 0;
    r.output = 0.0f;
    r.count_cell = r.low_cell = r.high_cell = nullptr;
    r.frac = 0.0f;
    r.in_use = 0;
  }
  return true;
}

void sse_prepare(Predictor& p, int u) {
  if (u < p.prepared_stages) return;
  float curve[7];
  for (int j = 0; j < 7; ++j) curve[j] = float(j) / 6.0f;
  curve[5] = std::bit_cast<float>(uint32_t{0x3F555556});  // one ulp above 5/6
  float fifty[7];
  std::fill(std::begin(fifty), std::end(fifty), 50.0f);
  for (; p.prepared_stages <= u; ++p.prepared_stages) {
    SseStage& r = p.sse_stages[p.prepared_stages];
    fill_rows(r.values, curve);
    fill_rows(r.counts, fifty);
  }
}

float sse_refine(const Model& m, Predictor& p, int u, int s, int h, float share) {
  uint8_t first[kMaxOrders];
  for (int k = 0; k < m.ladder.active_orders; ++k) {
    const Link node = ladder_node(m, k);
    first[k] = node_slots(m, node) > 0 ? *slot_at(m, node, 0) : 0;
  }
  return sse_refine(m, p, u, s, h, share, first);
}

float sse_refine(const Model& m, Predictor& p, int u, int s, int h, float share,
                 const uint8_t* first_symbols) {
  if (u >= p.prepared_stages) sse_prepare(p, u);
  SseStage& r = p.sse_stages[u];
  r.judged_symbol = s;
  const int ctx = sse_context(m, r, u, s, h, first_symbols);

  // Only rounding of the walk's remaining mass can put the share outside
  // [0, 1); clamping it there and capping k at 5 keeps both points in one
  // row (a share of exactly 1 reads point 6 with f = 1).
  if (!(share >= 0.0f)) share = 0.0f;
  if (share > 1.0f) share = 1.0f;
  const float pos = share * 6.0f;
  const int k = std::min(int(round_to_int(pos - 0.5f)), 5);
  const float f = pos - float(k);

  float* row = r.values[ctx];
  float q = (1.0f - f) * row[k] + f * row[k + 1];
  if (!(q >= 0.0f)) q = 0.0f;  // also a NaN, which a sound curve never yields
  if (q > 1.0f) q = 1.0f;

  r.output = q;
  r.frac = f;
  r.count_cell = &r.counts[ctx][k];
  r.low_cell = &row[k];
  r.high_cell = &row[k + 1];
  r.in_use = 1;
  p.used_stages = std::max(p.used_stages, u + 1);
  return q;
}

void sse_discard(Predictor& p) {
  for (int u = 0; u < p.used_stages; ++u) p.sse_stages[u].in_use = 0;
  p.used_stages = 0;
}

void sse_update(Predictor& p, int d) {
  const int used = p.used_stages;
  p.used_stages = 0;
  for (int u = 0; u < used; ++u) {
    SseStage& r = p.sse_stages[u];
    if (!r.in_use) continue;
    r.in_use = 0;
    r.prev_symbol = r.last_symbol;
    r.last_symbol = d;

    const float n = *r.count_cell;
    const float q = r.output;
    const float t = (n * q) * kAging;
    const float count = n * kAging + 1.0f;
    *r.count_cell = count;

    const uint32_t y = d == r.judged_symbol ? 1 : 0;
    r.history = r.history * 2 + y;

    const float p = (t + float(y)) / count;
    r.output = p;

    // Shift both points by the same amount so the curve reads p at f.
    const float diff = *r.low_cell - *r.high_cell;
    const float f = r.frac;
    *r.low_cell = p + f * diff;
    *r.high_cell = (p - diff) + f * diff;
  }
}

}  // namespace zem

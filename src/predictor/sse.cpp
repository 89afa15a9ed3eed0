// SSE stages: stage u refines the share of the candidate of rank u through a
// 7-point curve picked by a 12-bit context, and learns from the outcome.
#include <algorithm>
#include <bit>
#include <cmath>

#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

SseStage* sse_stages = nullptr;
int sse_stage_count = 0;

namespace {

constexpr int kOrderCode[10] = {0, 0, 1, 2, 3, 4, 4, 4, 5, 5};
constexpr float kAging = 511.0f / 512.0f;  // exact

// Ranks are judged from 0 upward, so the stages in use in a byte are 0 to
// used_stages - 1: the update need not visit (and miss the cache on) the
// flags of the others.
int used_stages = 0;

// Stages 0 to prepared_stages - 1 have their curves and counts filled. A
// stage is filled at its first use, not by sse_init: the default 255 stages
// are 56 MiB, and a small file reaches only the first few ranks. The walk
// judges ranks from 0 upward, so the filled stages are always a prefix.
int prepared_stages = 0;

// first[k]: the symbol of slot 0 of the order-k node, 0 for a node with no
// slot (a root just reset). Every lookup but `other` is at an order that
// holds s.
int sse_context(const SseStage& r, int u, int s, int h, const uint8_t* first) {
  const int a = ladder.active_orders;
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
    if (h >= 0 && unpack_prob(load16(slot_at(ladder_node(h), 0) + 1)) == 1.0f) ctx |= 1 << 11;
  }
  return ctx;
}

// Fills a [4096][7] table with the 4 rows of `rows`, over and over.
void fill_rows(float* table, const float* rows) {
#if defined(__SSE2__)
  __m128 v[7];
  for (int k = 0; k < 7; ++k) v[k] = _mm_loadu_ps(rows + 4 * k);
  for (float* p = table, *end = table + 4096 * 7; p != end; p += 4 * 7)
    for (int k = 0; k < 7; ++k) _mm_storeu_ps(p + 4 * k, v[k]);
#else
  for (int c = 0; c < 4096; c += 4) std::copy(rows, rows + 4 * 7, table + 7 * c);
#endif
}

}  // namespace

void sse_release() {
  used_stages = 0;
  prepared_stages = 0;
  if (sse_stages) block_release(sse_stages, sizeof(SseStage) * size_t(sse_stage_count));
  sse_stages = nullptr;
  sse_stage_count = 0;
}

bool sse_init(int depth) {
  sse_release();
  if (depth <= 0) return true;
  void* block = block_obtain(sizeof(SseStage) * size_t(depth));
  if (!block) return false;
  sse_stages = static_cast<SseStage*>(block);
  sse_stage_count = depth;
  for (int u = 0; u < depth; ++u) {
    SseStage& r = sse_stages[u];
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

void sse_prepare(int u) {
  if (u < prepared_stages) return;
  float curve[7];
  for (int j = 0; j < 7; ++j) curve[j] = float(j) / 6.0f;
  curve[5] = std::bit_cast<float>(uint32_t{0x3F555556});  // one ulp above 5/6

  // Four rows of 7 floats are 112 bytes, seven 16-byte stores: the tables
  // are filled four contexts per step.
  float rows[4 * 7], fifty[4 * 7];
  for (int c = 0; c < 4; ++c) std::copy(curve, curve + 7, rows + 7 * c);
  std::fill(fifty, fifty + 4 * 7, 50.0f);
  for (; prepared_stages <= u; ++prepared_stages) {
    SseStage& r = sse_stages[prepared_stages];
    fill_rows(&r.values[0][0], rows);
    fill_rows(&r.counts[0][0], fifty);
  }
}

float sse_refine(int u, int s, int h, float share) {
  static uint8_t first[kMaxOrders];
  for (int k = 0; k < ladder.active_orders; ++k) {
    const Link node = ladder_node(k);
    first[k] = node_slots(node) > 0 ? *slot_at(node, 0) : 0;
  }
  return sse_refine(u, s, h, share, first);
}

float sse_refine(int u, int s, int h, float share, const uint8_t* first_symbols) {
  if (u >= prepared_stages) sse_prepare(u);
  SseStage& r = sse_stages[u];
  r.judged_symbol = s;
  const int ctx = sse_context(r, u, s, h, first_symbols);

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
  used_stages = std::max(used_stages, u + 1);
  return q;
}

void sse_discard() {
  for (int u = 0; u < used_stages; ++u) sse_stages[u].in_use = 0;
  used_stages = 0;
}

void sse_update(int d) {
  const int used = used_stages;
  used_stages = 0;
  for (int u = 0; u < used; ++u) {
    SseStage& r = sse_stages[u];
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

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

// Symbol of slot 0 of the order-k node; 0 for a node with no slot (a root
// just reset) or no node at all (k < 0, a run without orders). Only `other`
// can ask for these: every other lookup is at an order that holds s.
int first_symbol(int k) {
  if (k < 0) return 0;
  const Link node = ladder_node(k);
  // Only the root can be without slots: every other node is born with one.
  // Skipping the page lookup above order 0 matters, as this runs about six
  // times per judged candidate.
  if (k == 0 && node_slots(node) == 0) return 0;
  return *slot_at(node, 0);
}

int sse_context(const SseStage& r, int u, int s, int h) {
  const int other = u == 0 ? r.prev_symbol : first_symbol(ladder.active_orders - 1);
  int ctx = 0;
  if (u <= 5) ctx = kOrderCode[h < 0 ? 9 : std::min(h, 9)];

  const bool upper = s >= 65, last_upper = r.last_symbol >= 65;
  ctx |= (int(upper) + int(upper && last_upper) + int(other >= 65 && last_upper)) << 3;

  if (h >= 0 && s == first_symbol(h)) ctx |= 1 << 5;
  if (h >= 1 && s == first_symbol(h - 1)) ctx |= 1 << 6;

  int agree = 0;
  if (h >= 2 && s == first_symbol(h - 2)) ++agree;
  if (h >= 3 && s == first_symbol(h - 3)) ++agree;
  agree += h >= 4 ? int(s == first_symbol(h - 4)) : 1;
  agree += h >= 5 && u == 0 ? int(s == first_symbol(h - 5)) : 1;
  ctx |= agree << 7;

  if (u == 0) {
    ctx |= int(r.history & 1) << 10;
    if (h >= 0 && unpack_prob(load16(slot_at(ladder_node(h), 0) + 1)) == 1.0f) ctx |= 1 << 11;
  }
  return ctx;
}

}  // namespace

void sse_release() {
  used_stages = 0;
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

  float curve[7];
  for (int j = 0; j < 7; ++j) curve[j] = float(j) / 6.0f;
  curve[5] = std::bit_cast<float>(uint32_t{0x3F555556});  // one ulp above 5/6

  for (int u = 0; u < depth; ++u) {
    SseStage& r = sse_stages[u];
    r.last_symbol = 0;
    r.prev_symbol = 0;
    r.stage_index = u;
    r.history = 0;
    for (int c = 0; c < 4096; ++c) {
      std::copy(curve, curve + 7, r.values[c]);
      std::fill(r.counts[c], r.counts[c] + 7, 50.0f);
    }
    r.judged_symbol = 0;
    r.output = 0.0f;
    r.count_cell = r.low_cell = r.high_cell = nullptr;
    r.frac = 0.0f;
    r.in_use = 0;
  }
  return true;
}

float sse_refine(int u, int s, int h, float share) {
  SseStage& r = sse_stages[u];
  r.judged_symbol = s;
  const int ctx = sse_context(r, u, s, h);

  // Only rounding of the walk's remaining mass can put the share outside
  // [0, 1); clamping it there and capping k at 5 keeps both points in one
  // row (a share of exactly 1 reads point 6 with f = 1).
  if (!(share >= 0.0f)) share = 0.0f;
  if (share > 1.0f) share = 1.0f;
  const float pos = share * 6.0f;
  const int k = std::min(int(std::lrintf(pos - 0.5f)), 5);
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

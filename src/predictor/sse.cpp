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

#if ZEM_AVX2
// Four rows are 224 bytes, seven 32-byte stores of one repeating pattern;
// a stage's table is 229,376 bytes, so the stores are most of a stage's first
// use, which on short inputs is a fair part of the run.
[[gnu::target("avx2")]] void wide_fill_rows(float (&table)[4096][14], const float (&row)[14]) {
  float four[56];
  for (int k = 0; k < 56; ++k) four[k] = row[k % 14];
  __m256 v[7];
  for (int k = 0; k < 7; ++k) v[k] = _mm256_loadu_ps(&four[8 * k]);
  float* out = &table[0][0];
  static_assert(4096 % 4 == 0);
  for (int i = 0; i < 4096; i += 4, out += 56) {
    for (int k = 0; k < 7; ++k) _mm256_storeu_ps(out + 8 * k, v[k]);
  }
}
#endif

// Sets every row of a [4096][14] table to `row`.
[[gnu::noinline]] void fill_rows(float (&table)[4096][14], const float (&row)[14], bool wide) {
#if ZEM_AVX2
  if (wide) return wide_fill_rows(table, row);
#else
  (void)wide;
#endif
#if ZEM_SSE2
  // Four 16-byte stores per row, the last two overlapping: floats 0-3, 4-7,
  // 8-11 and 10-13.
  const __m128 a = _mm_loadu_ps(&row[0]);
  const __m128 b = _mm_loadu_ps(&row[4]);
  const __m128 c = _mm_loadu_ps(&row[8]);
  const __m128 d = _mm_loadu_ps(&row[10]);
#pragma GCC unroll 4
  for (float(&r)[14] : table) {
    _mm_storeu_ps(&r[0], a);
    _mm_storeu_ps(&r[4], b);
    _mm_storeu_ps(&r[8], c);
    _mm_storeu_ps(&r[10], d);
  }
#else
  for (float(&r)[14] : table) std::copy(std::begin(row), std::end(row), std::begin(r));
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
  std::fill(std::begin(p.sse_last), std::end(p.sse_last), uint8_t{0});
  p.sse_prev = 0;
  p.sse_history = 0;
  for (int u = 0; u < depth; ++u) {
    SseStage& r = p.sse_stages[u];
    r.stage_index = u;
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
  float both[14];
  for (int j = 0; j < 7; ++j) {
    both[2 * j] = curve[j];
    both[2 * j + 1] = 50.0f;
  }
  for (; p.prepared_stages <= u; ++p.prepared_stages) {
    SseStage& r = p.sse_stages[p.prepared_stages];
    fill_rows(r.cells, both, ZEM_AVX2 && p.mix.wide);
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
  sse_prepare(p, u);
  SseUse use;
  const float q = sse_judge(m, p, u, s, h, share, sse_byte(m, first_symbols), use);
  sse_hold(p, u, s, q, use);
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
    if (u == 0) p.sse_prev = p.sse_last[0];
    p.sse_last[u] = uint8_t(d);
    r.output = sse_learn(p, u, SseUse{r.low_cell, r.count_cell, r.output, r.frac},
                         d == r.judged_symbol ? 1 : 0);
  }
}

}  // namespace zem

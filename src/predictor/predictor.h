// Predictor: per-order weights and the escape chain, the candidate walk that
// codes one byte, and the SSE stages that refine each candidate's share.
//
// All arithmetic is IEEE single precision, each operation rounded before the
// next, in the order written in the code: encoder and decoder must compute
// bit-identical values. Float-to-integer conversions round half to even
// (std::nearbyint in the default rounding mode), never by a cast.
#pragma once

#include <cstdint>

namespace zem {

constexpr int kMaxOrders = 2048;

// ---- Order weights and escape chain ------------------------------------------

// Indexed [g][row][col]: g = 1 for a one-slot node; col = min(order, 7);
// row = min(A, 8), and min(A - 1, 8) for escape_share.
extern float best_prior[2][9][8];
extern float hit_total_prior[2][9][8];
extern float hit_slope[2][9][8];
extern float hit_base[2][9][8];
extern float escape_share[2][9][8];

extern float reciprocal[257];          // [0] = 0, [i] = 1/i
extern float (*order_prob_matrix)[256]; // [2048][256], scratch of the walk

struct OrderMix {
  float weight[kMaxOrders];
  float escape_prefix[kMaxOrders + 1];
  float total_mass;
};

// Once per process: obtains the matrix and fills `reciprocal`. False when the
// matrix cannot be had.
bool predictor_startup();

void compute_order_mix(OrderMix& mix, uint32_t position);

// 1/n rounded once to single precision, for any n up to 2^53 (n itself need
// not fit a float).
float reciprocal_of(uint64_t n);

// ---- SSE stages ----------------------------------------------------------------

constexpr uint32_t kSseStageBytes = 229428;  // as counted in the memory budget

struct SseStage {
  int32_t last_symbol;
  int32_t prev_symbol;
  int32_t stage_index;
  uint32_t history;
  float values[4096][7];
  float counts[4096][7];
  int32_t judged_symbol;
  float output;
  float* count_cell;
  float* low_cell;
  float* high_cell;
  float frac;
  int32_t in_use;
};

extern SseStage* sse_stages;
extern int sse_stage_count;

// Obtains and initialises `depth` stages (none for 0). False when refused.
bool sse_init(int depth);
void sse_release();
float sse_refine(int u, int s, int h, float share);
void sse_update(int d);
// Drops the current byte's uses unlearned (a walk that found no candidate).
void sse_discard();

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

// The walk of code_byte without the coding and the learning: stops at
// `actual` (modes 0 and 2) or at the candidate whose interval holds `target`
// (mode 1). The SSE stages it consulted are left marked in_use.
WalkResult walk_candidates(const OrderMix& mix, int coding_mode, int actual, uint32_t target);

// Codes (mode 0), decodes (mode 1) or replays (mode 2) the byte at `position`.
// `actual` is the byte in modes 0 and 2, -1 in mode 1. Returns the byte, or
// -1 when the coded data is damaged (a decode target that no candidate holds).
int code_byte(int coding_mode, int actual, uint32_t position);

}  // namespace zem

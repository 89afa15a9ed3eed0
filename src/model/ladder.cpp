// The ladder of active contexts and the model reset.
#include <algorithm>
#include <cstring>

#include "model/model.h"

namespace zem {

namespace {

// The predictor's per-order tables and the ladder hold at most this many
// orders; a larger model_order (a damaged header) is held to it.
constexpr int32_t kMaxActiveOrders = 2048;
static_assert(kMaxActiveOrders < kLadderRoom);

}  // namespace

void advance_ladder(Model& m, int symbol) {
  // Highest order first, each result the next order's holder; a failure
  // shortens the ladder (update.cpp keeps this loop next to the update).
  update_ladder_nodes(m, symbol);
  m.ladder.holders[0] = root_holder(m);
  const int32_t cap = std::min(m.ladder.model_order, kMaxActiveOrders);
  m.ladder.active_orders = std::max(0, std::min(cap, m.ladder.active_orders + 1));
}

bool reset_model(Model& m) {
  load_rate_tables(m);
  reset_arena(m);
  m.ladder.found_order = 0;
  m.ladder.holders[0] = root_holder(m);
  std::memset(m.ladder.root_slot, 0, sizeof m.ladder.root_slot);
  m.ladder.root_node = allocate_node(m, 0);
  if (!m.ladder.root_node) {
    m.ladder.active_orders = 0;
    return false;
  }
  uint8_t* r = at(m, m.ladder.root_node);
  store16(r + 0, 2048);  // best_total 1.0
  store16(r + 2, 4096);  // best_count 2.0: as if found once
  store16(r + 4, 2048);  // hit_total 1.0
  store16(r + 6, 2048);  // hit_count 1.0
  m.ladder.active_orders = 1;
  return true;
}

}  // namespace zem

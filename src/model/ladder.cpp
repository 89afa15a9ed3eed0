// The model reset: the root alone, the ladder at order 0.
#include <algorithm>
#include <cstring>

#include "model/model.h"

namespace zem {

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

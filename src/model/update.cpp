// Teaching one context node the coded byte. Runs once per active order per
// byte, so everything here is straight-line except the slot loops.
#include <algorithm>

#include "model/model.h"

namespace zem {

namespace {

constexpr PackedCount kCountOne = 2048;  // 1.0
constexpr PackedProb kProbOne = 63488;   // 1.0

inline bool is_window_cell(Link link) {
  // One unsigned compare for link in [window.base, node_edge).
  return link - window.base < arena.node_edge - window.base;
}

}  // namespace

uint8_t* update_node(uint8_t* holder, int symbol, int order) {
  Link node = load32(holder);
  uint8_t* p = at(node);
  const int n = node_slots(node);

  // Search; move to front keeps the likely symbols near slot 0.
  int i = 0;
  while (i < n && p[kHeaderBytes + kSlotBytes * i] != symbol) ++i;
  const bool hit = i < n;

  if (!hit) {
    // Grow into the next class: the old copy is left untouched on failure.
    Link grown = allocate_node(n + 1);
    if (!grown) return nullptr;
    uint8_t* q = at(grown);
    std::memcpy(q, p, node_bytes(n));
    free_node(node, n);
    store32(holder, grown);
    p = q;
    uint8_t* s = p + kHeaderBytes + kSlotBytes * n;
    s[0] = uint8_t(symbol);
    store16(s + 1, 0);
    store32(s + 3, window.current_cell + 1);
  }

  // Statistics.
  const int f = ladder.found_order;
  const int fi = std::min(f, 7);
  const int ai = std::clamp(ladder.active_orders - 1, 0, 7);
  const int oi = std::min(order, 7);
  const float u1 = 1.0f - best_rate[fi][ai][oi];
  const float u2 = 1.0f - hit_total_rate[fi][ai][oi];
  const float u3 = 1.0f - hit_count_rate[fi][ai][oi];
  const float eq = f == order ? 1.0f : 0.0f;
  const float hf = hit ? 1.0f : 0.0f;

  const float bt = unpack_count(load16(p + 0));
  const float bc = unpack_count(load16(p + 2));
  const float ht = unpack_count(load16(p + 4));
  const float hc = unpack_count(load16(p + 6));
  const PackedCount new_bt = pack_count((u1 * bt) + 1.0f);
  store16(p + 0, new_bt);
  store16(p + 2, pack_count((((bc - 1.0f) * u1) + eq) + 1.0f));
  store16(p + 4, pack_count((u2 * ht) + 1.0f));
  store16(p + 6, pack_count((((hc - 1.0f) * u3) + hf) + 1.0f));

  uint8_t* slots = p + kHeaderBytes;

  // Renormalise, except for a one-slot node seeing its own symbol again
  // (its probability would come out unchanged).
  if (n > 1 || !hit) {
    const float t = 1.0f / unpack_count(new_bt);
    const float u = 1.0f - t;
    // Adding 1 first coarsens small probabilities to multiples of 2^-23.
    for (uint8_t* s = slots + 1, *end = slots + 1 + kSlotBytes * n; s != end; s += kSlotBytes) {
      const float pr = unpack_prob(load16(s));
      store16(s, pack_prob(((pr + 1.0f) * u) - u));
    }
    uint8_t* own = slots + kSlotBytes * i + 1;
    store16(own, pack_prob(t + unpack_prob(load16(own))));
  }

  // Move to front.
  if (i > 0) {
    uint8_t saved[kSlotBytes];
    std::memcpy(saved, slots + kSlotBytes * i, kSlotBytes);
    std::memmove(slots + kSlotBytes, slots, size_t(kSlotBytes) * i);
    std::memcpy(slots, saved, kSlotBytes);
  }

  if (!hit) return nullptr;

  // Descend; the child of a repeated symbol is built from the window.
  uint8_t* link_place = slots + 3;
  const Link link = load32(link_place);
  if (!is_window_cell(link)) return link_place;

  Link child = allocate_node(1);
  if (!child) return nullptr;
  uint8_t* c = at(child);
  store16(c + 0, kCountOne);
  store16(c + 2, kCountOne);
  store16(c + 4, kCountOne);
  store16(c + 6, kCountOne);
  c[kHeaderBytes] = *at(link);
  store16(c + kHeaderBytes + 1, kProbOne);
  store32(c + kHeaderBytes + 3, link + 1);
  store32(link_place, child);
  return link_place;
}

}  // namespace zem

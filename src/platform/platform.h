// Platform layer: memory blocks, the millisecond tick and the floating-point
// mode that the rest of zem relies on.
//
// The context tree stores 32-bit links that name either a history-window cell
// or a node. To keep links 32 bits wide on a 64-bit machine, the window and
// every node chunk live in one reserved address range (the link space) and a
// link is a byte offset into it. Offset 0 is never handed out, so 0 can mean
// "no link". The range is reserved once, without committing memory; a block is
// committed only when it is obtained, and pages cost memory only once touched.
//
// Layout of the link space (all offsets multiples of 1 MiB):
//   [0, 1 MiB)                      never used (0 is the null link)
//   [1 MiB, 1 MiB + window size)    the history window
//   above it                        node chunks, 1 MiB each, in the order obtained
// The window plus all chunks stay below 4000 MiB, so every offset fits 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zem {

using Link = uint32_t;  // offset into the link space; 0 = none

constexpr uint32_t kChunkBytes = 1u << 20;

// Base address of the link space; valid after link_space_reserve().
extern uint8_t* link_base;

inline uint8_t* at(Link a) { return link_base + a; }

// Unaligned little-endian accessors for node fields (slots are 7 bytes, so
// their links are never aligned).
inline uint16_t load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Reserves the link space (idempotent). False when the address range cannot
// be had.
bool link_space_reserve();

// Gives back everything committed in the link space (window and chunks) so
// that a new run in the same process starts from nothing. The range itself
// stays reserved.
void link_space_release();

// Commits the window of `bytes` (a multiple of 1 MiB, at most 1000 MiB) at its
// fixed place and returns its offset, or 0 when it cannot be had.
Link window_obtain(uint32_t bytes);

// Commits the next node chunk above the window and returns its offset, or 0
// when refused (by the system, the address range, or the test seam below).
Link chunk_obtain();

// Test seam: after `n` more chunks have been granted, refuse every further
// chunk (n < 0: never refuse). Also refuses the window when `refuse_window`.
void set_chunk_refusal(int n);
void set_window_refusal(bool refuse_window);

// Plain committed memory for blocks that links never name (the order
// probability matrix, the SSE stages). Zero-filled; nullptr when refused.
void* block_obtain(size_t bytes);
void block_release(void* block, size_t bytes);

// 32-bit millisecond tick; differences are taken modulo 2^32.
uint32_t tick_ms();

// Puts the floating-point unit in the mode the model needs (round to nearest,
// no flush-to-zero, exceptions masked) and reports whether it holds.
bool fp_mode_setup();

}  // namespace zem

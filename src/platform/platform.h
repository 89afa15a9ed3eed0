// Platform layer: memory blocks, the millisecond tick and the floating-point
// mode that the rest of zem relies on.
//
// The context tree stores 32-bit links that name either a history-window cell
// or a node. To keep links 32 bits wide on a 64-bit machine, the window and
// every node chunk live in one reserved address range (the link space) and a
// link is a byte offset into it. Offset 0 is never handed out, so 0 can mean
// "no link". Each run has a link space of its own, reserved once per run for
// what the run can use (the null megabyte, the window and the node budget, at
// most 4 GiB) without committing memory; a block is committed only when it is
// obtained, and pages cost memory only once touched.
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

// The vector paths use SSE2 where the compiler targets it, unless the build
// asks for the portable scalar code (ZEM_SCALAR), which gives the same bytes.
#if defined(__SSE2__) && !defined(ZEM_SCALAR)
#define ZEM_SSE2 1
#include <emmintrin.h>
#else
#define ZEM_SSE2 0
#endif
// Kernels for AVX2, compiled beside the SSE2 ones and chosen at run time
// where the processor has it, unless the build keeps to SSE2 alone
// (ZEM_SSE2_ONLY); either gives the same bytes.
#if ZEM_SSE2 && defined(__x86_64__) && defined(__GNUC__) && !defined(ZEM_SSE2_ONLY)
#define ZEM_AVX2 1
#include <immintrin.h>
#else
#define ZEM_AVX2 0
#endif

namespace zem {

using Link = uint32_t;  // offset into the link space; 0 = none

constexpr uint32_t kChunkBytes = 1u << 20;

constexpr uint64_t kLinkSpaceMax = uint64_t{1} << 32;  // every 32-bit offset

// One run's link space: the reserved range, what is committed in it, and the
// test seams that make it refuse memory.
struct LinkSpace {
  uint8_t* base = nullptr;     // offset 0; null until reserved
  uint64_t reserved = 0;       // bytes of address range held
  Link next_chunk = 0;         // offset of the next chunk to commit; 0 until a window exists
  uint64_t committed_end = 0;  // end of everything committed so far
  int chunks_left_before_refusal = -1;  // test seam, see set_chunk_refusal
  bool window_refused = false;          // test seam
};

inline uint8_t* at(const LinkSpace& space, Link a) { return space.base + a; }

// Unaligned little-endian accessors for node fields (slots are 7 bytes, so
// their links are never aligned).
inline uint16_t load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The address range a run with a window of `window_bytes` and a budget of
// `chunk_budget` node chunks can use: the null megabyte, the window and the
// chunks, at most kLinkSpaceMax.
uint64_t link_space_bytes(uint32_t window_bytes, int32_t chunk_budget);

// Reserves `bytes` of address range (whole megabytes) without committing
// memory. A space that already holds as much keeps its range, emptied; a
// smaller one is given back and reserved anew. False (errno set) when the
// system refuses.
bool link_space_reserve(LinkSpace& space, uint64_t bytes);

// Gives back everything committed in the space (window and chunks) so that
// it starts from nothing; the range itself stays reserved.
void link_space_release(LinkSpace& space);

// Gives back the whole range; the space can be reserved again.
void link_space_free(LinkSpace& space);

// Commits the window of `bytes` (a multiple of 1 MiB, at most 1000 MiB) at its
// fixed place and returns its offset, or 0 when it cannot be had.
Link window_obtain(LinkSpace& space, uint32_t bytes);

// Commits the next node chunk above the window and returns its offset, or 0
// when refused (by the system, the reserved range, or the test seam below).
Link chunk_obtain(LinkSpace& space);

// Test seam: after `n` more chunks have been granted, refuse every further
// chunk (n < 0: never refuse). Also refuses the window when `refuse_window`.
void set_chunk_refusal(LinkSpace& space, int n);
void set_window_refusal(LinkSpace& space, bool refuse_window);

// Plain committed memory for blocks that links never name (the order
// probability matrix, the SSE stages). Zero-filled; nullptr when refused.
void* block_obtain(size_t bytes);
void block_release(void* block, size_t bytes);

// 32-bit millisecond tick; differences are taken modulo 2^32.
uint32_t tick_ms();

// The machine's physical memory in bytes (0 when unknown), and the cores this
// process may run on (at least 1).
uint64_t physical_memory_bytes();
int usable_cores();

// Puts the calling thread's floating-point unit in the mode the model needs
// (round to nearest, no flush-to-zero, exceptions masked) and reports whether
// it holds. The mode belongs to the thread: every run sets it on its own.
bool fp_mode_setup();

}  // namespace zem

/*
 * Reserves one inaccessible address range per run and opens it piece by piece, first the window
 * and then chunks upwards, so that a 32-bit offset can name any byte in use. A run reserves the
 * range, obtains the window and then obtains chunks; next_chunk carries that order, staying 0
 * until a window is committed. The rest wraps system calls for plain blocks, the clock, machine
 * size and the floating-point mode.
 */
#include "platform/platform.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cfenv>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace zem {

namespace {

constexpr Link kWindowOffset = kChunkBytes;
// Window plus chunks never exceed 4000 MiB; the space above stays unused.
constexpr uint64_t kSpaceLimit = kWindowOffset + uint64_t{4000} * kChunkBytes;

bool commit(LinkSpace& s, Link offset, uint64_t bytes) {
  return mprotect(s.base + offset, bytes, PROT_READ | PROT_WRITE) == 0;
}

// The end of what may be committed: the reservation, within the limit.
uint64_t space_end(const LinkSpace& s) { return s.reserved < kSpaceLimit ? s.reserved : kSpaceLimit; }

}  // namespace

// The window is rounded up to whole chunks: 1.5 MiB with a budget of 10 gives 1 + 2 + 10 = 13 MiB.
// A negative budget counts as 0.
uint64_t link_space_bytes(uint32_t window_bytes, int32_t chunk_budget) {
  const uint64_t chunks = chunk_budget > 0 ? uint64_t(chunk_budget) : 0;
  const uint64_t window = (uint64_t{window_bytes} + kChunkBytes - 1) / kChunkBytes * kChunkBytes;
  const uint64_t bytes = kWindowOffset + window + chunks * kChunkBytes;
  return bytes < kLinkSpaceMax ? bytes : kLinkSpaceMax;
}

bool link_space_reserve(LinkSpace& s, uint64_t bytes) {
  if (bytes > kLinkSpaceMax) bytes = kLinkSpaceMax;
  // A larger range is kept at its full size, so the space may hold more than was asked for.
  if (s.base && s.reserved >= bytes) {
    link_space_release(s);
    return true;
  }
  link_space_free(s);
  void* p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  s.base = static_cast<uint8_t*>(p);
  s.reserved = bytes;
  return true;
}

void link_space_release(LinkSpace& s) {
  if (!s.base || s.committed_end == 0) return;
  // Dropping the pages returns their memory and makes them read as zero when
  // committed again.
  madvise(s.base, s.committed_end, MADV_DONTNEED);
  mprotect(s.base, s.committed_end, PROT_NONE);
  s.committed_end = 0;
  // With next_chunk at 0, chunk_obtain refuses until window_obtain succeeds again.
  s.next_chunk = 0;
}

void link_space_free(LinkSpace& s) {
  if (s.base) munmap(s.base, s.reserved);
  s.base = nullptr;
  s.reserved = 0;
  s.committed_end = 0;
  s.next_chunk = 0;
}

Link window_obtain(LinkSpace& s, uint32_t bytes) {
  if (s.window_refused || bytes == 0 || bytes % kChunkBytes != 0 || !s.base) return 0;
  // Links into the old window and chunks are dead from here on, even if a check below fails.
  link_space_release(s);
  if (kWindowOffset + uint64_t{bytes} > space_end(s)) return 0;
  // The commit starts past the first megabyte, which stays PROT_NONE, so an access through link 0
  // faults.
  if (!commit(s, kWindowOffset, bytes)) return 0;
  s.committed_end = kWindowOffset + uint64_t{bytes};
  s.next_chunk = static_cast<Link>(s.committed_end);
  return kWindowOffset;
}

Link chunk_obtain(LinkSpace& s) {
  if (s.next_chunk == 0) return 0;
  if (s.chunks_left_before_refusal == 0) return 0;
  // The sum is taken in 64 bits; passing means the new end is at most 4001 MiB, so next_chunk
  // cannot wrap below.
  if (uint64_t{s.next_chunk} + kChunkBytes > space_end(s)) return 0;
  if (!commit(s, s.next_chunk, kChunkBytes)) return 0;
  // Counted only after a successful commit; a negative value is never changed and so never
  // refuses.
  if (s.chunks_left_before_refusal > 0) --s.chunks_left_before_refusal;
  Link chunk = s.next_chunk;
  s.next_chunk += kChunkBytes;
  s.committed_end = s.next_chunk;
  return chunk;
}

void set_chunk_refusal(LinkSpace& s, int n) { s.chunks_left_before_refusal = n; }
void set_window_refusal(LinkSpace& s, bool refuse_window) { s.window_refused = refuse_window; }

void* block_obtain(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void block_release(void* block, size_t bytes) {
  if (block) munmap(block, bytes);
}

uint32_t tick_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  // Truncation wraps the tick about every 49.7 days; unsigned subtraction still gives the right
  // difference across one wrap.
  return static_cast<uint32_t>(ms);
}

uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

int usable_cores() {
  // The affinity mask, so that taskset and CPU sets are honoured.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

bool fp_mode_setup() {
  std::fesetround(FE_TONEAREST);
#if defined(__x86_64__) || defined(__i386__)
  // All exceptions masked, round to nearest, flush-to-zero and
  // denormals-are-zero off: the default MXCSR.
  _mm_setcsr(0x1F80);
  // The mask drops the low six bits, the sticky exception flags, which arithmetic may set without
  // changing the mode.
  if ((_mm_getcsr() & 0xFFC0) != 0x1F80) return false;
#endif
  if (std::fegetround() != FE_TONEAREST) return false;
  // A denormal must survive arithmetic; flush-to-zero would turn it into 0.
  volatile float tiny = 1e-38f;
  // Volatile keeps the compiler from folding the product, so the processor itself computes about
  // 5e-39, below the smallest normal float (about 1.18e-38).
  volatile float half = tiny * 0.5f;
  return half != 0.0f;
}

}  // namespace zem

#include "platform/platform.h"

#include <sys/mman.h>

#include <cfenv>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace zem {

uint8_t* link_base = nullptr;

namespace {

// 4 GiB: every 32-bit offset lands inside the reservation.
constexpr uint64_t kSpaceBytes = uint64_t{1} << 32;
constexpr Link kWindowOffset = kChunkBytes;
// Window plus chunks never exceed 4000 MiB; the space above stays unused.
constexpr uint64_t kSpaceLimit = kWindowOffset + uint64_t{4000} * kChunkBytes;

Link next_chunk = 0;        // offset of the next chunk to commit; 0 until a window exists
uint64_t committed_end = 0; // end of everything committed so far
int chunks_left_before_refusal = -1;
bool window_refused = false;

bool commit(Link offset, uint64_t bytes) {
  return mprotect(link_base + offset, bytes, PROT_READ | PROT_WRITE) == 0;
}

}  // namespace

bool link_space_reserve() {
  if (link_base) return true;
  void* p = mmap(nullptr, kSpaceBytes, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  link_base = static_cast<uint8_t*>(p);
  return true;
}

void link_space_release() {
  if (!link_base || committed_end == 0) return;
  // Dropping the pages returns their memory and makes them read as zero when
  // committed again.
  madvise(link_base, committed_end, MADV_DONTNEED);
  mprotect(link_base, committed_end, PROT_NONE);
  committed_end = 0;
  next_chunk = 0;
}

Link window_obtain(uint32_t bytes) {
  if (window_refused || bytes == 0 || bytes % kChunkBytes != 0) return 0;
  if (!link_space_reserve()) return 0;
  link_space_release();
  if (kWindowOffset + uint64_t{bytes} > kSpaceLimit) return 0;
  if (!commit(kWindowOffset, bytes)) return 0;
  committed_end = kWindowOffset + uint64_t{bytes};
  next_chunk = static_cast<Link>(committed_end);
  return kWindowOffset;
}

Link chunk_obtain() {
  if (next_chunk == 0) return 0;
  if (chunks_left_before_refusal == 0) return 0;
  if (uint64_t{next_chunk} + kChunkBytes > kSpaceLimit) return 0;
  if (!commit(next_chunk, kChunkBytes)) return 0;
  if (chunks_left_before_refusal > 0) --chunks_left_before_refusal;
  Link chunk = next_chunk;
  next_chunk += kChunkBytes;
  committed_end = next_chunk;
  return chunk;
}

void set_chunk_refusal(int n) { chunks_left_before_refusal = n; }
void set_window_refusal(bool refuse_window) { window_refused = refuse_window; }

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
  return static_cast<uint32_t>(ms);
}

bool fp_mode_setup() {
  std::fesetround(FE_TONEAREST);
#if defined(__x86_64__) || defined(__i386__)
  // All exceptions masked, round to nearest, flush-to-zero and
  // denormals-are-zero off: the default MXCSR.
  _mm_setcsr(0x1F80);
  if ((_mm_getcsr() & 0xFFC0) != 0x1F80) return false;
#endif
  if (std::fegetround() != FE_TONEAREST) return false;
  // A denormal must survive arithmetic; flush-to-zero would turn it into 0.
  volatile float tiny = 1e-38f;
  volatile float half = tiny * 0.5f;
  return half != 0.0f;
}

}  // namespace zem

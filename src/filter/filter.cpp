#include "filter/filter.h"

#include <zlib.h>

#include <cerrno>

namespace zem {

void source_begin(ByteSource& src, FILE* file, uint32_t bytes) {
  src.file = file;
  src.left = bytes;
  src.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  src.short_read = false;
  src.read_error = false;
  src.read_errno = 0;
  src.pos = 0;
  src.fill = 0;
}

int source_refill(ByteSource& src) {
  src.pos = 0;
  src.fill = 0;
  if (src.left == 0) return -1;
  const uint32_t want = src.left < sizeof src.buf ? src.left : sizeof src.buf;
  const size_t got = fread(src.buf, 1, want, src.file);
  if (got < want) {
    // Whatever the cause, nothing more is read from this file.
    if (ferror(src.file)) {
      src.read_error = true;
      src.read_errno = errno;
    } else {
      src.short_read = true;
    }
    src.left = 0;
  } else {
    src.left -= want;
  }
  src.crc = static_cast<uint32_t>(crc32(src.crc, src.buf, static_cast<uInt>(got)));
  src.fill = static_cast<uint32_t>(got);
  if (got == 0) return -1;
  src.pos = 1;
  return src.buf[0];
}

void e8_reset(E8Filter& e8) {
  e8.line = 0;
  e8.empty_mask = 0xFF;
  e8.byte_count = 0;
  // Before count 5 slot 3 has not yet held a real byte.
  e8.next_check = 5;
}

void e8_drain(E8Filter& e8, void (*emit)(int byte, void* ctx), void* ctx) {
  // Empty filler slots go in behind the held bytes; those at the exit are
  // passed over, the held ones written, with no examination.
  while (e8.empty_mask != 0xFF) {
    while (e8.empty_mask & 0x80) e8_shift(e8, 0, 1);
    emit(e8_shift(e8, 0, 1), ctx);
  }
  e8_reset(e8);
}

}  // namespace zem

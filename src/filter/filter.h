// E8 call-address filter: rewrites the 32-bit relative operand after an x86
// CALL opcode (0xE8) into a position-independent value, through an eight-byte
// delay line. Encoding pulls bytes from a ByteSource; decoding pushes bytes in
// and gets the restored bytes back eight steps later.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zem {

// Buffered reader of the source's bytes after the first. It hands out at most
// `left` real bytes (the length measured at the start, less one) and keeps the
// CRC-32 of exactly those; past them, or at the file's end, it reads end of
// file (-1). `short_read` tells that the file ended before `left` ran out.
struct ByteSource {
  FILE* file;
  uint32_t left;
  uint32_t crc;
  bool short_read;
  bool read_error;
  uint32_t pos, fill;
  uint8_t buf[1 << 16];
};
void source_begin(ByteSource& src, FILE* file, uint32_t bytes);
int source_refill(ByteSource& src);  // slow path of source_next
inline int source_next(ByteSource& src) {
  if (src.pos < src.fill) return src.buf[src.pos++];
  return source_refill(src);
}

struct E8Filter {
  uint32_t older;      // slots 0..3, byte 0 leaves next
  uint32_t newer;      // slots 4..7, the operand word
  uint8_t empty_mask;  // bit 7: the slot that leaves next; set = empty
  uint32_t byte_count;
  uint32_t next_check;
};
inline E8Filter e8;

void e8_reset();
int e8_next_encoded(ByteSource& src);
// Returns the byte that leaves the line, or -1 while it is still filling.
int e8_push_decoded(int byte);
// Calls emit(byte) for every byte still held, oldest first, then resets.
void e8_drain(void (*emit)(int byte, void* ctx), void* ctx);

}  // namespace zem

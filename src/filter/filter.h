// E8 call-address filter: rewrites the 32-bit relative operand after an x86
// CALL opcode (0xE8) into a position-independent value, through an eight-byte
// delay line. Encoding pulls bytes from a ByteSource; decoding pushes bytes in
// and gets the restored bytes back eight steps later.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zem {

// Buffered reader of the source's bytes after the first, from the file's
// current position. It hands out at most `left` real bytes (the length
// measured at the start, less one); past them, or at the file's end, it reads
// end of file (-1). It never reads the file beyond those bytes.
//
// `crc` is zlib's CRC-32, continued over every byte as it is taken from the
// file, from whatever value the field holds: source_begin sets it to the
// empty CRC, and a caller that handled earlier bytes itself (the first byte)
// may set it to their CRC right after source_begin. Bytes are taken in blocks
// ahead of being handed out, so `crc` covers exactly the bytes handed out
// once all `left` of them have been (or end of file has been read).
// `short_read` tells that the file ended before `left` ran out, `read_error`
// that reading failed; in both cases only end of file follows.
struct ByteSource {
  FILE* file;
  uint32_t left;  // bytes still to be taken from the file
  uint32_t crc;
  bool short_read;
  bool read_error;
  int read_errno;  // errno of the failed read
  uint32_t pos, fill;
  uint8_t buf[1 << 16];
};
void source_begin(ByteSource& src, FILE* file, uint32_t bytes);  // crc = empty
int source_refill(ByteSource& src);  // slow path of source_next
inline int source_next(ByteSource& src) {
  if (src.pos < src.fill) return src.buf[src.pos++];
  return source_refill(src);
}

// The delay line of one run. The initialisers give the same state as
// e8_reset().
struct E8Filter {
  uint64_t line = 0;           // slots 0..7 from the low byte: slot 0 leaves next,
                               // slots 4..7 are the operand word
  uint8_t empty_mask = 0xFF;   // bit 7: the slot that leaves next; set = empty
  uint32_t byte_count = 0;     // bytes that have entered the line
  uint32_t next_check = 5;     // byte_count from which slot 3 may be examined
};

void e8_reset(E8Filter& e8);

// Encoding: reads source bytes until one leaves the line and returns it (the
// first call reads nine, every later one a single byte). End of file enters
// the line as 0xFF.
int e8_next_encoded(E8Filter& e8, ByteSource& src);
// Decoding: returns the restored byte that leaves the line, or -1 while the
// line is still filling.
int e8_push_decoded(E8Filter& e8, int byte);
// Calls emit(byte) for every byte still held, oldest first, then resets.
void e8_drain(E8Filter& e8, void (*emit)(int byte, void* ctx), void* ctx);

// The per-byte steps, inline for the coding loop. ---------------------------

// Operands in -2^24 .. 2^24 - 1 (top byte 0x00 or 0xFF) are rewritten.
inline bool e8_eligible(uint32_t operand) {
  return operand + 0x1000000u < 0x2000000u;
}

// Operand x of the E8 examined at count n -> a 25-bit position-independent
// value, most significant byte first, its low bit folded into the last byte
// (0x00 odd, 0xFF even) so that byte stays 0x00 or 0xFF.
inline uint32_t e8_forward(uint32_t x, uint32_t n) {
  const uint32_t v = (n + x + 0x1000000u) & 0x1FFFFFFu;
  return (v >> 17) | (((v >> 9) & 0xFF) << 8) | (((v >> 1) & 0xFF) << 16) |
         ((v & 1) ? 0u : 0xFF000000u);
}

inline uint32_t e8_inverse(uint32_t stored, uint32_t n) {
  const uint32_t v = ((stored & 0xFF) << 17) | (((stored >> 8) & 0xFF) << 9) |
                     (((stored >> 16) & 0xFF) << 1) | ((stored >> 24) == 0 ? 1u : 0u);
  return ((v - n) & 0x1FFFFFFu) - 0x1000000u;
}

// Examines slot 3 before a shift. `rewrite` is false when the entering byte
// is end of file, so an operand ending at the source's last byte is kept.
template <bool kDecoding>
inline void e8_examine(E8Filter& e8, bool rewrite) {
  if (e8.byte_count < e8.next_check || ((e8.line >> 24) & 0xFF) != 0xE8) return;
  // The operand's first three bytes are never examined, rewritten or not.
  e8.next_check = e8.byte_count + 4;
  const uint32_t operand = static_cast<uint32_t>(e8.line >> 32);
  if (!e8_eligible(operand) || !rewrite) return;
  const uint32_t stored = kDecoding ? e8_inverse(operand, e8.byte_count)
                                    : e8_forward(operand, e8.byte_count);
  e8.line = (e8.line & 0xFFFFFFFFu) | (uint64_t{stored} << 32);
}

// Moves the line on by one byte; `empty` (0 or 1) marks the entering slot.
// Returns the leaving byte, or -1 when the leaving slot was empty.
inline int e8_shift(E8Filter& e8, uint32_t byte, uint32_t empty) {
  const int leaving = (e8.empty_mask & 0x80) ? -1 : static_cast<int>(e8.line & 0xFF);
  e8.line = (e8.line >> 8) | (uint64_t{byte} << 56);
  e8.empty_mask = static_cast<uint8_t>((e8.empty_mask << 1) | empty);
  ++e8.byte_count;
  return leaving;
}

inline int e8_next_encoded(E8Filter& e8, ByteSource& src) {
  for (;;) {
    const int c = source_next(src);
    e8_examine<false>(e8, c >= 0);
    const int out = e8_shift(e8, c >= 0 ? static_cast<uint32_t>(c) : 0xFFu, 0);
    if (out >= 0) return out;
  }
}

inline int e8_push_decoded(E8Filter& e8, int byte) {
  e8_examine<true>(e8, true);
  return e8_shift(e8, static_cast<uint32_t>(byte) & 0xFF, 0);
}

}  // namespace zem

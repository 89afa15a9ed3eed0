// Range coder over a fixed total of 10,000,000, with a 32-bit interval, a
// separate carry bit and deferred carry propagation (one held-back byte plus
// a count of held-back 0xFF bytes). Bytes go out most significant first.
//
// Contract for every coded interval: 1 <= freq <= cum_end <= kTotal.
#pragma once

#include <cstdint>
#include <cstdio>

namespace zem {

constexpr uint32_t kTotal = 10000000;

// Coding modes passed from the coding loop to the predictor and the coder.
enum CodingMode : int { kEncode = 0, kDecode = 1, kReplay = 2 };

struct RangeCoder {
  uint32_t low;
  uint32_t carry;    // 0 or 1: the bit above low
  uint32_t range;    // >= 2^24 between operations
  uint32_t cache;    // last byte moved out of low, not yet written
  uint32_t pending;  // 0xFF bytes held back behind cache
  uint32_t code;     // decoder: coded value minus the interval's low end
  FILE* out;         // encoder's output stream
  FILE* in;          // decoder's input stream
  bool read_past_end;  // decoder read past the end of the input (-1 was
                       // added in place of a byte): the data is damaged
  uint64_t in_left;    // decoder: bytes of coded data still to be read; what
                       // follows them (the trailer) is never read as code
};

// Puts every field in its start state, cache included (a new run).
void coder_begin_run(RangeCoder& c, FILE* out, FILE* in);
void coder_reset(RangeCoder& c);
void coder_start_decoding(RangeCoder& c);
void coder_flush(RangeCoder& c);

// The per-byte steps, inline for the coding loop. ---------------------------

constexpr uint32_t kCoderTop = 1u << 24;  // range is renormalised up to this

// Moves the top byte of `low` towards the output. A byte that a later carry
// could still change is held back: the last one in `cache`, and a run of
// 0xFF bytes behind it as a count, since a carry turns all of them into 0x00.
inline void coder_shift_low(RangeCoder& c) {
  if (c.low < 0xFF000000u || c.carry != 0) {
    putc_unlocked(static_cast<int>((c.cache + c.carry) & 0xFF), c.out);
    const int held = static_cast<int>((c.carry - 1) & 0xFF);
    for (; c.pending != 0; --c.pending) putc_unlocked(held, c.out);
    c.carry = 0;
    c.cache = c.low >> 24;
  } else {
    ++c.pending;
  }
  c.low <<= 8;
}

// Appends the next input byte to `code`. Past the end of the coded data, -1
// (end of file) is added in place of a byte and the damage is recorded for
// the driver.
inline void coder_read_byte(RangeCoder& c) {
  int b = -1;
  if (c.in_left != 0) [[likely]] {
    --c.in_left;
    b = getc_unlocked(c.in);
  }
  if (b < 0) [[unlikely]]
    c.read_past_end = true;
  c.code = (c.code << 8) + static_cast<uint32_t>(b);
}

// floor(x * r / kTotal) for x <= kTotal: the product needs 64 bits, the
// quotient fits 32. The division by a constant compiles to a multiply.
inline uint32_t coder_scale(uint32_t x, uint32_t r) {
  return static_cast<uint32_t>(static_cast<uint64_t>(x) * r / kTotal);
}

// Mode 1: the scale value whose interval holds the coded value; for damaged
// data (code >= range) it is kTotal or more. Other modes: 0.
inline uint32_t decode_target(const RangeCoder& c, int coding_mode) {
  if (coding_mode != 1) return 0;
  // code + 1 in 64 bits: damaged data can hold code = 0xFFFFFFFF, and the
  // target must then come out >= kTotal rather than wrap to a small value.
  const uint64_t scaled = (static_cast<uint64_t>(c.code) + 1) * kTotal - 1;
  return static_cast<uint32_t>(scaled / c.range);
}

// Encodes (mode 0) or removes (mode 1) the interval [cum_end - freq, cum_end).
// In mode 1 stores the low byte of `candidate` at `cell` (which must be valid
// then; it is not touched in other modes). Any other mode does nothing.
// Returns the byte of the position: `candidate` in mode 1, `actual` otherwise.
inline int code_interval(RangeCoder& c, int coding_mode, uint32_t cum_end, uint32_t freq,
                         int actual, int candidate, uint8_t* cell) {
  if (coding_mode == 0) {
    const uint32_t r = c.range;
    const uint32_t lo = coder_scale(cum_end - freq, r);
    c.low += lo;
    c.carry += c.low < lo;
    c.range = coder_scale(cum_end, r) - lo;
    while (c.range < kCoderTop) {
      c.range <<= 8;
      coder_shift_low(c);
    }
    return actual;
  }
  if (coding_mode == 1) {
    const uint32_t r = c.range;
    const uint32_t lo = coder_scale(cum_end - freq, r);
    c.code -= lo;
    c.range = coder_scale(cum_end, r) - lo;
    while (c.range < kCoderTop) {
      coder_read_byte(c);
      c.range <<= 8;
    }
    *cell = static_cast<uint8_t>(candidate);
    return candidate;
  }
  return actual;
}

}  // namespace zem

#include "coder/coder.h"

namespace zem {

namespace {

constexpr uint32_t kTop = 1u << 24;  // range is renormalised up to this

// Moves the top byte of `low` towards the output. A byte that a later carry
// could still change is held back: the last one in `cache`, and a run of
// 0xFF bytes behind it as a count, since a carry turns all of them into 0x00.
inline void shift_low(RangeCoder& c) {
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
inline void read_byte(RangeCoder& c) {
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
inline uint32_t scale(uint32_t x, uint32_t r) {
  return static_cast<uint32_t>(static_cast<uint64_t>(x) * r / kTotal);
}

}  // namespace

void coder_begin_run(RangeCoder& c, FILE* out, FILE* in) {
  c.low = 0;
  c.carry = 0;
  c.range = 0xFFFFFFFFu;
  c.cache = 0;
  c.pending = 0;
  c.code = 0;
  c.out = out;
  c.in = in;
  c.read_past_end = false;
  c.in_left = ~uint64_t{0};
}

void coder_reset(RangeCoder& c) {
  c.range = 0xFFFFFFFFu;
  c.low = 0;
  c.pending = 0;
  c.carry = 0;
}

void coder_start_decoding(RangeCoder& c) {
  coder_reset(c);
  // Five bytes: the first is the encoder's initial cache and falls out.
  for (int i = 0; i < 5; ++i) read_byte(c);
}

uint32_t decode_target(const RangeCoder& c, int coding_mode) {
  if (coding_mode != 1) return 0;
  // code + 1 in 64 bits: damaged data can hold code = 0xFFFFFFFF, and the
  // target must then come out >= kTotal rather than wrap to a small value.
  const uint64_t scaled = (static_cast<uint64_t>(c.code) + 1) * kTotal - 1;
  return static_cast<uint32_t>(scaled / c.range);
}

int code_interval(RangeCoder& c, int coding_mode, uint32_t cum_end, uint32_t freq, int actual,
                  int candidate, uint8_t* cell) {
  if (coding_mode == 0) {
    const uint32_t r = c.range;
    const uint32_t lo = scale(cum_end - freq, r);
    c.low += lo;
    c.carry += c.low < lo;
    c.range = scale(cum_end, r) - lo;
    while (c.range < kTop) {
      c.range <<= 8;
      shift_low(c);
    }
    return actual;
  }
  if (coding_mode == 1) {
    const uint32_t r = c.range;
    const uint32_t lo = scale(cum_end - freq, r);
    c.code -= lo;
    c.range = scale(cum_end, r) - lo;
    while (c.range < kTop) {
      read_byte(c);
      c.range <<= 8;
    }
    *cell = static_cast<uint8_t>(candidate);
    return candidate;
  }
  return actual;
}

void coder_flush(RangeCoder& c) {
  for (int i = 0; i < 5; ++i) shift_low(c);
}

}  // namespace zem

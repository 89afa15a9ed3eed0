#include "coder/coder.h"

namespace zem {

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
  for (int i = 0; i < 5; ++i) coder_read_byte(c);
}

void coder_flush(RangeCoder& c) {
  for (int i = 0; i < 5; ++i) coder_shift_low(c);
}

}  // namespace zem

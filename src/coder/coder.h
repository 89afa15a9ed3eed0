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
// Mode 1: the scale value whose interval holds the coded value; for damaged
// data (code >= range) it is kTotal or more. Other modes: 0.
uint32_t decode_target(const RangeCoder& c, int coding_mode);
// Encodes (mode 0) or removes (mode 1) the interval [cum_end - freq, cum_end).
// In mode 1 stores the low byte of `candidate` at `cell` (which must be valid
// then; it is not touched in other modes). Any other mode does nothing.
// Returns the byte of the position: `candidate` in mode 1, `actual` otherwise.
int code_interval(RangeCoder& c, int coding_mode, uint32_t cum_end, uint32_t freq, int actual,
                  int candidate, uint8_t* cell);
void coder_flush(RangeCoder& c);

}  // namespace zem

// The compressed file's header and the split of the memory budget.
#include "driver/driver.h"
#include "predictor/predictor.h"

namespace zem {

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
uint32_t get16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }

}  // namespace

int file_header_size(uint32_t length) {
  return length == 0 ? 4 : length == 1 ? 5 : kFileHeaderBytes;
}

void pack_header(const FileHeader& h, uint8_t out[kFileHeaderBytes]) {
  put16(out, h.length);
  put16(out + 2, h.length >> 16);
  out[4] = h.first_byte;
  put16(out + 5, h.model_order);
  put16(out + 7, h.node_memory);
  out[9] = h.sse_depth;
  put16(out + 10, h.init_window_percent);
  out[12] = h.e8_enabled;
  put16(out + 13, h.window_mb);
}

FileHeader unpack_header(const uint8_t* in) {
  FileHeader h;
  h.length = get16(in) | get16(in + 2) << 16;
  if (h.length >= 1) h.first_byte = in[4];
  if (h.length >= 2) {
    h.model_order = uint16_t(get16(in + 5));
    h.node_memory = uint16_t(get16(in + 7));
    h.sse_depth = in[9];
    h.init_window_percent = uint16_t(get16(in + 10));
    h.e8_enabled = in[12];
    h.window_mb = uint16_t(get16(in + 13));
  }
  return h;
}

bool header_plausible(const FileHeader& h) {
  if (h.length >= kLengthLimit) return false;
  if (h.length < 2) return true;
  // The encoder's window is at most the smallest whole number of MiB above
  // the length, and window, nodes and SSE stages together never exceed the
  // largest budget (the raised minimum of a small budget stays far below it).
  // A 1 MiB window cannot lend node memory its only MiB, so such a run had
  // at least the chunk of its root.
  const uint32_t window_for_length = (h.length >> 20) + 1;
  if (h.window_mb == 1 && h.node_memory == 0) return false;
  return h.window_mb >= 1 && h.window_mb <= 1000 && h.window_mb <= window_for_length &&
         h.model_order <= 2048 && h.init_window_percent <= 63999 &&
         h.node_memory + h.window_mb + sse_megabytes(h.sse_depth) <= 4000;
}

int32_t sse_megabytes(int32_t sse_depth) {
  return int32_t((uint32_t(sse_depth) * kSseStageBytes + 1048575u) >> 20);
}

MemorySplit split_memory(int32_t memory_mb, int32_t sse_depth, uint32_t length) {
  const int32_t sse_mb = sse_megabytes(sse_depth);
  MemorySplit m;
  m.share = (memory_mb > sse_mb + 2 ? memory_mb : sse_mb + 2) - sse_mb;
  const uint32_t by_budget = uint32_t(m.share < 1000 ? m.share : 1000) << 20;
  const uint32_t by_length = (length | 0xFFFFFu) + 1;
  m.window_mb = int32_t((by_budget < by_length ? by_budget : by_length) >> 20);
  m.node_budget = m.share - m.window_mb;
  return m;
}

}  // namespace zem

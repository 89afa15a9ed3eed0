// The run's settings: one record per run. When decoding, the compressed
// file's header replaces every field but decode_mode, show_messages and the
// test seams. After the header set-up, memory_mb holds the node-memory budget
// in 1 MiB chunks.
#pragma once

#include <cstdint>

#include "coder/coder.h"  // CodingMode

namespace zem {

struct RunSettings {
  int32_t decode_mode = 0;            // 0 encode, 1 decode
  int32_t show_messages = 1;          // /q sets 0
  int32_t sse_depth = 255;            // 0..255 SSE stages
  int32_t memory_mb = 3200;           // budget in MB, then node chunks
  int32_t model_order = 33;           // model order plus one, 0..2048
  int32_t init_window_percent = 25;   // 0..63999
  int32_t e8_enabled = 1;             // /e sets 0
  int32_t window_mb = 0;              // set by the header set-up, 1..1000
  // Test seams for refused memory: node chunks granted before every further
  // one is refused (-1: never refused), and a refused history window.
  int32_t refuse_chunks_after = -1;
  bool refuse_window = false;
};

}  // namespace zem

// The run's settings: one record, read by most of the program. When decoding,
// the compressed file's header replaces every field but decode_mode and
// show_messages. After the header set-up, memory_mb holds the node-memory
// budget in 1 MiB chunks.
#pragma once

#include <cstdint>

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
};

inline RunSettings settings;

// Coding modes passed from the loop to the predictor and the coder.
enum CodingMode : int { kEncode = 0, kDecode = 1, kReplay = 2 };

}  // namespace zem

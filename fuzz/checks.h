// The checks of the fuzz targets, shared with the test that replays their
// regression inputs without libFuzzer. Each returns an empty string when the
// run behaved, else what went wrong.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace zem_fuzz {

using Bytes = std::vector<uint8_t>;

inline bool ends_with(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A decode that failed must say why, with one of the decoder's messages.
inline bool clean_decode_failure(const std::string& console) {
  return ends_with(console, "Compressed file is damaged.\n") ||
         console.find("\nNot enough memory to decode :(\n") != std::string::npos ||
         ends_with(console, "Cannot obtain memory for the SSE stages.\n") ||
         ends_with(console, "Cannot obtain memory for the history window.\n");
}

inline uint32_t le32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Decoder target: any bytes as a compressed file. The run must end with
// status 0 and exactly the header's length in bytes, or with status 1 and a
// message. Files whose header asks for much work (long lengths, deep orders)
// are passed over so that each run stays cheap: they take the same paths, and
// the hostile-header test covers them.
inline std::string check_decode(const uint8_t* data, size_t size) {
  if (size >= zem::kFileHeaderBytes) {
    const uint32_t length = le32(data);
    const uint32_t order = data[5] | uint32_t{data[6]} << 8;
    const uint32_t depth = data[9];
    if (length > (1u << 16) && length < zem::kLengthLimit) return {};
    if (uint64_t{length} * (order < 16 ? 16 : order) > (uint64_t{1} << 22)) return {};
    if (depth > 32) return {};  // each stage costs 229 KB to set up
  }
  zem::RunSettings s;
  s.decode_mode = 1;
  s.show_messages = 0;
  const Bytes input(data, data + size);
  Bytes output;
  std::string console;
  const int status = zem::run_memory(s, input, output, &console);
  if (status == 0) {
    if (size < 4) return "a file shorter than its length field decoded";
    const uint32_t length = le32(data);
    if (output.size() != length)
      return "status 0 with " + std::to_string(output.size()) + " bytes for a length of " +
             std::to_string(length);
    return {};
  }
  if (status != 1) return "status " + std::to_string(status);
  if (!clean_decode_failure(console)) return "failure without its message: " + console;
  return {};
}

// Round-trip target: the first four bytes choose small settings, the rest is
// the source. Encoding must succeed and decoding must give the source back.
struct RoundTripCase {
  zem::RunSettings settings;
  Bytes source;
};

inline RoundTripCase roundtrip_case(const uint8_t* data, size_t size) {
  static constexpr int32_t kOrders[16] = {0, 1, 2, 3, 4, 5, 6, 8, 12, 16, 24, 33, 64, 200, 1024, 2048};
  static constexpr int32_t kWindows[8] = {0, 1, 25, 50, 100, 1000, 20000, 63999};
  RoundTripCase c;
  c.settings.show_messages = 0;
  uint8_t b[4] = {0, 0, 0, 0};
  std::memcpy(b, data, size < 4 ? size : 4);
  c.settings.memory_mb = 1 + (b[0] & 7);
  c.settings.e8_enabled = (b[0] >> 3) & 1;
  c.settings.sse_depth = b[1] % 9;
  c.settings.model_order = kOrders[b[2] & 15];
  c.settings.init_window_percent = kWindows[b[3] & 7];
  if (size > 4) c.source.assign(data + 4, data + size);
  // Deep orders cost per byte and order; keep each run cheap.
  const size_t budget = (size_t{1} << 21) / size_t(c.settings.model_order + 1);
  if (c.source.size() > budget) c.source.resize(budget);
  return c;
}

inline std::string check_roundtrip(const uint8_t* data, size_t size) {
  const RoundTripCase c = roundtrip_case(data, size);
  Bytes packed, unpacked;
  std::string console;
  int status = zem::run_memory(c.settings, c.source, packed, &console);
  if (status != 0) return "encoding failed: " + console;
  zem::RunSettings d;
  d.decode_mode = 1;
  d.show_messages = 0;
  status = zem::run_memory(d, packed, unpacked, &console);
  if (status != 0) return "decoding failed: " + console;
  if (unpacked != c.source) return "decoded bytes differ from the source";
  return {};
}

}  // namespace zem_fuzz

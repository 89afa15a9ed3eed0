// The per-byte coding loop and the model restart.
#include <cerrno>
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "coder/coder.h"
#include "driver/internal.h"
#include "model/model.h"
#include "predictor/predictor.h"

namespace zem {

int32_t init_window_size(int32_t block_size, int32_t percent) {
  int32_t b = block_size - 1000;
  if (b < 1000) b = 1000;
  // The product is exact in double (below 2^53) and rounded once to single
  // precision; the single-precision division then rounds the quotient once.
  const float product = float(double(percent) * double(block_size));
  const float q = product / float(percent + 100);
  if (double(b) < double(q)) return b;
  return int32_t(std::nearbyint(q));
}

RestartPlan plan_restart(uint32_t position, uint32_t origin, uint32_t last_coded,
                         int32_t percent) {
  const int32_t n = int32_t(position - origin);
  RestartPlan p;
  p.init_window = init_window_size(n, percent);
  // Keeping the whole block would rebuild the model that just ran short and
  // meet the same shortage again: keep at least one position less.
  if (p.init_window > n - 1) p.init_window = n - 1;
  p.keep_from = position - uint32_t(p.init_window);
  p.keep_bytes = last_coded - p.keep_from + 1;
  return p;
}

void writer_begin(OutputWriter& w, FILE* file) {
  w.file = file;
  w.crc = uint32_t(crc32(0L, Z_NULL, 0));
  w.fill = 0;
  w.failed = false;
  w.write_errno = 0;
}

void writer_flush(OutputWriter& w) {
  if (w.fill == 0) return;
  w.crc = uint32_t(crc32(w.crc, w.buf, w.fill));
  if (std::fwrite(w.buf, 1, w.fill, w.file) != w.fill && !w.failed) {
    w.failed = true;
    w.write_errno = errno;
  }
  w.fill = 0;
}

void writer_emit(int byte, void* writer) { writer_put(*static_cast<OutputWriter*>(writer), byte); }

namespace {

// One copy of the loop for each direction and filter setting, so that
// neither is tested again at every byte.
template <bool kDecoding, bool kFiltered>
LoopEnd coding_loop_as(Codec& codec, const LoopContext& c) {
  RunSettings& settings = codec.settings;
  Model& model = codec.model;
  HistoryWindow& window = model.window;
  NodeArena& arena = model.arena;
  Predictor& predictor = codec.predictor;
  RangeCoder& coder = codec.coder;
  E8Filter& e8 = codec.e8;
  ByteSource& reader = codec.reader;
  OutputWriter& writer = codec.writer;
  Console& con = codec.console;

  const uint32_t length = c.length;
  const int own_mode = kDecoding ? kDecode : kEncode;
  FILE* const out_stream = kDecoding ? c.source : c.output;

  uint32_t position = 1;
  uint32_t origin = 0;      // position held in window cell 0
  uint32_t last_coded = 0;  // positions above it are still to be coded; up to it, replayed
  uint32_t next_report_time = c.start_tick;

  for (;;) {
    const Link cell = cell_of(model, position);
    uint8_t* const byte_at = at(model, cell);
    window.current_cell = cell;
    if (position > last_coded) {
      window.text_top = cell;
      last_coded = position;
      if constexpr (!kDecoding) {
        int b;
        if constexpr (kFiltered) b = e8_next_encoded(e8, reader);
        else b = source_next(reader);
        if (b < 0) return LoopEnd::kSourceEnded;
        *byte_at = uint8_t(b);
        code_byte(model, predictor, coder, kEncode, b, position);
      } else {
        if (code_byte(model, predictor, coder, own_mode, -1, position) < 0 ||
            coder.read_past_end)
          return LoopEnd::kDamaged;
        const int b = *byte_at;
        if constexpr (kFiltered) {
          const int restored = e8_push_decoded(e8, b);
          if (restored >= 0) writer_put(writer, restored);
        } else {
          writer_put(writer, b);
        }
        if (writer.failed) [[unlikely]]
          return LoopEnd::kWriteFailed;
      }
    } else {
      code_byte(model, predictor, coder, kReplay, *byte_at, position);
    }

    const int32_t block_size = int32_t(position - origin);
    if (window.base + uint32_t(block_size) + 1 >= arena.node_edge || arena.out_of_memory) {
      // Restart after `position`.
      if (arena.chunks_obtained < settings.memory_mb) {
        // The encoder recorded the chunks it had at its first shortfall, so a
        // decoder that the system refused nothing falls short only when the
        // header's node-memory field is not what the encoder wrote.
        if (kDecoding && !arena.chunk_refused) return LoopEnd::kDamaged;
        if (kDecoding) {
          print_raw(con, "\nNot enough memory to decode :(\n");
          return LoopEnd::kDecoderShort;
        }
        settings.memory_mb = arena.chunks_obtained;
        arena.chunk_budget = settings.memory_mb;
      }
      print_progress(con, settings, &model, position, length, std::ftell(out_stream), c.sse_mb);
      if (!reset_model(model)) return LoopEnd::kNoRoot;
      const RestartPlan plan =
          plan_restart(position, origin, last_coded, settings.init_window_percent);
      std::memmove(at(model, window.base), at(model, cell_of(model, plan.keep_from)),
                   plan.keep_bytes);
      print_restart_line(con, position, block_size, plan.init_window);
      origin = plan.keep_from;
      window.origin_link = window.base - origin;
      window.text_top = cell_of(model, last_coded);
      position = origin;
    }

    ++position;
    if (position >= length) return LoopEnd::kDone;
    // The checks below come every 512 positions or less often.
    if ((position & 511) != 0) [[likely]]
      continue;
    // The coder's stream flushes on its own; a failed flush shows here within
    // a few thousand positions, long before the end of a large source.
    if (!kDecoding && (position & 0xFFF) == 0 && std::ferror(c.output)) [[unlikely]]
      return LoopEnd::kWriteFailed;
    // A replay after a restart counts again the positions it re-learns.
    if ((position & 0xFFFF) == 0 && c.progress &&
        c.progress(c.progress_opaque, position, length) != 0)
      return LoopEnd::kCancelled;
    if (settings.show_messages) {
      const uint32_t now = tick_ms();
      if (int32_t(now - next_report_time) >= 0) {
        print_progress(con, settings, &model, position, length, std::ftell(out_stream), c.sse_mb);
        next_report_time = now + 500;
      }
    }
  }
}

}  // namespace

LoopEnd coding_loop(Codec& codec, const LoopContext& c) {
  const bool filtered = codec.settings.e8_enabled != 0;
  if (codec.settings.decode_mode != 0)
    return filtered ? coding_loop_as<true, true>(codec, c) : coding_loop_as<true, false>(codec, c);
  return filtered ? coding_loop_as<false, true>(codec, c) : coding_loop_as<false, false>(codec, c);
}

}  // namespace zem

// The run sequence: start-up, header, set-up of the model's memory, the coding
// loop, the end of the run; on streams and on memory buffers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "coder/coder.h"
#include "driver/internal.h"
#include "model/model.h"
#include "platform/platform.h"
#include "predictor/predictor.h"

namespace zem {

namespace {

// Which kind of failure a message of measure_source is.
RunError length_failure(const char* message) {
  return std::strstr(message, "too large") ? RunError::kBadParameter : RunError::kReadError;
}

}  // namespace

const char* measure_source(FILE* f, uint32_t& length) {
  const long start = std::ftell(f);
  if (start < 0 || std::fseek(f, 0, SEEK_END) != 0) return "Source file is not a regular file.\n";
  const long end = std::ftell(f);
  if (end < 0 || std::fseek(f, start, SEEK_SET) != 0)
    return "Source file is not a regular file.\n";
  if (uint64_t(end - start) >= kLengthLimit) return "Source file is too large (2 GiB or more).\n";
  length = uint32_t(end - start);
  return nullptr;
}

namespace {

bool write_all(FILE* f, const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// What follows the coded data: the CRC-32 of the decoded bytes, and then
// the end of the file.
bool trailer_matches(FILE* f, uint32_t crc) {
  uint8_t t[5];
  if (std::fread(t, 1, sizeof t, f) != 4) return false;
  return (t[0] | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24) == crc;
}

constexpr uint64_t kTrailerBytes = 4;
constexpr uint64_t kNoLimit = ~uint64_t{0};

// Bytes from the current position to the end, or kNoLimit for a stream that
// cannot seek; the stream is left where it was.
uint64_t bytes_left(FILE* f) {
  const long start = std::ftell(f);
  if (start < 0 || std::fseek(f, 0, SEEK_END) != 0) return kNoLimit;
  const long end = std::ftell(f);
  if (std::fseek(f, start, SEEK_SET) != 0) return kNoLimit;
  return end >= start ? uint64_t(end - start) : 0;
}

// A source measured at `length` bytes must end there: one more read finds
// data when it grew, or when its size was not what seeking told (/proc).
bool source_ended(FILE* f) {
  if (std::fgetc(f) == EOF) return !std::ferror(f);
  return false;
}

// Records why the run failed, for the caller; returns the failing status.
int failed(const RunStreams& io, RunError error, int sys_errno = 0, uint64_t asked_bytes = 0) {
  if (io.outcome) {
    io.outcome->error = error;
    io.outcome->sys_errno = sys_errno;
    io.outcome->asked_bytes = asked_bytes;
  }
  return 1;
}

// The system's reason for a failed stream operation, or 0 when errno says
// nothing (a short read at the end of the file).
int stream_errno(FILE* f) { return std::ferror(f) ? errno : 0; }

// The body of a run; the caller gives the memory back whatever happens.
int run_body(Codec& codec, const RunStreams& io) {
  RunSettings& settings = codec.settings;
  Console& con = codec.console;
  Model& model = codec.model;
  HistoryWindow& window = model.window;
  Predictor& predictor = codec.predictor;
  RangeCoder& coder = codec.coder;
  ByteSource& source_reader = codec.reader;
  OutputWriter& output_writer = codec.writer;
  const bool decoding = settings.decode_mode != 0;
  FILE* const in = io.source;
  FILE* const out = io.output;

  uint32_t length = 0;
  if (!decoding) {
    if (const char* m = measure_source(in, length)) {
      print_fatal(con, m);
      return failed(io, length_failure(m), errno);
    }
  }

  print_header_message(con, decoding, io.source_name, io.output_name);
  const uint32_t start_tick = tick_ms();

  // Length and first byte; the settings fields for longer sources.
  FileHeader h;
  uint8_t first_byte = 0;
  long header_at = 0;  // the output may not start at offset 0 (a redirected stdout)
  if (!decoding) {
    h.length = length;
    if (length >= 1) {
      const int b = std::fgetc(in);
      if (b < 0) {
        const bool error = std::ferror(in);
        print_failure(con, error ? "Cannot read source file.\n" : "Source file changed while reading.\n");
        return error ? failed(io, RunError::kReadError, errno) : failed(io, RunError::kSourceChanged);
      }
      first_byte = uint8_t(b);
    }
    h.first_byte = first_byte;
    if (length < 2 && !source_ended(in)) {
      print_failure(con, "Source file changed while reading.\n");
      return failed(io, RunError::kSourceChanged);
    }
    if (length >= 2) {
      const MemorySplit m = split_memory(settings.memory_mb, settings.sse_depth, length);
      settings.window_mb = m.window_mb;
      settings.memory_mb = m.node_budget;
      h.model_order = uint16_t(settings.model_order);
      h.node_memory = uint16_t(m.share);
      h.sse_depth = uint8_t(settings.sse_depth);
      h.init_window_percent = uint16_t(settings.init_window_percent);
      h.e8_enabled = uint8_t(settings.e8_enabled);
      h.window_mb = uint16_t(m.window_mb);
    }
    header_at = std::ftell(out);
    uint8_t bytes[kFileHeaderBytes];
    pack_header(h, bytes);
    if (!write_all(out, bytes, size_t(file_header_size(length)))) {
      print_failure(con, kCannotWrite);
      return failed(io, RunError::kWriteError, errno);
    }
  } else {
    uint8_t bytes[kFileHeaderBytes];
    if (std::fread(bytes, 1, 4, in) != 4) {
      const int e = stream_errno(in);
      print_failure(con, e ? "Cannot read source file.\n" : kDamaged);
      return e ? failed(io, RunError::kReadError, e) : failed(io, RunError::kDamaged);
    }
    length = unpack_header(bytes).length;
    const size_t rest = size_t(file_header_size(length < kLengthLimit ? length : 2)) - 4;
    if (std::fread(bytes + 4, 1, rest, in) != rest) {
      const int e = stream_errno(in);
      print_failure(con, e ? "Cannot read source file.\n" : kDamaged);
      return e ? failed(io, RunError::kReadError, e) : failed(io, RunError::kDamaged);
    }
    h = unpack_header(bytes);
    if (!header_plausible(h)) {
      print_failure(con, kDamaged);
      return failed(io, RunError::kDamaged);
    }
    writer_begin(output_writer, out);
    if (length >= 1) writer_put(output_writer, h.first_byte);
    first_byte = h.first_byte;
    if (length >= 2) {
      settings.model_order = h.model_order;
      settings.memory_mb = h.node_memory;
      settings.sse_depth = h.sse_depth;
      settings.init_window_percent = h.init_window_percent;
      settings.e8_enabled = h.e8_enabled;
      settings.window_mb = h.window_mb;
    } else if (std::fgetc(in) != EOF) {
      print_failure(con, kDamaged);  // a short file carries nothing after its header
      return failed(io, RunError::kDamaged);
    }
  }

  int32_t sse_mb = 0;
  uint32_t elapsed = 0;
  uint32_t free_kib = 0;
  bool memory_short = false;
  if (length >= 2) {
    sse_mb = sse_megabytes(settings.sse_depth);
    if (!sse_init(predictor, settings.sse_depth)) {
      print_failure(con, "Cannot obtain memory for the SSE stages.\n");
      return failed(io, RunError::kNoMemory, ENOMEM,
                    uint64_t{sizeof(SseStage)} * uint64_t(settings.sse_depth));
    }
    predictor.sse_depth = settings.sse_depth;
    print_settings_report(con, settings, sse_mb);

    // Only the range this run can use: the window and the node budget.
    const uint32_t window_bytes = uint32_t(settings.window_mb) << 20;
    const uint64_t space_bytes = link_space_bytes(window_bytes, settings.memory_mb);
    if (!link_space_reserve(model.space, space_bytes)) {
      const int e = errno;
      print_failure(con, "Cannot reserve address space for the model.\n");
      return failed(io, RunError::kNoMemory, e, space_bytes);
    }
    window.base = window_obtain(model.space, window_bytes);
    if (window.base == 0) {
      print_failure(con, "Cannot obtain memory for the history window.\n");
      return failed(io, RunError::kNoMemory, ENOMEM, window_bytes);
    }
    window.size = window_bytes;
    window.origin_link = window.base;
    arena_start_run(model, settings.memory_mb);
    model.ladder.model_order = settings.model_order;
    coder_begin_run(coder, decoding ? nullptr : out, decoding ? in : nullptr);
    if (decoding) {
      // The decoder must never read the trailer as coded data: a file of the
      // format ends its coded data exactly where the trailer begins.
      const uint64_t left = bytes_left(in);
      if (left != kNoLimit) {
        if (left < kTrailerBytes + 5) {
          print_failure(con, kDamaged);
          return failed(io, RunError::kDamaged);
        }
        coder.in_left = left - kTrailerBytes;
      }
    }
    e8_reset(codec.e8);
    *at(model, window.base) = first_byte;
    window.current_cell = window.base;
    window.text_top = window.base;
    const char* no_root = decoding ? "\nNot enough memory to decode :(\n"
                                   : "\nNot enough memory to encode :(\n";
    // A decoder takes the encoder's steps with the encoder's budget, so when
    // the system refused it nothing it finds memory wherever the encoder did.
    if (!reset_model(model)) {
      if (decoding && !model.arena.chunk_refused) {
        print_failure(con, kDamaged);
        return failed(io, RunError::kDamaged);
      }
      print_failure(con, no_root);
      return failed(io, RunError::kNoMemory, ENOMEM);
    }
    advance_ladder(model, first_byte);
    if (decoding) coder_start_decoding(coder);
    else coder_reset(coder);

    if (!decoding) {
      source_begin(source_reader, in, length - 1);
      source_reader.crc = uint32_t(crc32(0L, &first_byte, 1));
    }
    LoopContext c{in, out, length, sse_mb, start_tick, io.progress, io.progress_opaque};
    const LoopEnd end = coding_loop(codec, c);
    elapsed = tick_ms() - start_tick;
    switch (end) {
      case LoopEnd::kDone: break;
      case LoopEnd::kDecoderShort: memory_short = true; break;
      case LoopEnd::kDamaged: print_failure(con, kDamaged); return failed(io, RunError::kDamaged);
      case LoopEnd::kSourceEnded:
        if (source_reader.read_error) {
          print_failure(con, "Cannot read source file.\n");
          return failed(io, RunError::kReadError, source_reader.read_errno);
        }
        print_failure(con, "Source file changed while reading.\n");
        return failed(io, RunError::kSourceChanged);
      case LoopEnd::kNoRoot:
        if (decoding && !model.arena.chunk_refused) {
          print_failure(con, kDamaged);
          return failed(io, RunError::kDamaged);
        }
        print_failure(con, no_root);
        return failed(io, RunError::kNoMemory, ENOMEM);
      case LoopEnd::kWriteFailed: {
        // The encoder's stream failed within the last few positions: errno
        // still holds the reason.
        const int e = decoding ? output_writer.write_errno : errno;
        print_failure(con, kCannotWrite);
        return failed(io, RunError::kWriteError, e);
      }
      case LoopEnd::kCancelled: return failed(io, RunError::kCancelled);
    }

    if (!decoding) {
      if (source_reader.short_read || source_reader.read_error || !source_ended(in)) {
        print_failure(con, source_reader.read_error ? "Cannot read source file.\n"
                                               : "Source file changed while reading.\n");
        return source_reader.read_error
                   ? failed(io, RunError::kReadError, source_reader.read_errno)
                   : failed(io, RunError::kSourceChanged);
      }
      coder_flush(coder);
      settings.memory_mb = model.arena.chunks_obtained;
      uint8_t field[2] = {uint8_t(settings.memory_mb), uint8_t(settings.memory_mb >> 8)};
      const long end_position = std::ftell(out);
      const uint32_t crc = source_reader.crc;
      const uint8_t trailer[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                  uint8_t(crc >> 24)};
      if (end_position < 0 || std::fseek(out, header_at + long{kNodeMemoryOffset}, SEEK_SET) != 0 ||
          !write_all(out, field, 2) || std::fseek(out, end_position, SEEK_SET) != 0 ||
          !write_all(out, trailer, 4)) {
        print_failure(con, kCannotWrite);
        return failed(io, RunError::kWriteError, errno);
      }
    } else {
      if (settings.e8_enabled) e8_drain(codec.e8, writer_emit, &output_writer);
      writer_flush(output_writer);
      // The encoder's flush writes out the whole low end of its interval, so
      // a decoder that took the same steps ends with nothing left of it. Data
      // that decoded along other steps could have swallowed the check and
      // look like a file without one.
      if (!memory_short && (coder.code != 0 || !trailer_matches(in, output_writer.crc))) {
        print_failure(con, kDamaged);
        return failed(io, RunError::kDamaged);
      }
    }
    free_kib = free_node_bytes(model) >> 10;
  }

  if (decoding) writer_flush(output_writer);
  if (std::fflush(out) != 0 || std::ferror(out) || (decoding && output_writer.failed)) {
    print_failure(con, kCannotWrite);
    return failed(io, RunError::kWriteError,
                  decoding && output_writer.failed ? output_writer.write_errno : errno);
  }
  print_progress(con, settings, length < 2 ? nullptr : &model, length, length,
                 std::ftell(decoding ? in : out), sse_mb);
  print_raw(con, "\n");
  print_statistics(con, elapsed, free_kib);
  return memory_short ? failed(io, RunError::kNoMemory, ENOMEM) : 0;
}

}  // namespace

const char* zem_startup() {
  // The tables once per process (the first caller fills them, the others
  // wait); the floating-point mode for the calling thread, every time.
  static const bool tables = [] {
    banner_text();
    return predictor_startup();
  }();
  if (!fp_mode_setup()) return "The processor's floating-point mode cannot be set as the model needs.\n";
  if (!tables) return "Cannot obtain memory for the model.\n";
  return nullptr;
}

Codec* codec_create(const RunSettings& settings) {
  Codec* codec = new (std::nothrow) Codec{};
  if (!codec) return nullptr;
  codec->settings = settings;
  set_chunk_refusal(codec->model.space, settings.refuse_chunks_after);
  set_window_refusal(codec->model.space, settings.refuse_window);
  return codec;
}

void codec_destroy(Codec* codec) {
  if (!codec) return;
  predictor_end(codec->predictor);
  link_space_free(codec->model.space);
  delete codec;
}

int run_streams(const RunSettings& options, const RunStreams& io) {
  FILE* const console_out = io.console ? io.console : stdout;
  Codec* const codec = codec_create(options);
  if (!codec) {
    Console con;
    console_begin(con, console_out, options.show_messages != 0);
    print_fatal(con, "Cannot obtain memory for the model.\n");
    return failed(io, RunError::kNoMemory, ENOMEM, sizeof(Codec));
  }
  Console& con = codec->console;
  console_begin(con, console_out, options.show_messages != 0);
  int status;
  if (const char* m = zem_startup()) {
    print_fatal(con, m);
    status = failed(io, RunError::kNoMemory, ENOMEM);
  } else if (!predictor_begin(codec->predictor)) {
    print_fatal(con, "Cannot obtain memory for the model.\n");
    status = failed(io, RunError::kNoMemory, ENOMEM, kOrderProbBytes);
  } else {
    status = run_body(*codec, io);
  }
  std::fflush(con.out);
  // Everything the run obtained goes back with its object, whatever happened.
  codec_destroy(codec);
  return status;
}

FILE* open_input_buffer(const std::vector<uint8_t>& input, uint8_t* spare) {
  // fmemopen refuses an empty buffer on some C libraries; a one-byte buffer
  // of which no byte is readable serves instead.
  FILE* in = input.empty() ? fmemopen(spare, 1, "rb")
                           : fmemopen(const_cast<uint8_t*>(input.data()), input.size(), "rb");
  if (in && input.empty()) std::fgetc(in);
  return in;
}

int capture_run(std::vector<uint8_t>& output, std::string* console_text,
                const std::function<int(FILE* out, FILE* con)>& body) {
  char* out_data = nullptr;
  size_t out_size = 0;
  FILE* out = open_memstream(&out_data, &out_size);
  char* con_data = nullptr;
  size_t con_size = 0;
  FILE* con = open_memstream(&con_data, &con_size);
  const int status = out && con ? body(out, con) : 1;
  if (out) std::fclose(out);
  if (con) std::fclose(con);
  output.assign(out_data, out_data + out_size);
  if (console_text) console_text->assign(con_data ? con_data : "", con_size);
  std::free(out_data);
  std::free(con_data);
  return status;
}

int run_to_memory(const RunSettings& options, FILE* source, std::vector<uint8_t>& output,
                  std::string* console_text, RunOutcome* outcome) {
  return capture_run(output, console_text, [&](FILE* out, FILE* con) {
    if (!source) return 1;
    RunStreams io;
    io.source = source;
    io.output = out;
    io.console = con;
    io.outcome = outcome;
    return run_streams(options, io);
  });
}

int run_memory(const RunSettings& options, const std::vector<uint8_t>& input,
               std::vector<uint8_t>& output, std::string* console_text, RunOutcome* outcome) {
  uint8_t spare = 0;
  FILE* in = open_input_buffer(input, &spare);
  const int status = run_to_memory(options, in, output, console_text, outcome);
  if (in) std::fclose(in);
  return status;
}

}  // namespace zem

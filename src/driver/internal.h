// Driver internals shared between its files: console output, the output
// writer, the state of one run and the coding loop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "coder/coder.h"
#include "driver/driver.h"
#include "filter/filter.h"
#include "model/model.h"
#include "predictor/predictor.h"

namespace zem {

inline constexpr const char* kDamaged = "Compressed file is damaged.\n";
inline constexpr const char* kCannotWrite = "Cannot write output file.\n";

// Length of a seekable source, from its current position to its end; the
// stream is left where it was. Null on success, else the message.
const char* measure_source(FILE* f, uint32_t& length);

// ---- Runs on memory ------------------------------------------------------------

// A stream that reads `input` (which must outlive it); an empty input is read
// from `spare`, one byte of the caller's, not shared with other runs.
FILE* open_input_buffer(const std::vector<uint8_t>& input, uint8_t* spare);
// Runs `body` with an output and a console on memory, then copies them out.
int capture_run(std::vector<uint8_t>& output, std::string* console_text,
                const std::function<int(FILE* out, FILE* con)>& body);

// ---- Console -------------------------------------------------------------------

// One run's console: where its text goes and what it has printed so far.
struct Console {
  FILE* out = nullptr;
  const char* bullet = "\xFE";
  bool line_open = false;  // the last text was a progress line, with no line break
  bool show_messages = true;  // /q clears it
};

void console_begin(Console& con, FILE* out, bool show_messages);
// Banner (when messages are on), then the message: failures before the header
// message.
void print_fatal(Console& con, const char* message);
// Failures after the header message: the message on a line of its own.
void print_failure(Console& con, const char* message);
// The failure sentences in a run's console text: its lines but the progress
// and restart lines (which start with a carriage return) and the empty ones.
std::string failure_sentences(const std::string& text);
void print_raw(Console& con, const char* text);  // as it stands, whatever /q says
void print_header_message(Console& con, bool decoding, const char* source_name,
                          const char* output_name);
void print_settings_report(Console& con, const RunSettings& settings, int32_t sse_mb);
// `out_position` is the compressed stream's position; the M values are read
// from the window and arena of `model`, or are 0 without one (files of 0 or 1
// bytes).
void print_progress(Console& con, const RunSettings& settings, const Model* model,
                    uint32_t done, uint32_t length, long out_position, int32_t sse_mb);
void print_restart_line(Console& con, uint32_t block_end, int32_t block_size,
                        int32_t init_window);
void print_statistics(Console& con, uint32_t elapsed_ms, uint32_t free_kib);

// ---- Decoded output ------------------------------------------------------------

// Buffered writer of the decoded bytes that keeps the CRC-32 of all of them.
struct OutputWriter {
  FILE* file;
  uint32_t crc;
  uint32_t fill;
  bool failed;
  int write_errno;  // errno of the first failed write
  uint8_t buf[1 << 16];
};
void writer_begin(OutputWriter& w, FILE* file);
void writer_flush(OutputWriter& w);
inline void writer_put(OutputWriter& w, int byte) {
  w.buf[w.fill++] = uint8_t(byte);
  if (w.fill == sizeof w.buf) writer_flush(w);
}
void writer_emit(int byte, void* writer);  // for e8_drain

// ---- The state of one run --------------------------------------------------------

// Everything one run changes, in one object that the run creates and destroys:
// its settings, console, context model, predictor, range coder, E8 filter and
// the source and output buffers. Nothing else of a run is kept anywhere, so
// any number of runs can go on at once, one per object (and thread).
struct Codec {
  RunSettings settings;
  Console console;
  Model model;
  Predictor predictor;
  RangeCoder coder;
  E8Filter e8;
  ByteSource reader;    // encoding
  OutputWriter writer;  // decoding
};

// A new run's object with `settings` (the test seams set in its link space),
// or null when the memory for it is refused.
Codec* codec_create(const RunSettings& settings);
// Gives back everything the run obtained: link space, matrix, SSE stages.
void codec_destroy(Codec* codec);

// ---- Coding loop ---------------------------------------------------------------

struct LoopContext {
  FILE* source;
  FILE* output;
  uint32_t length;
  int32_t sse_mb;
  uint32_t start_tick;
  ProgressFn progress;   // may be null
  void* progress_opaque;
};

enum class LoopEnd {
  kDone,
  kDecoderShort,
  kDamaged,
  kSourceEnded,
  kNoRoot,
  kCancelled,
  kWriteFailed,  // the output failed at one of its buffer flushes
};

// Positions 1 .. length - 1, with the model restarts. The window holds the
// first byte, the model has been reset and advanced with it, the coder is
// started.
LoopEnd coding_loop(Codec& codec, const LoopContext& c);

}  // namespace zem

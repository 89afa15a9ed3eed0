// Driver: the command line and run sequence, the compressed file's header,
// the coding loop with its model restarts, and the console output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/settings.h"

namespace zem {

// Runs one command line (argv[0] is the program name) and returns the exit
// status: 0 on success, 1 on any failure.
int zem_main(int argc, char** argv);

// ---- In-process runs -----------------------------------------------------------

// The streams of one run. The source is read from its current position
// (encoding measures it by seeking, so it must be seekable); the output must
// be seekable when encoding (the header is rewritten at the end). The names
// only appear in the header message.
// Why a run failed, for callers that say more than the console's fixed
// sentence (the command line's cause on standard error, the library's error
// codes).
enum class RunError {
  kNone,
  kBadParameter,   // settings out of range, a source too long for the format
  kReadError,      // the source could not be read (sys_errno says why)
  kSourceChanged,  // the source was not the length it measured
  kWriteError,     // the output could not be written (sys_errno says why)
  kDamaged,        // the compressed data is not what an encoder writes
  kNoMemory,       // the system refused memory or address space
  kCancelled,      // the progress callback asked to stop
};

struct RunOutcome {
  RunError error = RunError::kNone;
  int sys_errno = 0;  // the system's reason, where there is one, else 0
  uint64_t asked_bytes = 0;  // kNoMemory: the size that was refused, where known
};

// Called between bytes with the source positions done and the total; a
// non-zero return stops the run with RunError::kCancelled.
using ProgressFn = int (*)(void* opaque, uint64_t done, uint64_t total);

struct RunStreams {
  FILE* source = nullptr;
  FILE* output = nullptr;
  FILE* console = nullptr;
  const char* source_name = "";
  const char* output_name = "";
  RunOutcome* outcome = nullptr;  // if set, receives the cause of a failure
  ProgressFn progress = nullptr;
  void* progress_opaque = nullptr;
};

// Runs a whole encode (options.decode_mode 0) or decode (1) with the settings
// of `options` as the option scan would leave them, printing to
// streams.console. All state of the run lives in an object of its own
// (Codec, driver/internal.h) that the run creates and destroys, so runs can
// follow each other in one process and any number can go on at once in
// different threads. Returns 0 on success, 1 on failure (the message is
// printed; removing the output is the caller's business). The output is
// flushed but not closed.
int run_streams(const RunSettings& options, const RunStreams& streams);

// A run from any source stream into memory: the output and, if `console`
// is not null, the console text. The source stays open.
int run_to_memory(const RunSettings& options, FILE* source, std::vector<uint8_t>& output,
                  std::string* console = nullptr, RunOutcome* outcome = nullptr);

// The same from a buffer.
int run_memory(const RunSettings& options, const std::vector<uint8_t>& input,
               std::vector<uint8_t>& output, std::string* console = nullptr,
               RunOutcome* outcome = nullptr);

// Start-up: the predictor's tables and the banner once per process, the
// floating-point mode of the calling thread every time. Null on success,
// else the message to print.
const char* zem_startup();

// ---- Command line --------------------------------------------------------------

extern const char* const kUsageText;
// What --help adds after the usage text: every option's real range and
// default, the output names, the exit statuses.
extern const char* const kHelpText;

enum class ScanAction { kRun, kUsage, kHelp, kVersion, kFail };

struct ScanResult {
  ScanAction action = ScanAction::kRun;
  RunSettings settings;                // as far as the scan got
  bool force = false;                  // /f: an existing output may be replaced
  bool to_stdout = false;              // /c: the output goes to standard output
  int32_t threads = 1;                 // /t: blocks coded at once, 0 one per core
  bool threads_given = false;          // /t was given: the block stream, whatever the count
  int32_t block_mib = 0;               // /b: block size in MiB, 0 when not given
  bool memory_given = false;           // /m was given
  const char* source = nullptr;        // "-": standard input
  const char* destination = nullptr;  // null: the default name
  const char* message = nullptr;      // kFail: the option's message
  const char* argument = nullptr;     // kFail: the argument at fault
  const char* problem = nullptr;      // kFail: what is wrong with it, for standard error
};

ScanResult scan_command_line(int argc, char** argv);

// The default output name of `source`: its final component, the last
// extension replaced by ".zem", or ".unp" when decoding. Only the system
// limits its length.
std::string default_output_name(const char* source, bool decode);

// "zem 0.6.0" and, in a build from a git checkout, " (commit <hash>)".
const char* version_line();

// ---- File header ---------------------------------------------------------------

struct FileHeader {
  uint32_t length = 0;
  uint8_t first_byte = 0;
  uint16_t model_order = 0;
  uint16_t node_memory = 0;
  uint8_t sse_depth = 0;
  uint16_t init_window_percent = 0;
  uint8_t e8_enabled = 0;
  uint16_t window_mb = 0;
};

constexpr int kFileHeaderBytes = 15;
constexpr uint32_t kNodeMemoryOffset = 7;
constexpr uint32_t kLengthLimit = 0x80000000u;  // sources must be shorter

// 4, 5 or 15: the header bytes a source of `length` bytes gets.
int file_header_size(uint32_t length);
void pack_header(const FileHeader& h, uint8_t out[kFileHeaderBytes]);
// Reads file_header_size(length) bytes; `in` holds at least that many.
FileHeader unpack_header(const uint8_t* in);
// False for fields that no encoder writes (a damaged file).
bool header_plausible(const FileHeader& h);

// Megabytes of the SSE stages: depth stages of 229428 bytes, rounded up.
int32_t sse_megabytes(int32_t sse_depth);

struct MemorySplit {
  int32_t share;        // node-and-window share in MB
  int32_t window_mb;    // history window
  int32_t node_budget;  // node chunks
};
MemorySplit split_memory(int32_t memory_mb, int32_t sse_depth, uint32_t length);

// ---- Coding loop ---------------------------------------------------------------

// Bytes of the block of `block_size` positions kept at a restart with the
// init window setting `percent`, before the cap that forces progress.
int32_t init_window_size(int32_t block_size, int32_t percent);

// What a restart after `position` keeps. The window holds the positions
// origin .. last_coded (last_coded > position while a replay is pending).
struct RestartPlan {
  int32_t init_window;  // positions kept before `position`, at most block_size - 1
  uint32_t keep_from;   // first kept position: the window's new origin
  uint32_t keep_bytes;  // positions keep_from .. last_coded
};
RestartPlan plan_restart(uint32_t position, uint32_t origin, uint32_t last_coded,
                         int32_t percent);

// ---- Console -------------------------------------------------------------------

// "ZEM 06 [dd.mm.yyyy hh:mm] experimental CM compressor..." with its line break.
const char* banner_text();

// ---- Block stream --------------------------------------------------------------

// The second container, for sources of any length, for streams and for coding
// on several threads. Little-endian throughout:
//   magic 5A 45 4D B5 ("ZEM" and a byte that, read as the first four bytes of
//   a plain file, makes a length of 2^31 or more, which no plain file has),
//   version (1 byte), block size in bytes (4);
//   per block: its source length (4, 1 .. block size; only the last block is
//   shorter), its compressed length (4), then a complete plain compressed file
//   of the block, coded on its own with the run's settings;
//   end mark: a source length of 0 (4), the total source length (8), the
//   CRC-32 of the whole source (4). Nothing follows.
// The bytes depend on the source, the block size and the coding settings
// only, never on the number of threads.
constexpr uint8_t kBlockMagic[4] = {0x5A, 0x45, 0x4D, 0xB5};
constexpr uint8_t kBlockStreamVersion = 1;
constexpr int kBlockStreamHeaderBytes = 9;
constexpr uint32_t kMaxBlockSize = kLengthLimit - 1;  // a block is a plain file
constexpr int32_t kMaxBlockMiB = 2047;
constexpr int32_t kMaxThreads = 1024;
// The default block size in MiB; see block_memory_mb for what a block takes.
// Each block's model starts empty, so small blocks cost size: on a 256 MB tar
// of headers and binaries 8 MiB blocks came out 5.1% larger than one plain
// file, 16 MiB 3.3%, 24 MiB 2.1%, 32 MiB 2.05%. 24 MiB still cuts such an
// input into 11 blocks to code at once; with 32 MiB its 8 blocks took 1.2 to
// 1.3 times as long on 15 cores.
constexpr int32_t kDefaultBlockMiB = 24;

// True when `head` (n bytes) starts a block stream.
bool starts_block_stream(const uint8_t* head, size_t n);

struct BlockStreamRun {
  RunSettings settings;        // as the option scan left them; decode_mode picks the way
  uint32_t block_size = 0;     // encoding: bytes per block, 1 .. kMaxBlockSize
  bool memory_given = false;   // encoding: /m was given; else a block's budget follows its size
  int threads = 1;             // blocks coded at once, 1 or more
  uint64_t memory_limit = 0;   // bytes the blocks in flight may take; 0: most of physical memory
  // The streams, their names and the outcome, as for a plain run: the source
  // is read from its position to its end and the output written in order,
  // neither need seek. Its progress callback is not called.
  RunStreams io;
};

// Encodes or decodes one block stream, printing to run.console (failure
// messages whatever /q says, the rest only with messages on). Returns 0 on
// success, 1 on failure. The output is flushed but not closed.
int run_block_stream(const BlockStreamRun& run);

// The same between buffers (run.source and run.output are ignored).
int block_stream_memory(const BlockStreamRun& run, const std::vector<uint8_t>& input,
                        std::vector<uint8_t>& output, std::string* console = nullptr);

// The memory budget, in MB, of each block of a stream with this block size
// when /m is not given: its window and SSE stages and room for the nodes that
// source code and text grow per byte, at most the single-stream default.
int32_t block_memory_mb(uint32_t block_size, int32_t sse_depth);

// Blocks that fit at once in `limit` bytes when each may take `per_block`.
int threads_that_fit(int threads, uint64_t per_block, uint64_t limit);

// A stream that gives `head` (n <= 16 bytes) and then the rest of `f`: the
// first bytes of a pipe, once read to tell the two containers apart.
// Closing it leaves `f` open.
FILE* stream_with_head(FILE* f, const uint8_t* head, size_t n);


}  // namespace zem

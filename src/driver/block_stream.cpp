// The block stream: the source cut into blocks, each coded on its own as a
// plain compressed file, several at once on worker threads; blocks are read
// and written strictly in order, so the bytes never depend on the threads.
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "driver/internal.h"
#include "platform/platform.h"

namespace zem {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kMiB = 1u << 20;
// Node memory that source code and text grow per byte of a block (about 51
// bytes measured on /usr/include), with some room above it.
constexpr int32_t kNodeBytesPerByte = 64;
// What a block's run takes besides its model: the order-probability matrix,
// the coder's and streams' buffers.
constexpr uint64_t kRunOverhead = 8 * kMiB;
// The largest piece of a block read at once, so that a damaged length asks
// for no more memory than the file really holds.
constexpr uint32_t kBodyPiece = 16u << 20;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
uint64_t get64(const uint8_t* p) { return get32(p) | uint64_t{get32(p + 4)} << 32; }

bool read_exact(FILE* f, uint8_t* p, size_t n) { return std::fread(p, 1, n, f) == n; }
bool write_all(FILE* f, const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, f) == n; }

// One block on its way through the pipeline.
struct BlockJob {
  Bytes input;   // the source bytes (encoding) or the block's plain file (decoding)
  Bytes output;
  uint32_t source_length = 0;
  uint64_t memory = 0;  // what the job may take while it is coded
  bool done = false;
  int status = 0;
  std::string console;  // the block run's text: its failure message
  RunOutcome outcome;
};

struct Pipeline {
  RunSettings block_settings;
  uint64_t memory_limit = 0;
  std::mutex m;
  std::condition_variable work, finished;
  std::deque<BlockJob*> waiting;  // read, not yet started, in order
  uint64_t memory_in_use = 0;
  int running = 0;
  bool quit = false;
};

void worker(Pipeline& p) {
  std::unique_lock<std::mutex> lock(p.m);
  for (;;) {
    // The next job starts when the memory of those running leaves room for
    // it; a job alone always starts.
    p.work.wait(lock, [&] {
      return p.quit || (!p.waiting.empty() &&
                        (p.running == 0 ||
                         p.memory_in_use + p.waiting.front()->memory <= p.memory_limit));
    });
    if (p.quit) return;
    BlockJob* job = p.waiting.front();
    p.waiting.pop_front();
    p.memory_in_use += job->memory;
    ++p.running;
    lock.unlock();
    job->status =
        run_memory(p.block_settings, job->input, job->output, &job->console, &job->outcome);
    Bytes().swap(job->input);
    lock.lock();
    p.memory_in_use -= job->memory;
    --p.running;
    job->done = true;
    p.finished.notify_all();
    p.work.notify_all();
  }
}

// Reads jobs in order (`read`: 1 a job, 0 the end, -1 a failure), codes up to
// `threads` of them at once and hands them to `write` in order (false: a
// failure). At most `in_flight` jobs are read and not yet written.
template <class Read, class Write>
int run_pipeline(Pipeline& p, int threads, size_t in_flight, Read read, Write write) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker, std::ref(p));
  std::deque<std::unique_ptr<BlockJob>> flight;
  bool ended = false;
  int status = 0;
  while (status == 0) {
    while (!ended && flight.size() < in_flight) {
      auto job = std::make_unique<BlockJob>();
      const int r = read(*job);
      if (r <= 0) {
        ended = true;
        if (r < 0) status = 1;
        break;
      }
      std::lock_guard<std::mutex> lock(p.m);
      p.waiting.push_back(job.get());
      flight.push_back(std::move(job));
      p.work.notify_all();
    }
    if (status != 0 || flight.empty()) break;
    {
      std::unique_lock<std::mutex> lock(p.m);
      p.finished.wait(lock, [&] { return flight.front()->done; });
    }
    if (!write(*flight.front())) status = 1;
    flight.pop_front();
  }
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.quit = true;
    p.waiting.clear();
    p.work.notify_all();
  }
  for (auto& t : pool) t.join();
  return status;
}

// The console of a block-stream run, apart from the per-block runs (whose
// text is kept with their job).
struct StreamConsole {
  Console con;
  bool show;
  RunOutcome* outcome;
  uint32_t next_report = 0;
  bool progress_shown = false;  // a progress line waits to be overwritten
};

void stream_failure(StreamConsole& c, const char* message, RunError error, int sys_errno = 0) {
  print_failure(c.con, message);
  if (c.outcome) *c.outcome = RunOutcome{error, sys_errno};
}

// A block run's failure message (also after its restart lines) and cause.
void block_failure(StreamConsole& c, const BlockJob& job) {
  const std::string text = failure_sentences(job.console);
  print_failure(c.con, text.empty() ? kDamaged : text.c_str());
  if (c.outcome) *c.outcome = job.outcome;
}

// The stream's own lines go to standard error, after the header message:
// while it runs, a line rewritten in place when that is a terminal; at the
// end one summary line.
void stream_progress(StreamConsole& c, uint64_t in_bytes, uint64_t out_bytes, uint64_t blocks) {
  if (!c.show || !isatty(2)) return;
  const uint32_t now = tick_ms();
  if (int32_t(now - c.next_report) < 0) return;
  c.next_report = now + 500;
  std::fprintf(stderr, "\rzem: %llu -> %llu bytes, %llu blocks\t",
               static_cast<unsigned long long>(in_bytes), static_cast<unsigned long long>(out_bytes),
               static_cast<unsigned long long>(blocks));
  c.progress_shown = true;
  if (c.con.out == stderr) c.con.line_open = true;
}

void stream_statistics(StreamConsole& c, uint64_t in_bytes, uint64_t out_bytes,
                       uint64_t blocks, uint32_t elapsed_ms, int threads) {
  if (!c.show) return;
  std::fflush(c.con.out);
  std::fprintf(stderr, "%szem: %llu -> %llu bytes in %llu block%s, %u.%03us on %d thread%s\n",
               c.progress_shown ? "\r" : "", static_cast<unsigned long long>(in_bytes),
               static_cast<unsigned long long>(out_bytes),
               static_cast<unsigned long long>(blocks), blocks == 1 ? "" : "s",
               elapsed_ms / 1000, elapsed_ms % 1000, threads, threads == 1 ? "" : "s");
}

void say_fewer_threads(const StreamConsole& c, int asked, int used, uint64_t per_block,
                       uint64_t limit) {
  if (!c.show) return;
  std::fprintf(stderr,
               "zem: using %d of %d threads: a block may take %llu MiB and %llu MiB of memory "
               "are available to the run\n",
               used, asked, static_cast<unsigned long long>(per_block / kMiB),
               static_cast<unsigned long long>(limit / kMiB));
}

uint64_t default_memory_limit() {
  // Most of the physical memory: the rest for the system and other programs.
  const uint64_t phys = physical_memory_bytes();
  return phys ? phys / 4 * 3 : uint64_t{4} << 30;
}

// Blocks read ahead besides those coded: enough that a worker finding its
// neighbour slower need not wait, within a quarter of the memory limit.
size_t in_flight_limit(int threads, uint64_t block_bytes, uint64_t limit) {
  const uint64_t spare = limit / 4 / std::max<uint64_t>(block_bytes, 1);
  return size_t(threads) + size_t(std::clamp<uint64_t>(spare, 1, uint64_t(threads)));
}

int encode_stream(const BlockStreamRun& run, StreamConsole& con, uint64_t limit) {
  FILE* const in = run.io.source;
  FILE* const out = run.io.output;
  const uint32_t block_size = run.block_size;

  Pipeline p;
  p.block_settings = run.settings;
  p.block_settings.show_messages = 0;
  if (!run.memory_given)
    p.block_settings.memory_mb = block_memory_mb(block_size, run.settings.sse_depth);
  const MemorySplit split =
      split_memory(p.block_settings.memory_mb, p.block_settings.sse_depth, block_size);
  const uint64_t per_block =
      uint64_t(split.window_mb + split.node_budget + sse_megabytes(p.block_settings.sse_depth)) *
          kMiB +
      2 * uint64_t{block_size} + kRunOverhead;
  const int threads = threads_that_fit(run.threads, per_block, limit);
  if (threads < run.threads) say_fewer_threads(con, run.threads, threads, per_block, limit);
  p.memory_limit = limit;

  uint8_t head[kBlockStreamHeaderBytes];
  std::memcpy(head, kBlockMagic, 4);
  head[4] = kBlockStreamVersion;
  put32(head + 5, block_size);
  if (!write_all(out, head, sizeof head)) {
    stream_failure(con, kCannotWrite, RunError::kWriteError, errno);
    return 1;
  }

  uint64_t total = 0, written = sizeof head, blocks = 0;
  uint32_t crc = uint32_t(crc32(0L, nullptr, 0));
  auto read = [&](BlockJob& job) -> int {
    // In pieces, so that a short stream with a large block size takes only
    // the memory its bytes need.
    size_t got = 0;
    while (got < block_size) {
      if (got == job.input.size())
        job.input.resize(got + std::min<size_t>(block_size - got, kBodyPiece));
      const size_t n = std::fread(job.input.data() + got, 1, job.input.size() - got, in);
      if (n == 0) break;
      got += n;
    }
    if (std::ferror(in)) {
      stream_failure(con, "Cannot read source file.\n", RunError::kReadError, errno);
      return -1;
    }
    if (got == 0) return 0;
    job.input.resize(got);
    crc = uint32_t(crc32(crc, job.input.data(), uInt(got)));
    total += got;
    job.source_length = uint32_t(got);
    job.memory = per_block;
    return 1;
  };
  auto write = [&](BlockJob& job) {
    if (job.status != 0) {
      block_failure(con, job);
      return false;
    }
    uint8_t h[8];
    put32(h, job.source_length);
    put32(h + 4, uint32_t(job.output.size()));
    if (!write_all(out, h, 8) || !write_all(out, job.output.data(), job.output.size())) {
      stream_failure(con, kCannotWrite, RunError::kWriteError, errno);
      return false;
    }
    written += 8 + job.output.size();
    ++blocks;
    stream_progress(con, total, written, blocks);
    return true;
  };
  const uint32_t start = tick_ms();
  if (run_pipeline(p, threads, in_flight_limit(threads, block_size, limit), read, write) != 0)
    return 1;

  uint8_t end[16];
  put32(end, 0);
  put64(end + 4, total);
  put32(end + 12, crc);
  if (!write_all(out, end, sizeof end) || std::fflush(out) != 0 || std::ferror(out)) {
    stream_failure(con, kCannotWrite, RunError::kWriteError, errno);
    return 1;
  }
  written += sizeof end;
  stream_statistics(con, total, written, blocks, tick_ms() - start, threads);
  return 0;
}

int decode_stream(const BlockStreamRun& run, StreamConsole& con, uint64_t limit) {
  FILE* const in = run.io.source;
  FILE* const out = run.io.output;
  auto damaged = [&] {
    stream_failure(con, kDamaged, RunError::kDamaged);
    return -1;
  };

  uint8_t head[kBlockStreamHeaderBytes];
  if (!read_exact(in, head, sizeof head) || !starts_block_stream(head, 4) ||
      head[4] != kBlockStreamVersion) {
    damaged();
    return 1;
  }
  const uint32_t block_size = get32(head + 5);
  if (block_size == 0 || block_size > kMaxBlockSize) {
    damaged();
    return 1;
  }

  Pipeline p;
  p.block_settings = run.settings;
  p.block_settings.show_messages = 0;
  p.block_settings.decode_mode = 1;
  p.memory_limit = limit;

  uint64_t read_bytes = sizeof head, total = 0, blocks = 0;
  uint64_t end_total = 0;
  uint32_t end_crc = 0;
  uint32_t crc = uint32_t(crc32(0L, nullptr, 0));
  bool short_seen = false, first = true;
  auto read = [&](BlockJob& job) -> int {
    uint8_t h[16];
    if (!read_exact(in, h, 4)) return damaged();
    const uint32_t length = get32(h);
    if (length == 0) {
      if (!read_exact(in, h + 4, 12) || std::fgetc(in) != EOF) return damaged();
      end_total = get64(h + 4);
      end_crc = get32(h + 12);
      read_bytes += 16;
      return 0;
    }
    // Only the last block may be shorter than the block size.
    if (length > block_size || short_seen) return damaged();
    short_seen = length < block_size;
    if (!read_exact(in, h + 4, 4)) return damaged();
    const uint32_t coded = get32(h + 4);
    const uint32_t smallest = uint32_t(file_header_size(length)) + (length >= 2 ? 4 : 0);
    if (coded < smallest) return damaged();
    while (job.input.size() < coded) {
      const size_t have = job.input.size();
      const size_t piece = std::min<size_t>(coded - have, kBodyPiece);
      job.input.resize(have + piece);
      if (!read_exact(in, job.input.data() + have, piece)) return damaged();
    }
    if (get32(job.input.data()) != length) return damaged();
    read_bytes += 8 + coded;
    job.source_length = length;
    job.memory = kRunOverhead + coded + 2 * uint64_t{length};
    if (length >= 2) {
      const FileHeader fh = unpack_header(job.input.data());
      job.memory += uint64_t(fh.window_mb + fh.node_memory + sse_megabytes(fh.sse_depth)) * kMiB;
    }
    if (first) {
      first = false;
      const int fit = threads_that_fit(run.threads, job.memory, limit);
      if (fit < run.threads) say_fewer_threads(con, run.threads, fit, job.memory, limit);
    }
    return 1;
  };
  auto write = [&](BlockJob& job) {
    if (job.status != 0) {
      block_failure(con, job);
      return false;
    }
    if (job.output.size() != job.source_length) {
      stream_failure(con, kDamaged, RunError::kDamaged);
      return false;
    }
    crc = uint32_t(crc32(crc, job.output.data(), uInt(job.output.size())));
    total += job.output.size();
    if (!write_all(out, job.output.data(), job.output.size())) {
      stream_failure(con, kCannotWrite, RunError::kWriteError, errno);
      return false;
    }
    ++blocks;
    stream_progress(con, read_bytes, total, blocks);
    return true;
  };
  const uint32_t start = tick_ms();
  if (run_pipeline(p, run.threads, in_flight_limit(run.threads, block_size, limit), read,
                   write) != 0)
    return 1;
  if (end_total != total || end_crc != crc) {
    stream_failure(con, kDamaged, RunError::kDamaged);
    return 1;
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    stream_failure(con, kCannotWrite, RunError::kWriteError, errno);
    return 1;
  }
  stream_statistics(con, read_bytes, total, blocks, tick_ms() - start, run.threads);
  return 0;
}

// fopencookie callbacks of stream_with_head.
struct HeadCookie {
  FILE* rest;
  uint8_t head[16];
  size_t size, used;
};

ssize_t head_read(void* cookie, char* buf, size_t size) {
  auto* c = static_cast<HeadCookie*>(cookie);
  if (c->used < c->size) {
    const size_t n = std::min(size, c->size - c->used);
    std::memcpy(buf, c->head + c->used, n);
    c->used += n;
    return ssize_t(n);
  }
  const size_t n = std::fread(buf, 1, size, c->rest);
  return n == 0 && std::ferror(c->rest) ? -1 : ssize_t(n);
}

int head_close(void* cookie) {
  delete static_cast<HeadCookie*>(cookie);
  return 0;
}

}  // namespace

bool starts_block_stream(const uint8_t* head, size_t n) {
  return n >= 4 && std::memcmp(head, kBlockMagic, 4) == 0;
}

int32_t block_memory_mb(uint32_t block_size, int32_t sse_depth) {
  const uint64_t mib = (uint64_t{block_size} + kMiB - 1) / kMiB;
  const uint64_t window_mb = (uint64_t{block_size} | 0xFFFFF) / kMiB + 1;
  const uint64_t mb = uint64_t(sse_megabytes(sse_depth)) + window_mb + kNodeBytesPerByte * mib;
  return int32_t(std::min<uint64_t>(mb, uint64_t(RunSettings{}.memory_mb)));
}

int threads_that_fit(int threads, uint64_t per_block, uint64_t limit) {
  const uint64_t fit = per_block ? limit / per_block : uint64_t(threads);
  return int(std::clamp<uint64_t>(fit, 1, uint64_t(std::max(threads, 1))));
}

int run_block_stream(const BlockStreamRun& run) {
  StreamConsole con;
  con.show = run.settings.show_messages != 0;
  con.outcome = run.io.outcome;
  console_begin(con.con, run.io.console ? run.io.console : stdout, con.show);
  if (const char* m = zem_startup()) {  // before the threads: it fills shared tables
    stream_failure(con, m, RunError::kNoMemory);
    return 1;
  }
  const bool decoding = run.settings.decode_mode != 0;
  print_header_message(con.con, decoding, run.io.source_name, run.io.output_name);
  const uint64_t limit = run.memory_limit ? run.memory_limit : default_memory_limit();
  return decoding ? decode_stream(run, con, limit) : encode_stream(run, con, limit);
}

int block_stream_memory(const BlockStreamRun& run, const std::vector<uint8_t>& input,
                        std::vector<uint8_t>& output, std::string* console_text) {
  uint8_t spare = 0;
  FILE* in = open_input_buffer(input, &spare);
  const int status = capture_run(output, console_text, [&](FILE* out, FILE* con) {
    if (!in) return 1;
    BlockStreamRun r = run;
    r.io.source = in;
    r.io.output = out;
    r.io.console = con;
    return run_block_stream(r);
  });
  if (in) std::fclose(in);
  return status;
}

FILE* stream_with_head(FILE* f, const uint8_t* head, size_t n) {
  if (n > sizeof HeadCookie::head) return nullptr;
  auto* c = new HeadCookie{f, {}, n, 0};
  std::memcpy(c->head, head, n);
  const cookie_io_functions_t io = {head_read, nullptr, nullptr, head_close};
  FILE* s = fopencookie(c, "rb", io);
  if (!s) delete c;
  return s;
}

}  // namespace zem

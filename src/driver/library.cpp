// The C API of include/zem.h over run_streams: the caller's callbacks and
// buffers become stdio streams (fopencookie), so a library run takes the very
// same path as a run of the command line and writes the same bytes.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "driver/driver.h"
#include "zem.h"

struct zem_ctx {
  zem_params params;
  int last_errno;
};

namespace zem {
namespace {

// A run's output stream: bytes go to the write callback at the stream's
// position, which a seek moves (the header rewrite at the end of encoding).
struct WriteSide {
  zem_write_fn write;
  void* opaque;
  uint64_t position = 0;
  uint64_t end = 0;  // one past the highest byte written
  bool failed = false;
};

ssize_t side_write(void* cookie, const char* data, size_t size) {
  WriteSide& w = *static_cast<WriteSide*>(cookie);
  // After a failure the stream stays failed: the callback is not asked again.
  if (w.failed || w.write(w.opaque, w.position, data, size) != 0) {
    w.failed = true;
    errno = EIO;
    return 0;
  }
  w.position += size;
  if (w.position > w.end) w.end = w.position;
  return ssize_t(size);
}

// The source stream: read once, in order. Seeks only move the position the
// stream reports (encoding measures the source by seeking to its end and
// back); reading anywhere but where the callback stands fails.
struct ReadSide {
  zem_read_fn read;
  void* opaque;
  bool length_known = false;
  uint64_t length = 0;    // when known: the callback is never asked beyond it
  uint64_t position = 0;  // as the stream sees it
  uint64_t consumed = 0;  // bytes the callback delivered
  bool failed = false;
};

ssize_t side_read(void* cookie, char* buf, size_t size) {
  ReadSide& r = *static_cast<ReadSide*>(cookie);
  if (r.position != r.consumed) {
    errno = ESPIPE;
    return -1;
  }
  if (r.length_known && size > r.length - r.consumed) size = size_t(r.length - r.consumed);
  if (size == 0) return 0;
  const ptrdiff_t n = r.read(r.opaque, buf, size);
  if (n < 0 || size_t(n) > size) {
    r.failed = true;
    errno = EIO;
    return -1;
  }
  r.consumed += uint64_t(n);
  r.position = r.consumed;
  return n;
}

// New position for a seek from `position`, with `end` the end when known.
int side_seek(uint64_t& position, const uint64_t* end, off64_t* offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = int64_t(position); break;
    case SEEK_END:
      if (!end) {
        errno = ESPIPE;
        return -1;
      }
      base = int64_t(*end);
      break;
    default: errno = EINVAL; return -1;
  }
  if (*offset < -base) {
    errno = EINVAL;
    return -1;
  }
  position = uint64_t(base + *offset);
  *offset = off64_t(position);
  return 0;
}

int read_seek(void* cookie, off64_t* offset, int whence) {
  ReadSide& r = *static_cast<ReadSide*>(cookie);
  return side_seek(r.position, r.length_known ? &r.length : nullptr, offset, whence);
}

int write_seek(void* cookie, off64_t* offset, int whence) {
  WriteSide& w = *static_cast<WriteSide*>(cookie);
  return side_seek(w.position, &w.end, offset, whence);
}

ssize_t discard(void*, const char*, size_t size) { return ssize_t(size); }

// A caller's buffer as the output, failing once it is full.
struct BufferSink {
  uint8_t* data;
  size_t capacity;
  bool overflowed = false;
};

int buffer_write(void* opaque, uint64_t offset, const void* data, size_t size) {
  BufferSink& b = *static_cast<BufferSink*>(opaque);
  if (offset > b.capacity || size > b.capacity - offset) {
    b.overflowed = true;
    return 1;
  }
  std::memcpy(b.data + offset, data, size);
  return 0;
}

struct BufferSource {
  const uint8_t* data;
  size_t size;
  size_t done = 0;
};

ptrdiff_t buffer_read(void* opaque, void* buf, size_t size) {
  BufferSource& s = *static_cast<BufferSource*>(opaque);
  const size_t n = size < s.size - s.done ? size : s.size - s.done;
  if (n) std::memcpy(buf, s.data + s.done, n);
  s.done += n;
  return ptrdiff_t(n);
}

int error_code(RunError e) {
  switch (e) {
    case RunError::kNone: return ZEM_OK;
    case RunError::kBadParameter: return ZEM_ERROR_BAD_PARAMETER;
    case RunError::kReadError: return ZEM_ERROR_READ;
    case RunError::kSourceChanged: return ZEM_ERROR_SOURCE_LENGTH;
    case RunError::kWriteError: return ZEM_ERROR_WRITE;
    case RunError::kDamaged: return ZEM_ERROR_DAMAGED;
    case RunError::kNoMemory: return ZEM_ERROR_NO_MEMORY;
    case RunError::kCancelled: return ZEM_ERROR_CANCELLED;
  }
  return ZEM_ERROR_DAMAGED;
}

bool params_valid(const zem_params& p) {
  return p.memory_mb >= 1 && p.memory_mb <= 4000 && p.model_order >= 0 &&
         p.model_order <= 2048 && p.sse_depth >= 0 && p.sse_depth <= 255 &&
         p.init_window_percent >= 0 && p.init_window_percent <= 63999 &&
         (p.e8_filter == 0 || p.e8_filter == 1);
}

constexpr size_t kStreamBuffer = 1 << 16;

// One run through cookie streams over `read` and `write`.
int run(zem_ctx* ctx, bool decode, ReadSide& in, WriteSide& out, uint64_t* written) {
  if (written) *written = 0;
  const zem_params& p = ctx->params;
  RunSettings s;
  s.decode_mode = decode ? 1 : 0;
  s.show_messages = 0;
  s.memory_mb = p.memory_mb;
  s.model_order = p.model_order;
  s.sse_depth = p.sse_depth;
  s.init_window_percent = p.init_window_percent;
  s.e8_enabled = p.e8_filter;

  // The stream buffers live with the run, not with the C library.
  struct Buffers {
    char in[kStreamBuffer];
    char out[kStreamBuffer];
  };
  Buffers* buffers = new (std::nothrow) Buffers;
  FILE* source = fopencookie(&in, "rb", {side_read, nullptr, read_seek, nullptr});
  FILE* output = fopencookie(&out, "wb", {nullptr, side_write, write_seek, nullptr});
  FILE* console = fopencookie(nullptr, "w", {nullptr, discard, nullptr, nullptr});
  int code = ZEM_ERROR_NO_MEMORY;
  RunOutcome outcome;
  if (buffers && source && output && console &&
      setvbuf(source, buffers->in, _IOFBF, kStreamBuffer) == 0 &&
      setvbuf(output, buffers->out, _IOFBF, kStreamBuffer) == 0) {
    RunStreams io;
    io.source = source;
    io.output = output;
    io.console = console;
    io.outcome = &outcome;
    io.progress = p.progress;
    io.progress_opaque = p.progress_opaque;
    code = run_streams(s, io) == 0 ? ZEM_OK : error_code(outcome.error);
    // A failed read reaches the decoder as the end of the data, which it
    // takes for damage; the callback's failure is the cause.
    if (code != ZEM_OK && in.failed) code = ZEM_ERROR_READ;
  } else {
    outcome.sys_errno = ENOMEM;
  }
  // The run flushed its output; closing writes nothing more.
  if (source) std::fclose(source);
  if (output && std::fclose(output) != 0 && code == ZEM_OK) code = ZEM_ERROR_WRITE;
  if (console) std::fclose(console);
  delete buffers;
  ctx->last_errno = code == ZEM_OK ? 0 : outcome.sys_errno;
  if (written) *written = out.end;
  return code;
}

}  // namespace
}  // namespace zem

extern "C" {

unsigned zem_version_number(void) { return ZEM_VERSION_NUMBER; }

const char* zem_version_string(void) { return ZEM_VERSION_STRING; }

const char* zem_error_string(int code) {
  switch (code) {
    case ZEM_OK: return "no error";
    case ZEM_ERROR_BAD_PARAMETER: return "bad parameter";
    case ZEM_ERROR_DAMAGED: return "compressed data is damaged";
    case ZEM_ERROR_NO_MEMORY: return "out of memory";
    case ZEM_ERROR_READ: return "read error";
    case ZEM_ERROR_SOURCE_LENGTH: return "source shorter than its stated length";
    case ZEM_ERROR_WRITE: return "write error";
    case ZEM_ERROR_OUTPUT_TOO_SMALL: return "output buffer too small";
    case ZEM_ERROR_CANCELLED: return "cancelled";
  }
  return "unknown error code";
}

void zem_params_default(zem_params* params) {
  if (!params) return;
  const zem::RunSettings d;
  *params = zem_params{};
  params->size = sizeof(zem_params);
  params->memory_mb = d.memory_mb;
  params->model_order = d.model_order;
  params->sse_depth = d.sse_depth;
  params->init_window_percent = d.init_window_percent;
  params->e8_filter = d.e8_enabled;
}

zem_ctx* zem_create(void) {
  zem_ctx* ctx = new (std::nothrow) zem_ctx;
  if (!ctx) return nullptr;
  zem_params_default(&ctx->params);
  ctx->last_errno = 0;
  return ctx;
}

void zem_free(zem_ctx* ctx) { delete ctx; }

int zem_set_params(zem_ctx* ctx, const zem_params* params) {
  if (!ctx || !params || params->size < sizeof params->size) return ZEM_ERROR_BAD_PARAMETER;
  zem_params p;
  zem_params_default(&p);
  const size_t known = sizeof(zem_params);
  // A caller built with a later header may pass fields this version does not
  // know; they are fine only while they hold nothing.
  const auto* bytes = reinterpret_cast<const unsigned char*>(params);
  for (size_t i = known; i < params->size; ++i)
    if (bytes[i] != 0) return ZEM_ERROR_BAD_PARAMETER;
  std::memcpy(&p, params, params->size < known ? params->size : known);
  p.size = known;
  if (!zem::params_valid(p)) return ZEM_ERROR_BAD_PARAMETER;
  ctx->params = p;
  return ZEM_OK;
}

int zem_last_errno(const zem_ctx* ctx) { return ctx ? ctx->last_errno : 0; }

size_t zem_compress_bound(size_t source_size) {
  if (uint64_t(source_size) >= zem::kLengthLimit) return 0;
  return 3 * source_size + 21;
}

int zem_compress_stream(zem_ctx* ctx, uint64_t source_length, zem_read_fn read,
                        void* read_opaque, zem_write_fn write, void* write_opaque,
                        uint64_t* written) {
  if (written) *written = 0;
  if (!ctx || !read || !write || source_length >= zem::kLengthLimit)
    return ZEM_ERROR_BAD_PARAMETER;
  zem::ReadSide in{read, read_opaque};
  in.length_known = true;
  in.length = source_length;
  zem::WriteSide out{write, write_opaque};
  return zem::run(ctx, false, in, out, written);
}

int zem_decompress_stream(zem_ctx* ctx, zem_read_fn read, void* read_opaque, zem_write_fn write,
                          void* write_opaque, uint64_t* written) {
  if (written) *written = 0;
  if (!ctx || !read || !write) return ZEM_ERROR_BAD_PARAMETER;
  zem::ReadSide in{read, read_opaque};
  zem::WriteSide out{write, write_opaque};
  return zem::run(ctx, true, in, out, written);
}

int zem_compress_buffer(zem_ctx* ctx, const void* src, size_t src_size, void* dst,
                        size_t dst_capacity, size_t* dst_size) {
  if (dst_size) *dst_size = 0;
  if (!ctx || (!src && src_size) || (!dst && dst_capacity) || !dst_size)
    return ZEM_ERROR_BAD_PARAMETER;
  zem::BufferSource source{static_cast<const uint8_t*>(src), src_size};
  zem::BufferSink sink{static_cast<uint8_t*>(dst), dst_capacity};
  uint64_t written = 0;
  int code = zem_compress_stream(ctx, src_size, zem::buffer_read, &source, zem::buffer_write,
                                 &sink, &written);
  if (sink.overflowed) code = ZEM_ERROR_OUTPUT_TOO_SMALL;
  if (code == ZEM_OK) *dst_size = size_t(written);
  return code;
}

int zem_decompressed_size(const void* src, size_t src_size, uint64_t* size) {
  if (!size || (!src && src_size)) return ZEM_ERROR_BAD_PARAMETER;
  *size = 0;
  const auto* bytes = static_cast<const uint8_t*>(src);
  if (src_size < 4) return ZEM_ERROR_DAMAGED;
  const uint32_t length = zem::unpack_header(bytes).length;
  if (length >= zem::kLengthLimit || src_size < size_t(zem::file_header_size(length)))
    return ZEM_ERROR_DAMAGED;
  if (length >= 2 && !zem::header_plausible(zem::unpack_header(bytes))) return ZEM_ERROR_DAMAGED;
  *size = length;
  return ZEM_OK;
}

int zem_decompress_buffer(zem_ctx* ctx, const void* src, size_t src_size, void* dst,
                          size_t dst_capacity, size_t* dst_size) {
  if (dst_size) *dst_size = 0;
  if (!ctx || (!src && src_size) || (!dst && dst_capacity) || !dst_size)
    return ZEM_ERROR_BAD_PARAMETER;
  uint64_t needed = 0;
  if (const int code = zem_decompressed_size(src, src_size, &needed)) return code;
  if (needed > dst_capacity) {
    *dst_size = size_t(needed);
    return ZEM_ERROR_OUTPUT_TOO_SMALL;
  }
  zem::BufferSource source{static_cast<const uint8_t*>(src), src_size};
  zem::BufferSink sink{static_cast<uint8_t*>(dst), dst_capacity};
  uint64_t written = 0;
  const int code = zem_decompress_stream(ctx, zem::buffer_read, &source, zem::buffer_write,
                                         &sink, &written);
  if (code == ZEM_OK) *dst_size = size_t(written);
  return code;
}

}  // extern "C"

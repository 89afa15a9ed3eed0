// The C API: the same bytes as the command line, the stream callbacks'
// contract, the output bound, and every error path returning its code.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "zem.h"

namespace zem_test {
namespace {

// The tests here drive the C API through contexts that free themselves, and compare its output
// with the command-line tool, with the original input or with an expected error code. compress and
// decompress wrap the buffer calls and hand back the raw code, so that success and failure tests
// can share them. Source and Sink stand behind the stream callbacks: they feed or collect bytes,
// record the calls, and fail at a chosen point. Most tests keep one context through several runs,
// which also checks that a failed run does not spoil the next.
struct CtxDeleter {
  void operator()(zem_ctx* c) const { zem_free(c); }
};
using Ctx = std::unique_ptr<zem_ctx, CtxDeleter>;

// Starts from the library's defaults so that the size and progress fields are filled in, then
// overrides the five settings. It uses EXPECT because gtest's ASSERT macros cannot return from a
// function with a result. The 64 MB here is well below the library's own default of 3200.
Ctx context(int memory_mb = 64, int order = 33, int sse = 255, int window = 25, int e8 = 1) {
  Ctx c(zem_create());
  EXPECT_NE(c, nullptr);
  zem_params p;
  zem_params_default(&p);
  p.memory_mb = memory_mb;
  p.model_order = order;
  p.sse_depth = sse;
  p.init_window_percent = window;
  p.e8_filter = e8;
  EXPECT_EQ(zem_set_params(c.get(), &p), ZEM_OK);
  return c;
}

// SIZE_MAX means "as large as the bound"; any other capacity is used exactly, which lets a test
// offer a buffer that is one byte short. Afterwards out is cut to the length the library reported,
// so its contents mean something only when the code is ZEM_OK.
int compress(zem_ctx* c, const Bytes& in, Bytes& out, size_t capacity = SIZE_MAX) {
  out.assign(capacity == SIZE_MAX ? zem_compress_bound(in.size()) : capacity, 0);
  size_t n = 0;
  const int code = zem_compress_buffer(c, in.data(), in.size(), out.data(), out.size(), &n);
  out.resize(n);
  return code;
}

// Works in two steps: the header gives the size of the buffer, then the data is decoded into it. A
// header error returns early and leaves out untouched; damage further on comes from the second
// call.
int decompress(zem_ctx* c, const Bytes& in, Bytes& out) {
  uint64_t size = 0;
  if (const int code = zem_decompressed_size(in.data(), in.size(), &size)) return code;
  out.assign(size_t(size), 0);
  size_t n = 0;
  const int code = zem_decompress_buffer(c, in.data(), in.size(), out.data(), out.size(), &n);
  out.resize(n);
  return code;
}

TEST(LibraryApi, WritesTheCommandLinesBytes) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> options;
    // The same settings as options, in the API's terms. The two must be kept in step by hand: "/m1
    // /s0 /w63999 /o8" is memory 1, order 8, sse 0, window 63999, and "/e" is e8 = 0.
    int memory, order, sse, window, e8;
  };
  const Case cases[] = {
      {"empty", {}, {"/m64"}, 64, 33, 255, 25, 1},
      {"one byte", {0x41}, {"/m64"}, 64, 33, 255, 25, 1},
      {"two bytes", {0x61, 0x62}, {"/m64"}, 64, 33, 255, 25, 1},
      {"text, defaults", text_like(40000, 1), {}, 3200, 33, 255, 25, 1},
      {"restarts", text_like(300000, 2), {"/m1", "/s0", "/w63999", "/o8"}, 1, 8, 0, 63999, 1},
      {"calls, /e /o2 /s5", call_heavy(30000, 3), {"/m64", "/e", "/o2", "/s5"}, 64, 2, 5, 25, 0},
      {"calls, filtered", call_heavy(30000, 4), {"/m64", "/w100"}, 64, 33, 255, 100, 1},
      {"noise, /o0 /s1", random_bytes(20000, 5), {"/m64", "/o0", "/s1"}, 64, 0, 1, 25, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_file(dir.file("in"), k.input);
    std::vector<std::string> args{"/q", "/f"};  // in.zem is written for each case
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"in", "in.zem"});
    // Run in the temporary directory, so the relative names in and in.zem refer to the files
    // written and read here.
    ASSERT_EQ(run_zem(dir.path(), args).status, 0);
    const Bytes expected = read_file(dir.file("in.zem"));

    Ctx c = context(k.memory, k.order, k.sse, k.window, k.e8);
    Bytes packed, unpacked;
    ASSERT_EQ(compress(c.get(), k.input, packed), ZEM_OK);
    EXPECT_EQ(packed, expected);
    EXPECT_LE(packed.size(), zem_compress_bound(k.input.size()));
    // Decoding takes its settings from the data, whatever the context holds.
    Ctx other = context(1, 2, 0, 0, 0);
    ASSERT_EQ(decompress(other.get(), packed, unpacked), ZEM_OK);
    EXPECT_EQ(unpacked, k.input);
  }
}

TEST(LibraryApi, VersionAndDefaults) {
  const std::string v = zem_version_string();
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(v.c_str(), "%u.%u.%u", &major, &minor, &patch), 3) << v;
  // Version 1.2.3 would give 10203, so minor and patch each have two decimal digits to themselves.
  EXPECT_EQ(zem_version_number(), major * 10000 + minor * 100 + patch);

  zem_params p;
  // Filled with a non-zero pattern first, so a field that the defaults call fails to set cannot
  // pass by happening to be zero. This matters most for the two pointers expected to be null.
  std::memset(&p, 0x5A, sizeof p);
  zem_params_default(&p);
  EXPECT_EQ(p.size, sizeof p);
  EXPECT_EQ(p.memory_mb, 3200);
  EXPECT_EQ(p.model_order, 33);
  EXPECT_EQ(p.sse_depth, 255);
  EXPECT_EQ(p.init_window_percent, 25);
  EXPECT_EQ(p.e8_filter, 1);
  EXPECT_EQ(p.progress, nullptr);
  EXPECT_EQ(p.progress_opaque, nullptr);
}

// The coder emits at most three bytes per coded position (a frequency of 1
// out of 10,000,000 shrinks the range by less than 2^24), so the bound holds
// for any content; data that does not compress stays far below it.
TEST(LibraryApi, CompressedSizeStaysWithinTheBound) {
  struct Case {
    const char* name;
    Bytes input;
    int order, sse;
  };
  Bytes flips;  // long runs of one byte broken by a never-seen value
  // The value is written at the end of each stretch of 997 bytes: 0 at i = 996, 1 at i = 1993, and
  // so on up to 59 at i = 59819. Each non-zero value therefore occurs exactly once.
  for (int i = 0; i < 60000; ++i) flips.push_back(i % 997 == 996 ? uint8_t(i / 997) : 0);
  const Case cases[] = {
      {"noise", random_bytes(100000, 9), 33, 255},
      {"noise, /s0", random_bytes(50000, 10), 33, 0},
      {"noise, /o0", random_bytes(50000, 11), 0, 255},
      {"noise, /o2048", random_bytes(50000, 12), 2048, 255},
      {"runs broken by surprises", flips, 33, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ctx c = context(64, k.order, k.sse);
    Bytes packed;
    ASSERT_EQ(compress(c.get(), k.input, packed), ZEM_OK);
    EXPECT_LE(packed.size(), zem_compress_bound(k.input.size()));
    // Noise costs its size plus a few percent; a coder near the bound would
    // be a fault.
    EXPECT_LT(packed.size(), k.input.size() + k.input.size() / 16 + 64);
  }
  // The empty input shows the fixed part of the bound, 21 bytes; the next line adds three per
  // input byte at the largest accepted size. One byte more gives 0, meaning there is no bound
  // because such an input is refused.
  EXPECT_EQ(zem_compress_bound(0), 21u);
  EXPECT_EQ(zem_compress_bound(size_t{0x7FFFFFFF}), size_t{0x7FFFFFFF} * 3 + 21);
  EXPECT_EQ(zem_compress_bound(size_t{0x80000000}), 0u);
}

// ---- Streams ---------------------------------------------------------------------

struct Sink {
  // The output as a file would hold it, with each write placed at its offset.
  Bytes data;
  std::vector<std::pair<uint64_t, size_t>> writes;  // offset, size
  // Counted from 0 over the writes recorded so far. The default of -1 matches no count, so nothing
  // fails.
  int fail_at_call = -1;                            // this call fails
};

// A failing call returns non-zero before recording or storing anything. Otherwise the buffer grows
// only when the write reaches past its end, so a write to an earlier offset replaces bytes in
// place, as the header rewrite needs.
int sink_write(void* opaque, uint64_t offset, const void* data, size_t size) {
  Sink& s = *static_cast<Sink*>(opaque);
  if (int(s.writes.size()) == s.fail_at_call) return 1;
  s.writes.emplace_back(offset, size);
  if (s.data.size() < offset + size) s.data.resize(offset + size);
  std::memcpy(s.data.data() + offset, data, size);
  return 0;
}

struct Source {
  // Not owned; the bytes must outlive the Source.
  const Bytes* data;
  size_t done = 0;
  // Small and odd by default, so the library has to keep asking after short reads.
  size_t chunk = 7;          // at most this many bytes per call
  size_t fail_after = SIZE_MAX;  // fail once this many bytes are delivered
  size_t calls = 0;
};

// Returns the number of bytes delivered, 0 at the end of the data and -1 on failure.
ptrdiff_t source_read(void* opaque, void* buf, size_t size) {
  Source& s = *static_cast<Source*>(opaque);
  ++s.calls;
  // Checked before delivering, so fail_after = 0 fails on the very first call.
  if (s.done >= s.fail_after) return -1;
  // The last term stops delivery exactly at the failure point. With chunk 4096 and fail_after
  // 70000, 17 full reads reach 69632, the next gives at most 368, and the one after that fails.
  size_t n = std::min({size, s.chunk, s.data->size() - s.done, s.fail_after - s.done});
  std::memcpy(buf, s.data->data() + s.done, n);
  s.done += n;
  return ptrdiff_t(n);
}

TEST(LibraryApi, StreamsWriteInOrderButTheHeaderField) {
  const Bytes input = text_like(150000, 21);
  Ctx c = context();
  Bytes expected;
  ASSERT_EQ(compress(c.get(), input, expected), ZEM_OK);

  Source src{&input};
  Sink sink;
  uint64_t written = 0;
  ASSERT_EQ(zem_compress_stream(c.get(), input.size(), source_read, &src, sink_write, &sink,
                                &written),
            ZEM_OK);
  EXPECT_EQ(sink.data, expected);
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(src.done, input.size());
  // In order from 0, but for the node-memory field rewritten before the
  // last four bytes (the check).
  uint64_t next = 0;
  int rewrites = 0;
  for (size_t i = 0; i < sink.writes.size(); ++i) {
    const auto [offset, size] = sink.writes[i];
    // A write that does not continue the previous one can only be the header rewrite. It must be
    // the last but one, followed by the four check bytes at the end; both are checked here, so the
    // loop can stop.
    if (offset != next) {
      ++rewrites;
      EXPECT_EQ(offset, 7u);
      EXPECT_EQ(size, 2u);
      ASSERT_EQ(i + 2, sink.writes.size());
      EXPECT_EQ(sink.writes[i + 1], std::make_pair(expected.size() - 4, size_t{4}));
      break;
    }
    next += size;
  }
  // Without this, output that never rewrote the field would pass the loop unnoticed.
  EXPECT_EQ(rewrites, 1);

  // Decoding reads once, in small pieces, and writes strictly in order.
  Source packed{&expected};
  packed.chunk = 3;
  Sink out;
  ASSERT_EQ(zem_decompress_stream(c.get(), source_read, &packed, sink_write, &out, &written),
            ZEM_OK);
  EXPECT_EQ(out.data, input);
  EXPECT_EQ(written, input.size());
  next = 0;
  // No exception this time: a decoder that went back to an earlier offset would fail here.
  for (const auto& [offset, size] : out.writes) {
    EXPECT_EQ(offset, next);
    next += size;
  }
}

// ---- Errors ----------------------------------------------------------------------

int stop_at_first_report(void* calls, uint64_t done, uint64_t total) {
  EXPECT_LE(done, total);
  ++*static_cast<int*>(calls);
  // Non-zero asks the library to stop. The count lets the test see that no further report follows.
  return 1;
}

TEST(LibraryApi, ErrorPathsReturnTheirCodes) {
  const Bytes input = text_like(140000, 31);
  Ctx c = context();
  Bytes packed, out;
  ASSERT_EQ(compress(c.get(), input, packed), ZEM_OK);

  // Damaged data: flipped coded bytes, a cut end, a check that does not
  // match, trailing bytes, a header field no encoder writes.
  {
    Bytes flipped = packed;
    // These offsets lie past the 15 header bytes, so the size is still read correctly and the
    // damage must be found while decoding.
    for (size_t i = 40; i < 60; ++i) flipped[i] ^= 0x5A;
    Bytes cut(packed.begin(), packed.end() - 100);
    Bytes bad_check = packed;
    bad_check.back() ^= 1;
    Bytes trailing = packed;
    trailing.push_back(0);
    Bytes no_window = packed;
    // The last two bytes of the 15-byte header. The size query alone must refuse this, before any
    // decoding.
    no_window[13] = no_window[14] = 0;
    for (const Bytes* d : {&flipped, &cut, &bad_check, &trailing}) {
      EXPECT_EQ(decompress(c.get(), *d, out), ZEM_ERROR_DAMAGED);
    }
    uint64_t size = 0;
    EXPECT_EQ(zem_decompressed_size(no_window.data(), no_window.size(), &size),
              ZEM_ERROR_DAMAGED);
    // The header is complete at 15 bytes: 3 and 14 are too few, and 15 are enough to learn the
    // size without any coded data.
    EXPECT_EQ(zem_decompressed_size(packed.data(), 3, &size), ZEM_ERROR_DAMAGED);
    EXPECT_EQ(zem_decompressed_size(packed.data(), 14, &size), ZEM_ERROR_DAMAGED);
    ASSERT_EQ(zem_decompressed_size(packed.data(), 15, &size), ZEM_OK);
    EXPECT_EQ(size, input.size());
  }

  // Output buffers one byte too small; the decoder says what it needs.
  {
    EXPECT_EQ(compress(c.get(), input, out, packed.size() - 1), ZEM_ERROR_OUTPUT_TOO_SMALL);
    // Too small even for the header.
    EXPECT_EQ(compress(c.get(), input, out, 10), ZEM_ERROR_OUTPUT_TOO_SMALL);
    Bytes small(input.size() - 1);
    size_t n = 0;
    EXPECT_EQ(zem_decompress_buffer(c.get(), packed.data(), packed.size(), small.data(),
                                    small.size(), &n),
              ZEM_ERROR_OUTPUT_TOO_SMALL);
    // On this error n carries the size required, not the number of bytes written.
    EXPECT_EQ(n, input.size());
    EXPECT_EQ(compress(c.get(), input, out, packed.size()), ZEM_OK) << "exactly enough";
  }

  // Failing callbacks, a source shorter than stated.
  {
    for (size_t fail_after : {size_t{0}, size_t{1}, size_t{70000}}) {
      Source src{&input};
      src.chunk = 4096;
      src.fail_after = fail_after;
      Sink sink;
      EXPECT_EQ(zem_compress_stream(c.get(), input.size(), source_read, &src, sink_write, &sink,
                                    nullptr),
                ZEM_ERROR_READ)
          << fail_after;
      // source_read sets no errno of its own, so EIO has to come from the library.
      EXPECT_EQ(zem_last_errno(c.get()), EIO);
    }
    Source packed_src{&packed};
    packed_src.fail_after = 5000;
    Sink sink;
    EXPECT_EQ(zem_decompress_stream(c.get(), source_read, &packed_src, sink_write, &sink,
                                    nullptr),
              ZEM_ERROR_READ);

    Source short_src{&input};
    // One byte more than the source holds. The callback then returns 0, an early end, which must
    // be told apart from a failed read.
    EXPECT_EQ(zem_compress_stream(c.get(), input.size() + 1, source_read, &short_src,
                                  sink_write, &sink, nullptr),
              ZEM_ERROR_SOURCE_LENGTH);

    // Compressing, calls 1 and 2 are the header rewrite and the check.
    for (int fail_at : {0, 1, 2}) {
      Source src{&input};
      Sink failing;
      failing.fail_at_call = fail_at;
      EXPECT_EQ(zem_compress_stream(c.get(), input.size(), source_read, &src, sink_write,
                                    &failing, nullptr),
                ZEM_ERROR_WRITE)
          << fail_at;
      // Decoding has no header rewrite, so the same numbers simply pick the first three writes of
      // plain output.
      Source p{&packed};
      Sink failing_out;
      failing_out.fail_at_call = fail_at;
      EXPECT_EQ(zem_decompress_stream(c.get(), source_read, &p, sink_write, &failing_out,
                                      nullptr),
                ZEM_ERROR_WRITE)
          << fail_at;
    }
  }

  // Cancelled from the first progress report, both ways; the context then
  // runs on as before.
  {
    int calls = 0;
    zem_params p;
    zem_params_default(&p);
    p.memory_mb = 64;
    p.progress = stop_at_first_report;
    p.progress_opaque = &calls;
    Ctx cancelling(zem_create());
    ASSERT_EQ(zem_set_params(cancelling.get(), &p), ZEM_OK);
    EXPECT_EQ(compress(cancelling.get(), input, out), ZEM_ERROR_CANCELLED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(decompress(cancelling.get(), packed, out), ZEM_ERROR_CANCELLED);
    // The count runs on from the compression, so decoding also made exactly one report before
    // stopping.
    EXPECT_EQ(calls, 2);
    // This context has been through the damaged data, short buffers and failing callbacks above,
    // and must still give identical bytes.
    ASSERT_EQ(compress(c.get(), input, out), ZEM_OK);
    EXPECT_EQ(out, packed);
  }
}

TEST(LibraryApi, BadParametersAreRefused) {
  Ctx c(zem_create());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* name;
    void (*change)(zem_params&);
  };
  const Case cases[] = {
      {"memory 0", [](zem_params& p) { p.memory_mb = 0; }},
      {"memory 4001", [](zem_params& p) { p.memory_mb = 4001; }},
      {"order -1", [](zem_params& p) { p.model_order = -1; }},
      {"order 2049", [](zem_params& p) { p.model_order = 2049; }},
      {"sse -1", [](zem_params& p) { p.sse_depth = -1; }},
      {"sse 256", [](zem_params& p) { p.sse_depth = 256; }},
      {"window -1", [](zem_params& p) { p.init_window_percent = -1; }},
      {"window 64000", [](zem_params& p) { p.init_window_percent = 64000; }},
      {"e8 2", [](zem_params& p) { p.e8_filter = 2; }},
      {"size 0", [](zem_params& p) { p.size = 0; }},
  };
  for (const Case& k : cases) {
    // Fresh defaults for each case, so the changed field is the only possible reason for refusal.
    zem_params p;
    zem_params_default(&p);
    k.change(p);
    EXPECT_EQ(zem_set_params(c.get(), &p), ZEM_ERROR_BAD_PARAMETER) << k.name;
  }
  // The limits themselves are accepted.
  zem_params p;
  zem_params_default(&p);
  p.memory_mb = 1;
  p.model_order = 2048;
  p.sse_depth = 0;
  p.init_window_percent = 63999;
  p.e8_filter = 0;
  EXPECT_EQ(zem_set_params(c.get(), &p), ZEM_OK);
  p.memory_mb = 4000;
  p.model_order = 0;
  p.sse_depth = 255;
  p.init_window_percent = 0;
  EXPECT_EQ(zem_set_params(c.get(), &p), ZEM_OK);

  // A later header's struct: unknown fields are fine while they are zero.
  struct Later {
    // Being the first member, known shares its address with the whole struct, so the size field
    // set below tells the library how far the caller's struct extends.
    zem_params known;
    int added;
  } later{};
  zem_params_default(&later.known);
  later.known.size = sizeof later;
  EXPECT_EQ(zem_set_params(c.get(), &later.known), ZEM_OK);
  later.added = 1;
  EXPECT_EQ(zem_set_params(c.get(), &later.known), ZEM_ERROR_BAD_PARAMETER);

  // A refused change keeps the settings in force: /o2 /s0 here.
  zem_params small;
  zem_params_default(&small);
  small.memory_mb = 64;
  small.model_order = 2;
  small.sse_depth = 0;
  ASSERT_EQ(zem_set_params(c.get(), &small), ZEM_OK);
  small.memory_mb = 0;
  EXPECT_EQ(zem_set_params(c.get(), &small), ZEM_ERROR_BAD_PARAMETER);
  const Bytes input = text_like(3000, 41);
  Bytes packed;
  ASSERT_EQ(compress(c.get(), input, packed), ZEM_OK);
  // Neither 2 nor 0 is a default (those are 33 and 255), so falling back to the defaults would
  // show here too.
  EXPECT_EQ(packed[5], 2);  // model order field
  EXPECT_EQ(packed[9], 0);  // SSE depth field

  // Null pointers and impossible sizes.
  Bytes out(100);
  size_t n = 0;
  uint64_t size = 0;
  // A real byte to point at, so that in the calls below only the null argument is wrong.
  const uint8_t byte = 1;
  EXPECT_EQ(zem_set_params(c.get(), nullptr), ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_set_params(nullptr, &small), ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_compress_buffer(nullptr, &byte, 1, out.data(), out.size(), &n),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_compress_buffer(c.get(), nullptr, 1, out.data(), out.size(), &n),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_compress_buffer(c.get(), &byte, 1, nullptr, 5, &n), ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_compress_buffer(c.get(), &byte, 1, out.data(), out.size(), nullptr),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_decompress_buffer(c.get(), nullptr, 5, out.data(), out.size(), &n),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_decompressed_size(&byte, 1, nullptr), ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_decompressed_size(nullptr, 4, &size), ZEM_ERROR_BAD_PARAMETER);
  Source src{&input};
  Sink sink;
  EXPECT_EQ(zem_compress_stream(c.get(), uint64_t{1} << 31, source_read, &src, sink_write, &sink,
                                nullptr),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_compress_stream(c.get(), 1, nullptr, &src, sink_write, &sink, nullptr),
            ZEM_ERROR_BAD_PARAMETER);
  EXPECT_EQ(zem_decompress_stream(c.get(), source_read, &src, nullptr, &sink, nullptr),
            ZEM_ERROR_BAD_PARAMETER);
  // The refusals must come before any callback is called, so nothing has been consumed or written.
  EXPECT_EQ(src.calls, 0u);
  EXPECT_TRUE(sink.writes.empty());
  zem_free(nullptr);
}

TEST(LibraryApi, EveryCodeHasItsOwnText) {
  std::vector<std::string> texts;
  // Relies on the codes being consecutive, with ZEM_ERROR_CANCELLED the last; a code added after
  // it needs a new upper limit here.
  for (int code = ZEM_OK; code <= ZEM_ERROR_CANCELLED; ++code) {
    const std::string t = zem_error_string(code);
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), t), 0) << t;
    texts.push_back(t);
  }
  // Unknown codes, below or above the range, share one text instead of returning null.
  EXPECT_STREQ(zem_error_string(-1), zem_error_string(1000));
}

}  // namespace
}  // namespace zem_test

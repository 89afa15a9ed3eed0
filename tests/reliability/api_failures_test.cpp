// Every way a run through the C API can fail returns its own code, frees
// all it obtained (its link range and window, which only the address space
// shows, and its heap, which LeakSanitizer checks at exit), and leaves the
// context able to run again with the same bytes as before.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>

#include "helpers.h"
#include "zem.h"

namespace zem_rel {
namespace {

// A source read in pieces that fails (-1) once `fail_after` bytes are out.
struct Reader {
  const Bytes* data;
  // The default is never reached, so such a reader only stops at the end of its data.
  size_t fail_after = std::numeric_limits<size_t>::max();
  size_t done = 0;
};

// Returns the number of bytes copied, 0 once the data is used up, or -1 for the failure.
ptrdiff_t reader_read(void* opaque, void* buf, size_t size) {
  Reader& r = *static_cast<Reader*>(opaque);
  if (r.done >= r.fail_after) return -1;
  // The last limit makes the failure fall exactly at fail_after. With 40000 and requests of at
  // least 5000 bytes, eight reads succeed and the ninth returns -1.
  const size_t n = std::min({size, size_t{5000}, r.data->size() - r.done, r.fail_after - r.done});
  std::memcpy(buf, r.data->data() + r.done, n);
  r.done += n;
  return ptrdiff_t(n);
}

// An output whose write number `fail_at_call` (from 0) fails.
struct Writer {
  // Calls are counted from 0, so -1 matches none and the writer never fails.
  int fail_at_call = -1;
  int calls = 0;
  Bytes data{};
};

int writer_write(void* opaque, uint64_t offset, const void* data, size_t size) {
  Writer& w = *static_cast<Writer*>(opaque);
  if (w.calls++ == w.fail_at_call) return 1;
  // Writes carry their own offset and may return to bytes already written, so the buffer grows
  // only when a write passes its end and is otherwise overwritten in place.
  if (w.data.size() < offset + size) w.data.resize(size_t(offset + size));
  std::memcpy(w.data.data() + offset, data, size);
  return 0;
}

// A nonzero answer to a progress report asks the run to stop.
int cancel(void*, uint64_t, uint64_t) { return 1; }

// Every context starts from these same settings; the comparison with the first packed bytes
// depends on that.
zem_params small_params() {
  zem_params p;
  zem_params_default(&p);
  p.memory_mb = 16;
  return p;
}

int compress(zem_ctx* c, const Bytes& in, Bytes& out, size_t capacity) {
  out.assign(capacity, 0);
  size_t n = 0;
  const int code = zem_compress_buffer(c, in.data(), in.size(), out.data(), out.size(), &n);
  out.resize(n);
  return code;
}

int decompress(zem_ctx* c, const Bytes& in, Bytes& out, size_t capacity) {
  out.assign(capacity, 0);
  size_t n = 0;
  const int code = zem_decompress_buffer(c, in.data(), in.size(), out.data(), out.size(), &n);
  // The clamp keeps out within its capacity whatever count a failed call reports.
  out.resize(std::min(n, capacity));
  return code;
}

TEST(ApiFailures, EachReturnsItsCodeAndFreesWhatItObtained) {
  // Longer than one progress interval (65536 bytes), so a run can be
  // cancelled from its first report.
  const Bytes input = mixed(70000, 51);
  Bytes packed;
  {
    // A context of its own makes the reference bytes, which the cases damage, cut or measure and
    // later runs must reproduce.
    zem_ctx* c = zem_create();
    ASSERT_NE(c, nullptr);
    const zem_params p = small_params();
    ASSERT_EQ(zem_set_params(c, &p), ZEM_OK);
    ASSERT_EQ(compress(c, input, packed, zem_compress_bound(input.size())), ZEM_OK);
    zem_free(c);
  }
  Bytes flipped = packed;
  // XOR with a nonzero value changes each of the 20 bytes for certain.
  for (size_t i = 200; i < 220; ++i) flipped[i] ^= 0x5A;
  const Bytes cut(packed.begin(), packed.end() - 50);

  // run returns the code of the call under test, or -1 when its own preparation failed.
  struct Case {
    const char* name;
    int code;
    std::function<int(zem_ctx*)> run;
  };
  const Case cases[] = {
      {"damaged data", ZEM_ERROR_DAMAGED,
       [&](zem_ctx* c) {
         Bytes out;
         return decompress(c, flipped, out, input.size());
       }},
      {"data cut short", ZEM_ERROR_DAMAGED,
       [&](zem_ctx* c) {
         Bytes out;
         return decompress(c, cut, out, input.size());
       }},
      {"compressed output one byte too small", ZEM_ERROR_OUTPUT_TOO_SMALL,
       [&](zem_ctx* c) {
         Bytes out;
         return compress(c, input, out, packed.size() - 1);
       }},
      {"decompressed output one byte too small", ZEM_ERROR_OUTPUT_TOO_SMALL,
       [&](zem_ctx* c) {
         Bytes out;
         return decompress(c, packed, out, input.size() - 1);
       }},
      {"source read fails midway", ZEM_ERROR_READ,
       [&](zem_ctx* c) {
         Reader r{&input, 40000};
         Writer w;
         return zem_compress_stream(c, input.size(), reader_read, &r, writer_write, &w, nullptr);
       }},
      {"compressed read fails midway", ZEM_ERROR_READ,
       [&](zem_ctx* c) {
         Reader r{&packed, packed.size() / 2};
         Writer w;
         return zem_decompress_stream(c, reader_read, &r, writer_write, &w, nullptr);
       }},
      {"source shorter than stated", ZEM_ERROR_SOURCE_LENGTH,
       [&](zem_ctx* c) {
         // The reader holds 70000 bytes while 70001 are stated. It then answers 0 and not -1, so
         // this must be told apart from a read error.
         Reader r{&input};
         Writer w;
         return zem_compress_stream(c, input.size() + 1, reader_read, &r, writer_write, &w,
                                    nullptr);
       }},
      {"compressed write fails at the end", ZEM_ERROR_WRITE,
       [&](zem_ctx* c) {
         // The last write: the check after the header field's rewrite.
         Writer probe;
         // A first run that succeeds counts the writes; the second, with the same input and
         // settings, then fails at the last of them. It needs a new reader because the first one
         // is used up.
         Reader r0{&input};
         if (zem_compress_stream(c, input.size(), reader_read, &r0, writer_write, &probe,
                                 nullptr) != ZEM_OK)
           return -1;
         Reader r{&input};
         Writer w{probe.calls - 1};
         return zem_compress_stream(c, input.size(), reader_read, &r, writer_write, &w, nullptr);
       }},
      {"decompressed write fails at the first byte", ZEM_ERROR_WRITE,
       [&](zem_ctx* c) {
         Reader r{&packed};
         Writer w{0};
         return zem_decompress_stream(c, reader_read, &r, writer_write, &w, nullptr);
       }},
      {"compression cancelled", ZEM_ERROR_CANCELLED,
       [&](zem_ctx* c) {
         zem_params p = small_params();
         p.progress = cancel;
         if (zem_set_params(c, &p) != ZEM_OK) return -1;
         Bytes out;
         const int code = compress(c, input, out, zem_compress_bound(input.size()));
         // The callback is taken out again because the same context must complete a run
         // afterwards.
         p.progress = nullptr;
         zem_set_params(c, &p);
         return code;
       }},
      {"decompression cancelled", ZEM_ERROR_CANCELLED,
       [&](zem_ctx* c) {
         zem_params p = small_params();
         p.progress = cancel;
         if (zem_set_params(c, &p) != ZEM_OK) return -1;
         Bytes out;
         const int code = decompress(c, packed, out, input.size());
         p.progress = nullptr;
         zem_set_params(c, &p);
         return code;
       }},
      {"memory out of range", ZEM_ERROR_BAD_PARAMETER,
       [&](zem_ctx* c) {
         zem_params p = small_params();
         // The refused settings must not stick: the run that follows on this context has to give
         // the bytes of the 16 MB settings.
         p.memory_mb = 4001;
         return zem_set_params(c, &p);
       }},
      {"params smaller than their size field", ZEM_ERROR_BAD_PARAMETER,
       [&](zem_ctx* c) {
         zem_params p = small_params();
         // The stated size is one byte short of holding even the size field itself.
         p.size = sizeof p.size - 1;
         return zem_set_params(c, &p);
       }},
      {"params of a later version with an unknown field set", ZEM_ERROR_BAD_PARAMETER,
       [&](zem_ctx* c) {
         struct {
           zem_params known;
           int added;
         } later{small_params(), 7};
         // The size announces bytes after the known fields, and the 7 among them is a setting the
         // library cannot know, so it has to refuse and not ignore it.
         later.known.size = sizeof later;
         return zem_set_params(c, &later.known);
       }},
      {"source of 2^31 bytes", ZEM_ERROR_BAD_PARAMETER,
       [&](zem_ctx* c) {
         Reader r{&input};
         Writer w;
         // The stated length alone must be refused; the reader has only the 70000 bytes.
         return zem_compress_stream(c, uint64_t{1} << 31, reader_read, &r, writer_write, &w,
                                    nullptr);
       }},
  };

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The first round finds the C library's arenas grown for this case;
    // after that, the process may keep nothing of the failed runs.
    uint64_t space_after_first = 0;
    // Round 0 fails, completes a good run on the same context and records the address space after
    // the context is freed. Round 1 repeats only the failure with a new context, so growth
    // measured after it comes from the failed run.
    for (int round = 0; round < 2; ++round) {
      zem_ctx* c = zem_create();
      ASSERT_NE(c, nullptr);
      const zem_params p = small_params();
      ASSERT_EQ(zem_set_params(c, &p), ZEM_OK);
      EXPECT_EQ(k.run(c), k.code) << "round " << round;
      if (round == 0) {
        // The same context runs on, writing the bytes it wrote before.
        Bytes again;
        EXPECT_EQ(compress(c, input, again, zem_compress_bound(input.size())), ZEM_OK);
        EXPECT_TRUE(again == packed) << "the failure changed the next run's bytes";
      }
      zem_free(c);
      if (round == 0) space_after_first = address_space();
    }
    // The slack is 2 MiB, small beside the 16 MB a context is set to, so a range of about that
    // size left mapped would show.
    EXPECT_LT(address_space(), space_after_first + (uint64_t{2} << 20));
  }
}

}  // namespace
}  // namespace zem_rel

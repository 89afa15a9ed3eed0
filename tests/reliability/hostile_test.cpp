// Headers with every field at its extremes: each decodes or fails cleanly,
// and none makes the run commit memory it does not use. Runs happen in a
// child process whose peak memory is measured.
#include <cstdio>

#include "helpers.h"

namespace zem_rel {
namespace {

long resident_kib() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Measured {
  int status = -1;
  std::string console;
  size_t output_size = 0;
  bool output_exact = false;
  long grown_kib = 0;  // peak memory above what the child started with
};

// Runs `run` in a child; it returns the status and fills the console and
// output. The child reports the outcome and its memory growth.
Measured measured(const std::function<int(std::string&, Bytes&)>& run, const Bytes& expected) {
  const ChildReport c = in_child([&](FILE* report) {
    const long before = resident_kib();
    std::string console;
    Bytes output;
    const int status = run(console, output);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(report, "%d %ld %zu %d\n", status, ru.ru_maxrss - before, output.size(),
                 int(output == expected));
    std::fwrite(console.data(), 1, console.size(), report);
    return 0;
  });
  Measured m;
  EXPECT_EQ(c.status, 0) << "the child ended with " << c.status;
  int exact = 0;
  const size_t line_end = c.text.find('\n');
  if (line_end != std::string::npos &&
      std::sscanf(c.text.c_str(), "%d %ld %zu %d", &m.status, &m.grown_kib, &m.output_size,
                  &exact) == 4) {
    m.output_exact = exact != 0;
    m.console = c.text.substr(line_end + 1);
  }
  return m;
}

Measured decode_measured(const Bytes& file, const Bytes& source) {
  return measured(
      [&](std::string& console, Bytes& output) {
        return zem::run_memory(quiet(1), file, output, &console);
      },
      source);
}

void put16(Bytes& f, size_t at, uint32_t v) {
  f[at] = uint8_t(v);
  f[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& f, size_t at, uint32_t v) {
  put16(f, at, v);
  put16(f, at + 2, v >> 16);
}

constexpr long kMiB = 1024;  // in KiB

TEST(HostileHeaders, ExtremeFieldsDecodeOrFailCleanly) {
  const Bytes source = text_like(3000, 40);
  zem::RunSettings s = quiet();
  s.sse_depth = 4;
  const Result packed = encode(source, s);
  ASSERT_EQ(packed.status, 0);
  const Bytes& f = packed.output;

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    long allowed_kib;  // peak memory growth allowed
  };
  const long sse255 = long(255) * 229428 / 1024;
  const std::vector<Case> cases = {
      {"length 2^31 - 1, six coded bytes",
       [](Bytes& b) { put32(b, 0, 0x7FFFFFFF); b.resize(21); }, 24 * kMiB},
      {"length 2^31 - 1 with all the coded data", [](Bytes& b) { put32(b, 0, 0x7FFFFFFF); },
       24 * kMiB},
      {"window 1000 MiB with node memory 3000",
       [](Bytes& b) { put16(b, 13, 1000); put16(b, 7, 3000); }, 24 * kMiB},
      {"window 1 MiB with node memory 3999", [](Bytes& b) { put16(b, 13, 1); put16(b, 7, 3999); },
       24 * kMiB},
      {"node memory 0", [](Bytes& b) { put16(b, 7, 0); }, 24 * kMiB},
      {"model order 2048", [](Bytes& b) { put16(b, 5, 2048); }, 24 * kMiB},
      {"model order 0", [](Bytes& b) { put16(b, 5, 0); }, 24 * kMiB},
      {"sse depth 255", [](Bytes& b) { b[9] = 255; }, sse255 + 24 * kMiB},
      {"sse depth 0", [](Bytes& b) { b[9] = 0; }, 24 * kMiB},
      {"init window 63999", [](Bytes& b) { put16(b, 10, 63999); }, 24 * kMiB},
      {"e8 field 255", [](Bytes& b) { b[12] = 255; }, 24 * kMiB},
      {"all at once",
       [](Bytes& b) {
         put32(b, 0, 0x7FFFFFFF);
         put16(b, 5, 2048);
         put16(b, 7, 3000);
         b[9] = 255;
         put16(b, 10, 63999);
         b[12] = 255;
         put16(b, 13, 1000);
         b.resize(40);
       },
       sse255 + 24 * kMiB},
      // Refused before anything is obtained.
      {"window 0", [](Bytes& b) { put16(b, 13, 0); }, 4 * kMiB},
      {"window 1001", [](Bytes& b) { put16(b, 13, 1001); }, 4 * kMiB},
      {"node memory 3001 with window 1000",
       [](Bytes& b) { put16(b, 13, 1000); put16(b, 7, 3001); }, 4 * kMiB},
      {"node memory 65535", [](Bytes& b) { put16(b, 7, 65535); }, 4 * kMiB},
      {"model order 2049", [](Bytes& b) { put16(b, 5, 2049); }, 4 * kMiB},
      {"init window 64000", [](Bytes& b) { put16(b, 10, 64000); }, 4 * kMiB},
      {"length 2^31", [](Bytes& b) { put32(b, 0, 0x80000000u); }, 4 * kMiB},
      {"length 2^32 - 1", [](Bytes& b) { put32(b, 0, 0xFFFFFFFFu); }, 4 * kMiB},
      {"header cut at 14 bytes", [](Bytes& b) { b.resize(14); }, 4 * kMiB},
  };
  for (const Case& c : cases) {
    Bytes bad = f;
    c.change(bad);
    const Measured m = decode_measured(bad, source);
    if (m.status == 0) {
      EXPECT_TRUE(m.output_exact) << c.what << ": status 0 with other bytes";
    } else {
      EXPECT_EQ(m.status, 1) << c.what;
      EXPECT_TRUE(ends_with(m.console, kDamaged) ||
                  m.console.find(kNoDecodeMemory) != std::string::npos)
          << c.what << ": " << m.console;
    }
    EXPECT_LT(m.grown_kib, c.allowed_kib) << c.what;
    std::printf("%-42s status %d, %zu bytes out, memory +%ld KiB\n", c.what, m.status,
                m.output_size, m.grown_kib);
  }
}

// The largest budget an encoder can be given is not touched up front: a
// small source takes a little of it, and the file still decodes.
TEST(HostileHeaders, LargestBudgetIsNotTouchedUpFront) {
  const Bytes source = text_like(50000, 41);
  zem::RunSettings s = quiet();
  s.memory_mb = 4000;
  s.sse_depth = 0;
  Bytes packed;
  const Measured enc = measured(
      [&](std::string& console, Bytes& output) {
        return zem::run_memory(s, source, output, &console);
      },
      Bytes{});
  EXPECT_EQ(enc.status, 0);
  EXPECT_LT(enc.grown_kib, 32 * kMiB);
  ASSERT_EQ(zem::run_memory(s, source, packed), 0);
  EXPECT_LT(field16(packed, 7), 16) << "the header records the chunks obtained, not the budget";
  const Measured dec = decode_measured(packed, source);
  EXPECT_EQ(dec.status, 0);
  EXPECT_TRUE(dec.output_exact);
  EXPECT_LT(dec.grown_kib, 32 * kMiB);
}

}  // namespace
}  // namespace zem_rel

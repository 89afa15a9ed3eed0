// Damaged compressed files: every truncation and single-byte changes spread
// over the file, header and check included. Each decode gives the source back
// exactly with status 0, or fails with status 1 and its message; never a
// crash, never a hang, and the program leaves no output file behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "helpers.h"

namespace zem_rel {
namespace {

struct Sample {
  const char* name;
  Bytes source;
  zem::RunSettings settings;
  bool every_header_value;  // all 256 values in the header: cheap to set up
};

Sample two_bytes() { return {"2 bytes, defaults", Bytes{'h', 'i'}, quiet(), false}; }

Sample hundred_bytes() {
  zem::RunSettings s = quiet();
  s.sse_depth = 8;
  s.model_order = 4;
  s.e8_enabled = 0;
  return {"100 bytes, /s8 /o4 /e", text_like(100, 7), s, true};
}

Sample twenty_thousand_bytes() {
  zem::RunSettings s = quiet();
  s.sse_depth = 5;
  s.memory_mb = 16;
  s.init_window_percent = 100;
  return {"20000 bytes, /s5 /m16 /w100", mixed(20000, 8), s, false};
}

// Aborts the test program, naming the case, when one decode runs longer
// than its bound: a fixed allowance plus a time per byte of the header's
// length (a damaged length can ask for more positions than the source had).
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  void start(const std::string& what, uint32_t length) {
    what_ = what;
    limit_ms_ = 30000 + uint64_t{length} / 20;  // 50 us per position
    started_ = now_ms();
    running_ = true;
  }
  void done() { running_ = false; }

 private:
  static uint64_t now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }
  void watch() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (running_ && now_ms() - started_ > limit_ms_) {
        std::fprintf(stderr, "decode did not finish in %llu ms: %s\n",
                     static_cast<unsigned long long>(limit_ms_), what_.c_str());
        std::abort();
      }
    }
  }
  std::atomic<bool> stop_{false}, running_{false};
  std::atomic<uint64_t> started_{0}, limit_ms_{0};
  std::string what_;  // written only while running_ is false
  std::thread thread_;
};

uint32_t length_field(const Bytes& f) {
  if (f.size() < 4) return 0;
  return f[0] | uint32_t{f[1]} << 8 | uint32_t{f[2]} << 16 | uint32_t{f[3]} << 24;
}

// Positions to change: all of them in a small file; in a large one the
// header, the check and about 300 spread over the coded data.
std::vector<size_t> positions(size_t size) {
  std::vector<size_t> p;
  if (size <= 320) {
    for (size_t i = 0; i < size; ++i) p.push_back(i);
    return p;
  }
  for (size_t i = 0; i < 15; ++i) p.push_back(i);
  const size_t step = (size - 19) / 300 + 1;
  for (size_t i = 15; i < size - 4; i += step) p.push_back(i);
  for (size_t i = size - 4; i < size; ++i) p.push_back(i);
  return p;
}

struct Tally {
  int exact = 0, damaged = 0, short_memory = 0;
};

// One decode of a damaged file, judged.
void check_decode(Watchdog& dog, const Sample& s, const Bytes& file, const std::string& what,
                  Tally& tally) {
  dog.start(what, length_field(file));
  const Result r = decode(file);
  dog.done();
  if (r.status == 0) {
    EXPECT_EQ(r.output, s.source) << what << ": status 0 with other bytes";
    ++tally.exact;
  } else {
    ASSERT_EQ(r.status, 1) << what;
    if (r.console.find(kNoDecodeMemory) != std::string::npos) {
      ++tally.short_memory;
    } else {
      EXPECT_TRUE(ends_with(r.console, kDamaged)) << what << ": " << r.console;
      ++tally.damaged;
    }
  }
}

// Decodes the sample's file cut to every `cut_stride`-th length (and every
// length of its first and last 40 bytes), and with single-byte changes at
// spread positions: `values` of them per position past the header.
void sweep(const Sample& s, size_t cut_stride, size_t values_per_position) {
  Watchdog dog;
  const Result packed = encode(s.source, s.settings);
  ASSERT_EQ(packed.status, 0) << s.name;
  const Bytes& f = packed.output;
  Tally cut, changed;

  for (size_t n = 0; n < f.size(); ++n) {
    if (n % cut_stride != 0 && n >= 40 && n + 40 < f.size()) continue;
    check_decode(dog, s, Bytes(f.begin(), f.begin() + long(n)),
                 std::string(s.name) + ", cut to " + std::to_string(n), cut);
  }
  // The check is part of every file of two or more bytes: no cut file decodes.
  EXPECT_EQ(cut.exact, 0) << s.name;

  for (size_t i : positions(f.size())) {
    // Flips of single bits, of the whole byte, and the two extreme values.
    std::vector<uint8_t> values;
    if (i < 15 && s.every_header_value) {
      for (int v = 0; v < 256; ++v) values.push_back(uint8_t(v));
    } else {
      for (uint8_t x : {0x80, 0x01, 0xFF, 0x10}) values.push_back(uint8_t(f[i] ^ x));
      values.push_back(0x00);
      values.push_back(0xFF);
      if (i >= 15) values.resize(std::min(values.size(), values_per_position));
    }
    for (uint8_t v : values) {
      if (v == f[i]) continue;
      Bytes bad = f;
      bad[i] = v;
      check_decode(dog, s, bad,
                   std::string(s.name) + ", byte " + std::to_string(i) + " = " +
                       std::to_string(v),
                   changed);
    }
  }
  // Damage that cannot pass unnoticed: most changes must be caught.
  EXPECT_GT(changed.damaged, changed.exact) << s.name;
  std::printf("%s: %zu bytes; truncations %d exact, %d damaged; changes %d exact, "
              "%d damaged, %d short of memory\n",
              s.name, f.size(), cut.exact, cut.damaged, changed.exact, changed.damaged,
              changed.short_memory);
}

TEST(Damage, SmallFilesEveryTruncationAndChange) {
  sweep(two_bytes(), 1, 6);
  sweep(hundred_bytes(), 1, 6);
}

// The quick share of the sweep below, for sanitizer builds.
TEST(Damage, TwentyThousandBytesSampled) { sweep(twenty_thousand_bytes(), 29, 1); }

// Named Slow*: quick runs (ctest -E Slow) leave it out.
TEST(SlowDamage, TwentyThousandBytesEveryTruncation) { sweep(twenty_thousand_bytes(), 1, 6); }

// The block stream: every truncation fails, so does any change of its own
// fields (stream header, each block's two lengths, the end mark) or a byte
// after its end; a change inside a block's plain file gives the source back
// or fails. Four blocks, the last one short.
TEST(Damage, BlockStreamEveryFieldAndTruncation) {
  zem::BlockStreamRun run;
  run.settings = quiet();
  run.settings.sse_depth = 3;
  run.settings.model_order = 5;
  run.block_size = 300;
  run.memory_given = true;
  run.threads = 2;
  const Bytes source = mixed(1100, 4);
  Bytes f;
  ASSERT_EQ(zem::block_stream_memory(run, source, f), 0);

  zem::BlockStreamRun back = run;
  back.settings.decode_mode = 1;
  Watchdog dog;
  auto decode_stream = [&](const Bytes& file, const std::string& what) {
    dog.start(what, 0);
    Result r;
    r.status = zem::block_stream_memory(back, file, r.output, &r.console);
    dog.done();
    return r;
  };
  ASSERT_EQ(decode_stream(f, "undamaged").output, source);

  // Offsets of the stream's own fields; the rest is the blocks' plain files.
  std::vector<bool> framing(f.size(), false);
  for (size_t i = 0; i < 9; ++i) framing[i] = true;
  size_t at = 9;
  while (f[at] | f[at + 1] | f[at + 2] | f[at + 3]) {
    for (size_t i = at; i < at + 8; ++i) framing[i] = true;
    at += 8 + (f[at + 4] | uint32_t{f[at + 5]} << 8 | uint32_t{f[at + 6]} << 16 |
               uint32_t{f[at + 7]} << 24);
  }
  ASSERT_EQ(at + 16, f.size());
  for (size_t i = at; i < f.size(); ++i) framing[i] = true;

  for (size_t n = 0; n < f.size(); ++n) {
    const std::string what = "cut to " + std::to_string(n);
    const Result r = decode_stream(Bytes(f.begin(), f.begin() + long(n)), what);
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(ends_with(r.console, kDamaged)) << what << ": " << r.console;
  }
  Bytes longer = f;
  longer.push_back(0);
  EXPECT_EQ(decode_stream(longer, "a byte after the end").status, 1);

  int exact = 0, failed = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes bad = f;
      bad[i] ^= x;
      const std::string what = "byte " + std::to_string(i) + " ^ " + std::to_string(x);
      const Result r = decode_stream(bad, what);
      if (framing[i]) {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(ends_with(r.console, kDamaged)) << what << ": " << r.console;
      } else if (r.status == 0) {
        EXPECT_EQ(r.output, source) << what;
        ++exact;
      } else {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_TRUE(ends_with(r.console, kDamaged) ||
                    r.console.find("Not enough memory to decode") != std::string::npos)
            << what << ": " << r.console;
        ++failed;
      }
    }
  }
  EXPECT_GT(failed, exact);
}

// The program itself, on a few damaged files: status 1, the message, and no
// output file; an output that existed before the run (replaced only with
// /f) is left as it was.
TEST(Damage, ProgramRemovesItsOutput) {
  const Sample s = twenty_thousand_bytes();
  const Result packed = encode(s.source, s.settings);
  ASSERT_EQ(packed.status, 0);
  const Bytes& f = packed.output;
  TempDir dir;

  struct Case {
    const char* what;
    Bytes file;
  };
  std::vector<Case> cases;
  cases.push_back({"header cut short", Bytes(f.begin(), f.begin() + 9)});
  cases.push_back({"coded data cut short", Bytes(f.begin(), f.begin() + long(f.size() / 2))});
  cases.push_back({"last coded byte missing", Bytes(f.begin(), f.end() - 5)});
  Bytes flipped = f;
  flipped[f.size() / 3] ^= 0x20;
  cases.push_back({"a byte changed", flipped});
  Bytes check = f;
  check.back() ^= 0x01;
  cases.push_back({"the check changed", check});
  Bytes order = f;
  order[6] = 0x09;  // model_order above 2048
  cases.push_back({"order out of range", order});

  for (const Case& c : cases) {
    write_file(dir.file("bad"), c.file);
    for (bool existed : {false, true}) {
      if (existed) write_file(dir.file("out"), Bytes{'o', 'l', 'd'});
      const Outcome o = run_zem(dir.path(), {"/q", "/f", "/d", "bad", "out"});
      EXPECT_EQ(o.status, 1) << c.what;
      EXPECT_TRUE(ends_with(o.out, kDamaged)) << c.what << ": " << o.out;
      if (existed) EXPECT_EQ(read_file(dir.file("out")), (Bytes{'o', 'l', 'd'})) << c.what;
      else EXPECT_FALSE(exists(dir.file("out"))) << c.what;
      std::remove(dir.file("out").c_str());
    }
  }
  // The undamaged file still decodes through the program.
  write_file(dir.file("good"), f);
  const Outcome o = run_zem(dir.path(), {"/q", "/d", "good", "out"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(read_file(dir.file("out")), s.source);
}

}  // namespace
}  // namespace zem_rel

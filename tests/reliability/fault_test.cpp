// Faults from outside: memory refused through the platform seam, a full
// disk, outputs that cannot be created, sources that cannot be read, and runs
// stopped by a signal.
#include <cstdio>

#include "common/sanitizer.h"
#include "helpers.h"

namespace zem_rel {
namespace {

// Sets the seam for one scope; every later run gets all it asks for again.
struct Refusal {
  Refusal(int chunks, bool window) {
    faults.chunks = chunks;
    faults.window = window;
  }
  ~Refusal() {
    faults.chunks = -1;
    faults.window = false;
  }
};

int restarts(const std::string& console) {
  int n = 0;
  for (size_t p = console.find("<<< blockend="); p != std::string::npos;
       p = console.find("<<< blockend=", p + 1))
    ++n;
  return n;
}

// Over 1 MiB, so the window is 2 MiB and can lend node memory from its top;
// /m14 /s1 leaves a budget of 11 chunks, which the model uses up.
const Bytes& big_source() {
  static const Bytes b = text_like(1100000, 21);
  return b;
}
zem::RunSettings big_settings() {
  zem::RunSettings s = quiet();
  s.memory_mb = 14;
  s.sse_depth = 1;
  s.model_order = 16;
  return s;
}

const Result& big_packed() {
  static const Result r = encode(big_source(), big_settings());
  return r;
}

TEST(ChunkRefusal, EncoderKeepsGoingWithTheSmallerBudget) {
  const Result& normal = big_packed();
  ASSERT_EQ(normal.status, 0) << normal.console;
  const int budget = field16(normal.output, 7);
  ASSERT_EQ(budget, 11) << "the model should use its whole budget";
  ASSERT_GE(restarts(normal.console), 1);

  for (int granted : {0, 9, budget - 1}) {  // refused from the first, tenth, last chunk on
    Result r;
    {
      Refusal refuse(granted, false);
      r = encode(big_source(), big_settings());
    }
    ASSERT_EQ(r.status, 0) << "granted " << granted << ": " << r.console;
    EXPECT_EQ(field16(r.output, 7), granted) << "the header records the chunks obtained";
    if (granted == 0) {
      EXPECT_GT(restarts(r.console), restarts(normal.console));
    }
    const Result back = decode(r.output);
    ASSERT_EQ(back.status, 0) << "granted " << granted << ": " << back.console;
    EXPECT_EQ(back.output, big_source()) << "granted " << granted;
  }
}

TEST(ChunkRefusal, DecoderStopsWhenRefusedWhatTheEncoderHad) {
  const Result& normal = big_packed();
  ASSERT_EQ(normal.status, 0);
  const int budget = field16(normal.output, 7);
  for (int granted : {0, 9, budget - 1}) {
    Result r;
    {
      Refusal refuse(granted, false);
      r = decode(normal.output, 1);
    }
    EXPECT_EQ(r.status, 1) << "granted " << granted;
    EXPECT_NE(r.console.find(kNoDecodeMemory), std::string::npos)
        << "granted " << granted << ": " << r.console;
    EXPECT_LT(r.output.size(), big_source().size());
  }
}

TEST(ChunkRefusal, NoRootAtAReset) {
  // A 1 MiB window cannot lend its top while it holds the first byte.
  const Bytes src = text_like(3000, 22);
  const Result good = encode(src);
  ASSERT_EQ(good.status, 0);
  Refusal refuse(0, false);
  const Result enc = encode(src);
  EXPECT_EQ(enc.status, 1);
  EXPECT_TRUE(ends_with(enc.console, "\nNot enough memory to encode :(\n")) << enc.console;
  const Result dec = decode(good.output);
  EXPECT_EQ(dec.status, 1);
  EXPECT_TRUE(ends_with(dec.console, kNoDecodeMemory)) << dec.console;
}

TEST(WindowRefusal, BothDirectionsFailWithTheMessage) {
  const Bytes src = text_like(3000, 23);
  const Result good = encode(src);
  ASSERT_EQ(good.status, 0);
  Refusal refuse(-1, true);
  for (const Result& r : {encode(src), decode(good.output)}) {
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.console, "Cannot obtain memory for the history window.\n"))
        << r.console;
  }
  // Files of 0 and 1 bytes need no window.
  EXPECT_EQ(encode(Bytes{}).status, 0);
  EXPECT_EQ(encode(Bytes{'x'}).status, 0);
}

// ---- Address space ---------------------------------------------------------------

// A run reserves the link range for its window and node budget only, so a
// small budget fits under an address-space limit that a whole 4 GiB range
// would not; a range that the limit refuses is reported with its size.
TEST(AddressSpace, ARunReservesOnlyWhatItsBudgetNeeds) {
  if (zem_test::under_sanitizer())
    GTEST_SKIP() << "the sanitizers' shadow memory exceeds any such limit";
  constexpr uint64_t kLimit = uint64_t{1} << 30;  // ulimit -v 1048576
  const ChildReport c = in_child([&](FILE* report) {
    const struct rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    const Bytes src = text_like(1000000, 25);
    for (const int32_t memory_mb : {64, 4000}) {
      zem::RunSettings s = quiet();
      s.memory_mb = memory_mb;
      FILE* in = std::tmpfile();
      FILE* out = std::tmpfile();
      if (!in || !out) return 3;
      std::fwrite(src.data(), 1, src.size(), in);
      std::rewind(in);
      zem::RunOutcome outcome;
      zem::RunStreams io;
      io.source = in;
      io.output = out;
      io.console = report;
      io.outcome = &outcome;
      const int status = zem::run_streams(s, io);
      const zem::MemorySplit m = zem::split_memory(memory_mb, s.sse_depth, uint32_t(src.size()));
      const uint64_t needed = uint64_t(1 + m.window_mb + m.node_budget) << 20;
      Bytes packed(size_t(std::ftell(out)));
      std::rewind(out);
      const bool read = std::fread(packed.data(), 1, packed.size(), out) == packed.size();
      std::fclose(in);
      std::fclose(out);
      const Result back = status == 0 && read ? decode(packed) : Result{};
      std::fprintf(report, "\n/m%d: %d %d %d %d\n", int(memory_mb), status,
                   int(outcome.error == zem::RunError::kNoMemory), int(outcome.asked_bytes == needed),
                   int(back.status == 0 && back.output == src));
    }
    return 0;
  });
  ASSERT_EQ(c.status, 0) << c.text;
  // /m64: 1 MiB window and 7 chunks, coded and decoded under the limit.
  EXPECT_NE(c.text.find("\n/m64: 0 0 0 1\n"), std::string::npos) << c.text;
  // /m4000: a budget of nearly 4 GiB, refused, with the size it asked for.
  EXPECT_NE(c.text.find("Cannot reserve address space for the model.\n\n/m4000: 1 1 1 0\n"),
            std::string::npos)
      << c.text;
}

// ---- Sources that fail while being read ----------------------------------------

// A seekable stream of `size` bytes whose reads end early: with an error at
// `fail_at`, or at end of file.
struct FaultySource {
  Bytes data;
  size_t size;
  size_t fail_at;
  bool error;
  size_t pos = 0;
};

FILE* open_faulty(FaultySource& f) {
  cookie_io_functions_t io{};
  io.read = [](void* c, char* buf, size_t n) -> ssize_t {
    auto& f = *static_cast<FaultySource*>(c);
    if (f.pos >= f.fail_at) {
      if (f.error) errno = EIO;
      return f.error ? -1 : 0;
    }
    const size_t k = std::min(n, f.fail_at - f.pos);
    std::memcpy(buf, f.data.data() + f.pos, k);
    f.pos += k;
    return ssize_t(k);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    auto& f = *static_cast<FaultySource*>(c);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? off64_t(f.pos)
                                                                      : off64_t(f.size);
    f.pos = size_t(base + *offset);
    *offset = off64_t(f.pos);
    return 0;
  };
  return fopencookie(&f, "rb", io);
}

TEST(SourceFaults, ReadErrorAndShortSourceAreReported) {
  struct Case {
    size_t fail_at;
    bool error;
    const char* message;
  };
  const Case cases[] = {
      {100000, true, "Cannot read source file.\n"},
      {0, true, "Cannot read source file.\n"},  // not even the first byte
      {150000, false, "Source file changed while reading.\n"},
      {1, false, "Source file changed while reading.\n"},
  };
  for (const Case& c : cases) {
    FaultySource f{text_like(200000, 24), 200000, c.fail_at, c.error};
    FILE* in = open_faulty(f);
    zem::RunSettings s = quiet();
    s.sse_depth = 2;
    Bytes output;
    std::string console;
    const int status = zem::run_to_memory(s, in, output, &console);
    std::fclose(in);
    EXPECT_EQ(status, 1) << c.fail_at;
    EXPECT_TRUE(ends_with(console, c.message)) << c.fail_at << ": " << console;
  }
  // And the next run is whole again.
  const Bytes src = text_like(20000, 25);
  const Result r = encode(src);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(decode(r.output).output, src);
}

// ---- The program and its files ---------------------------------------------------

TEST(ProgramFaults, FullDiskLeavesTheDeviceAlone) {
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full here";
  TempDir dir;
  const Bytes src = text_like(200000, 26);
  write_file(dir.file("src"), src);
  const Result packed = encode(src);
  write_file(dir.file("packed"), packed.output);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/q", "src", "/dev/full"},
        std::vector<std::string>{"/q", "/d", "packed", "/dev/full"}}) {
    const Outcome o = run_zem(dir.path(), args);
    EXPECT_EQ(o.status, 1) << args[1];
    EXPECT_TRUE(ends_with(o.out, "Cannot write output file.\n")) << o.out;
    ASSERT_EQ(stat("/dev/full", &st), 0) << "/dev/full was removed";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
}

TEST(ProgramFaults, OutputThatCannotBeCreated) {
  TempDir dir;
  write_file(dir.file("src"), text_like(5000, 27));
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string output;
    const char* what;
  };
  const Case cases[] = {
      {"missing/out.zem", "a folder that does not exist"},
      {"folder", "a folder in place of the file"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_zem(dir.path(), {"/q", "src", c.output});
    EXPECT_EQ(o.status, 1) << c.what;
    EXPECT_EQ(o.out, "Cannot create output file.\n") << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("folder")));
}

TEST(ProgramFaults, FolderWithoutWritePermission) {
  if (geteuid() == 0) GTEST_SKIP() << "running as root, which may write into any folder";
  TempDir dir;
  write_file(dir.file("src"), text_like(5000, 28));
  std::filesystem::create_directory(dir.file("locked"));
  chmod(dir.file("locked").c_str(), 0555);
  const Outcome o = run_zem(dir.path(), {"/q", "src", "locked/out.zem"});
  chmod(dir.file("locked").c_str(), 0755);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Cannot create output file.\n");
  EXPECT_FALSE(exists(dir.file("locked/out.zem")));
}

TEST(ProgramFaults, SourceThatCannotBeRead) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder"));
  struct Case {
    std::string source;
    const char* message;
  };
  const Case cases[] = {
      {"absent", "Cannot open source file.\n"},
      {"folder", "Source file is not a regular file.\n"},
  };
  for (const Case& c : cases) {
    for (const char* mode : {"/q", "/d"}) {
      const Outcome o = run_zem(dir.path(), {"/q", mode, c.source, "out"});
      EXPECT_EQ(o.status, 1) << c.source;
      EXPECT_EQ(o.out, c.message) << c.source;
      EXPECT_FALSE(exists(dir.file("out"))) << c.source;
    }
  }
  if (geteuid() != 0) {
    write_file(dir.file("locked"), text_like(100, 29));
    chmod(dir.file("locked").c_str(), 0);
    const Outcome o = run_zem(dir.path(), {"/q", "locked", "out"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Cannot open source file.\n");
  } else {
    std::printf("a source without read permission: not tried, root reads any file\n");
  }
}

TEST(ProgramFaults, StopSignalRemovesTheOutput) {
  TempDir dir;
  // Several seconds of work each way.
  const Bytes src = text_like(3000000, 30);
  write_file(dir.file("src"), src);
  zem::RunSettings fast = quiet();
  fast.sse_depth = 1;
  fast.model_order = 6;
  const Result packed = encode(src, fast);
  ASSERT_EQ(packed.status, 0);
  write_file(dir.file("packed"), packed.output);

  struct Case {
    int signal;
    std::vector<std::string> args;
    bool output_existed;
  };
  const Case cases[] = {
      {SIGINT, {"/q", "src", "out"}, false},
      {SIGTERM, {"/q", "/f", "src", "out"}, true},
      {SIGTERM, {"/q", "/d", "packed", "out"}, false},
      {SIGINT, {"/q", "/f", "/d", "packed", "out"}, true},
  };
  const std::string out = dir.file("out");
  auto files = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()),
                         std::filesystem::directory_iterator{});
  };
  for (const Case& c : cases) {
    if (c.output_existed) write_file(out, Bytes{'o', 'l', 'd'});
    else std::remove(out.c_str());
    const auto before = files();
    // Signalled once the run has created its temporary output and is coding.
    const Outcome o = run_zem(dir.path(), c.args, c.signal, 5000, [&] {
      if (files() == before) return false;
      usleep(300000);
      return true;
    });
    EXPECT_EQ(o.status, 128 + c.signal) << c.args[1] << ": " << o.out;
    EXPECT_EQ(files(), before) << "signal " << c.signal << ", " << c.args[1];
    if (c.output_existed) EXPECT_EQ(read_file(out), (Bytes{'o', 'l', 'd'}));
    else EXPECT_FALSE(exists(out)) << "signal " << c.signal << ", " << c.args[1];
  }
}

}  // namespace
}  // namespace zem_rel

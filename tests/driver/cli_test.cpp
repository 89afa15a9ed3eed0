// The command-line program, run in a temporary folder: messages, exit
// statuses, names, files left behind.
#include <sys/resource.h>

#include <cstring>

#include "driver/driver.h"
#include "support.h"

namespace zem_test {
namespace {

const std::string kBanner = zem::banner_text();
const std::string kUsage = zem::kUsageText;

class Cli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  Outcome zem(const std::vector<std::string>& args) { return run_zem(dir.path(), args); }
  std::vector<std::string> listing() const { return zem_test::listing(dir.path()); }
  TempDir dir;
};

TEST_F(Cli, UsageHelpAndVersion) {
  Outcome r = zem({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + kUsage);
  r = zem({"/q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  // Help: the usage text as it stands, then the real ranges and defaults.
  for (const char* help : {"--help", "-h", "/H"}) {
    r = zem({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.out, kBanner + kUsage + zem::kHelpText) << help;
    EXPECT_TRUE(r.err.empty()) << help;
  }
  for (const char* fact : {"0..2048 (default 33", "0..255 (default 255)", "1..4000 (default 3200)",
                           "/e ", "/f ", "/w#", "--force", ".zem", ".unp", "64 MB",
                           "128+N", "0 = one per core (default 1)", "1..2047 (default 24)",
                           "--stdout", "tar -I"})
    EXPECT_NE(r.out.find(fact), std::string::npos) << fact;
  for (const char* version : {"--version", "-V"}) {
    r = zem({version});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(zem::version_line()) + kBanner);
    EXPECT_EQ(r.out.rfind("zem 0.", 0), 0u) << r.out;
  }
}

TEST_F(Cli, BadOptionsStopBeforeAnyFile) {
  write_file(dir.file("src"), to_bytes("hello"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/m0", "src"}, "Invalid dictionary size setting.\n"},
      {{"/m", "src"}, "Invalid dictionary size setting.\n"},
      {{"/o2049", "src"}, "Invalid order setting.\n"},
      {{"/s256", "src"}, "Invalid SSE depth setting."},
      {{"/w64000", "src"}, "Invalid init window size.\n"},
      {{"/x", "/q", "src"}, "Invalid option.\n"},  // the later /q does not yet hold
      {{"-z", "src"}, "Invalid option.\n"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = zem(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, kBanner + message) << args[0];
  }
  const Outcome q = zem({"/q", "/o-1", "src"});
  EXPECT_EQ(q.out, "Invalid order setting.\n");
  EXPECT_EQ(listing(), std::vector<std::string>({"src"}));
}

TEST_F(Cli, FileFailures) {
  write_file(dir.file("book.zem"), to_bytes("not really"));
  std::filesystem::create_directory(dir.file("folder"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"missing"}, "Cannot open source file.\n"},
      {{"folder"}, "Source file is not a regular file.\n"},
      {{"/dev/null"}, "Source file is not a regular file.\n"},
      {{"book.zem", "no/such/folder/out"}, "Cannot create output file.\n"},
      {{"book.zem"}, "Output file is the same as the source file.\n"},
      {{"book.zem", "./book.zem"}, "Output file is the same as the source file.\n"},
      {{"book.zem", std::string(256, 'n')}, "File name too long.\n"},
  };
  for (const auto& [args, message] : cases) {
    const Outcome r = zem(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, kBanner + message) << args[0];
  }
  EXPECT_EQ(read_file(dir.file("book.zem")), to_bytes("not really"));
  EXPECT_EQ(listing(), std::vector<std::string>({"book.zem", "folder"}));

  // A source whose default name does not fit the name buffer.
  const std::string long_name(252, 'n');
  write_file(dir.file(long_name), to_bytes("x"));
  const Outcome r = zem({long_name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "File name too long.\n");
}

TEST_F(Cli, EmptyAndOneByteFilesExactly) {
  write_file(dir.file("empty"), {});
  write_file(dir.file("one.txt"), {0x7A});
  Outcome r = zem({"empty"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner +
                       " \xFE Encoding...\n \xFE  Input file: \"empty\"\n"
                       " \xFE Output file: \"empty.zem\"\n"
                       "\rInp=0/0 Out=4 M0/0/3200\t\n"
                       "You'd just wasted 0.000s; 0k of reserved memory left unused.\n\n");
  EXPECT_EQ(read_file(dir.file("empty.zem")), Bytes({0, 0, 0, 0}));
  r = zem({"/d", "empty.zem"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(dir.file("empty.unp")));
  EXPECT_TRUE(read_file(dir.file("empty.unp")).empty());

  r = zem({"/q", "/m77", "one.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\rInp=1/1 Out=5 M0/0/77\t\n");
  EXPECT_EQ(read_file(dir.file("one.zem")), Bytes({1, 0, 0, 0, 0x7A}));
  r = zem({"/D", "one.zem", "back"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner +
                       " \xFE Decoding...\n \xFE  Input file: \"one.zem\"\n"
                       " \xFE Output file: \"back\"\n"
                       "\rInp=1/1 Out=5 M0/0/3200\t\n"
                       "You'd just wasted 0.000s; 0k of reserved memory left unused.\n\n");
  EXPECT_EQ(read_file(dir.file("back")), Bytes({0x7A}));
}

TEST_F(Cli, RoundTripNamesAndPaths) {
  const Bytes data = call_heavy(30000, 21);
  write_file(dir.file("prog.exe"), data);
  TempDir elsewhere;
  // An absolute source path; the output lands in the current folder.
  Outcome r = run_zem(elsewhere.path(), {"/q", dir.file("prog.exe")});
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(exists(elsewhere.file("prog.zem")));
  // Options after the source are names; a third name is ignored.
  r = run_zem(elsewhere.path(), {"-q", "-d", "prog.zem", "-d", "ignored"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(elsewhere.file("-d")), data);
  EXPECT_FALSE(exists(elsewhere.file("ignored")));
  // "--" lets a name that looks like an option through.
  r = run_zem(elsewhere.path(), {"/q", "/d", "--", "-d", "again"});
  EXPECT_EQ(r.status, 1);  // "-d" is not a compressed file: its header is damaged
  EXPECT_EQ(r.out, "Compressed file is damaged.\n");
  EXPECT_FALSE(exists(elsewhere.file("again")));
  // Settings given while decoding do not change the bytes.
  r = run_zem(elsewhere.path(), {"/q", "/d", "/o3", "/m1", "/s0", "/w0", "/e", "prog.zem", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(elsewhere.file("x")), data);
}

TEST_F(Cli, DamagedHeadersLeaveNoOutput) {
  write_file(dir.file("src"), text_like(5000, 22));
  ASSERT_EQ(zem({"/q", "src", "good.zem"}).status, 0);
  const Bytes good = read_file(dir.file("good.zem"));
  auto with = [&](size_t offset, std::vector<uint8_t> bytes) {
    Bytes b = good;
    for (size_t i = 0; i < bytes.size(); ++i) b[offset + i] = bytes[i];
    return b;
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"3 bytes", Bytes(good.begin(), good.begin() + 3)},
      {"header cut", Bytes(good.begin(), good.begin() + 10)},
      {"one-byte file cut", Bytes({1, 0, 0, 0})},
      {"window 0", with(13, {0, 0})},
      {"window 1001", with(13, {0xE9, 0x03})},
      {"order 2049", with(5, {0x01, 0x08})},
      {"init window 64000", with(10, {0x00, 0xFA})},
      {"length 2^31", with(0, {0, 0, 0, 0x80})},
      {"node memory 4000", with(7, {0xA0, 0x0F})},
      {"trailer changed", with(good.size() - 1, {uint8_t(good.back() ^ 0x10)})},
  };
  for (const auto& [what, file] : cases) {
    write_file(dir.file("bad.zem"), file);
    Outcome r = zem({"/q", "/d", "bad.zem"});
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "Compressed file is damaged.\n") << what;
    EXPECT_EQ(r.err, "zem: bad.zem: not a complete file written by zem, or damaged\n") << what;
    EXPECT_FALSE(exists(dir.file("bad.unp"))) << what;
    // An output that exists and may be replaced is replaced only by a
    // finished one: a failed run leaves it as it was.
    write_file(dir.file("bad.unp"), to_bytes("old"));
    r = zem({"/q", "/f", "/d", "bad.zem"});
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "Compressed file is damaged.\n") << what;
    EXPECT_EQ(read_file(dir.file("bad.unp")), to_bytes("old")) << what;
    std::filesystem::remove(dir.file("bad.unp"));
  }
  EXPECT_EQ(listing(), std::vector<std::string>({"bad.zem", "good.zem", "src"}));
}

TEST_F(Cli, DevicesAreWrittenButNeverRemoved) {
  write_file(dir.file("one"), {0x41});
  write_file(dir.file("text"), text_like(3000, 23));
  for (const char* src : {"one", "text"}) {
    Outcome r = zem({"/q", src, "/dev/full"});
    EXPECT_EQ(r.status, 1) << src;
    EXPECT_EQ(r.out.substr(r.out.size() - 26), "Cannot write output file.\n") << src;
    struct stat st;
    ASSERT_EQ(stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  ASSERT_EQ(zem({"/q", "text", "text.zem"}).status, 0);
  Outcome r = zem({"/q", "/d", "text.zem", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  r = zem({"/q", "text", "/dev/null"});
  EXPECT_EQ(r.status, 0);
  // A failed run on a device output leaves the device alone.
  write_file(dir.file("bad.zem"), Bytes({9, 0, 0}));
  r = zem({"/q", "/d", "bad.zem", "/dev/null"});
  EXPECT_EQ(r.status, 1);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Every stop signal, while encoding and while decoding: the process exits
// with 128 + the signal, and the folder holds what it held before.
TEST_F(Cli, StopSignalsRemoveTheOutput) {
  // Each run takes a few seconds; it is stopped a moment after it began.
  // Random bytes cost the most per byte, and the run under a CPU-time limit
  // of one second below must outlast it: 1.2 MB take some 2.5 s to encode
  // and 2 s to decode at /s0 /o2 on a recent machine.
  write_file(dir.file("big"), random_bytes(1200000, 24));
  write_file(dir.file("old"), to_bytes("old"));
  ASSERT_EQ(zem({"/q", "/s0", "/o2", "big", "big.zem"}).status, 0);
  const std::vector<std::string> before = listing();
  struct Case {
    int sig;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {SIGHUP, {"/q", "big", "out"}},
      {SIGQUIT, {"/q", "/f", "big", "old"}},
      {SIGINT, {"/q", "/d", "big.zem", "out"}},
      {SIGTERM, {"/q", "/f", "/d", "big.zem", "old"}},
      {SIGUSR1, {"/q", "big", "out"}},  // the others that end a process by default
      {SIGALRM, {"/q", "/d", "big.zem", "out"}},
  };
  for (const Case& c : cases) {
    bool seen = false;  // the temporary output appeared
    const Outcome r = run_zem(dir.path(), c.args, [&](pid_t pid) {
      for (int i = 0; i < 500 && !seen; ++i) {
        seen = listing().size() > before.size();
        usleep(10000);
      }
      usleep(200000);
      kill(pid, c.sig);
    });
    EXPECT_TRUE(seen) << c.sig;
    EXPECT_EQ(r.status, 128 + c.sig);  // an exit of its own, not death by the signal
    EXPECT_EQ(listing(), before) << c.sig;
    EXPECT_EQ(read_file(dir.file("old")), to_bytes("old")) << c.sig;
  }
  // A CPU-time limit (ulimit -St 1) signals the run itself.
  RunOptions limited;
  limited.in_child = [] {
    const struct rlimit limit = {1, RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &limit);
  };
  const Outcome r = run_zem_with(dir.path(), {"/q", "/f", "big", "old"}, limited);
  EXPECT_EQ(r.status, 128 + SIGXCPU);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(dir.file("old")), to_bytes("old"));
}

// The bullet is the byte 0xFE, except on a terminal with a UTF-8 locale.
TEST_F(Cli, BulletOnATerminal) {
  write_file(dir.file("empty"), {});
  for (const char* lang : {"C.UTF-8", "C"}) {
    const Outcome r = run_zem_on_terminal(dir.path(), {"/f", "empty"}, [lang] {
      unsetenv("LC_ALL");
      unsetenv("LC_CTYPE");
      setenv("LANG", lang, 1);
    });
    EXPECT_EQ(r.status, 0);
    const bool utf8 = std::strcmp(lang, "C") != 0;
    EXPECT_EQ(r.out.find(" \xE2\x96\xA0 Encoding...") != std::string::npos, utf8) << lang;
    EXPECT_EQ(r.out.find(" \xFE Encoding...") != std::string::npos, !utf8) << lang;
  }
}

}  // namespace
}  // namespace zem_test

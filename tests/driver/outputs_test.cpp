// The program's files as a user meets them, in a temporary folder: outputs
// that already exist, permissions and times, links, standard output, write
// failures, sources that are not what they seem, damage found early, two
// runs into one destination, and the causes printed on standard error.
#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>

#include "driver/driver.h"
#include "common/sanitizer.h"
#include "support.h"

namespace zem_test {
namespace {

const std::string kBanner = zem::banner_text();

class Outputs : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  Outcome zem(const std::vector<std::string>& args) { return run_zem(dir.path(), args); }
  Outcome zem_with(const std::vector<std::string>& args, const RunOptions& o) {
    return run_zem_with(dir.path(), args, o);
  }
  std::vector<std::string> files() const { return listing(dir.path()); }
  // Encodes `source` quietly into `packed`, which must not exist yet.
  void pack(const std::string& source, const std::string& packed) {
    const Outcome r = zem({"/q", source, packed});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  TempDir dir;
};

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(Outputs, AnExistingOutputIsRefusedUnlessForced) {
  write_file(dir.file("a.txt"), to_bytes("the first file"));
  write_file(dir.file("b.txt"), to_bytes("the second file"));
  // zem *.txt: the second file is taken as the destination.
  Outcome r = zem({"a.txt", "b.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Output file already exists.\n");
  EXPECT_EQ(r.err, "zem: b.txt: already exists (use -f to overwrite)\n");
  EXPECT_EQ(read_file(dir.file("b.txt")), to_bytes("the second file"));

  // Arguments swapped: the compressed file is the only copy.
  pack("a.txt", "notes.zem");
  const Bytes notes = read_file(dir.file("notes.zem"));
  r = zem({"/q", "/d", "b.txt", "notes.zem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Output file already exists.\n");
  EXPECT_EQ(read_file(dir.file("notes.zem")), notes);

  // Two sources with one default name.
  write_file(dir.file("book.txt"), text_like(3000, 31));
  write_file(dir.file("book.pdf"), call_heavy(3000, 32));
  ASSERT_EQ(zem({"/q", "book.txt"}).status, 0);
  const Bytes first = read_file(dir.file("book.zem"));
  r = zem({"/q", "book.pdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(dir.file("book.zem")), first);

  // Each spelling of the permission replaces it with a finished output.
  for (const char* force : {"-f", "/F", "--force"}) {
    const bool pdf = std::strcmp(force, "/F") != 0;
    r = zem({force, "/q", pdf ? "book.pdf" : "book.txt"});
    EXPECT_EQ(r.status, 0) << force << r.err;
    EXPECT_TRUE(r.err.empty()) << force << r.err;
    r = zem({"/q", "/d", "/f", "book.zem", "back"});
    ASSERT_EQ(r.status, 0) << force;
    EXPECT_EQ(read_file(dir.file("back")), read_file(dir.file(pdf ? "book.pdf" : "book.txt")));
  }
  // Nothing but the files named above: no temporary file stayed behind.
  EXPECT_EQ(files(), std::vector<std::string>({"a.txt", "b.txt", "back", "book.pdf", "book.txt",
                                               "book.zem", "notes.zem"}));
}

TEST_F(Outputs, PermissionsAndTimeFollowTheSource) {
  struct Case {
    mode_t source_mode;
    mode_t umask_in_run;
    mode_t expected;
  };
  const Case cases[] = {
      {0600, 022, 0600},  // a private file stays private
      {0644, 022, 0644},
      {0755, 027, 0750},  // the umask still applies
      {04755, 0, 0755},   // never a set-user-id bit
  };
  const struct timespec when[2] = {{1000000000, 0}, {1234567890, 123456789}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string src = "src" + std::to_string(n++);
    write_file(dir.file(src), text_like(2000, 33));
    ASSERT_EQ(chmod(dir.file(src).c_str(), c.source_mode), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file(src).c_str(), when, 0), 0);
    RunOptions o;
    const mode_t mask = c.umask_in_run;
    o.in_child = [mask] { umask(mask); };
    ASSERT_EQ(zem_with({"/q", src, src + ".zem"}, o).status, 0);
    ASSERT_EQ(zem_with({"/q", "/d", src + ".zem", src + ".unp"}, o).status, 0);
    for (const std::string& out : {src + ".zem", src + ".unp"}) {
      struct stat st;
      ASSERT_EQ(stat(dir.file(out).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.expected) << out;
      EXPECT_EQ(st.st_mtim.tv_sec, when[1].tv_sec) << out;
      EXPECT_EQ(st.st_mtim.tv_nsec, when[1].tv_nsec) << out;
    }
  }
  // A wider file replaced with -f takes the source's bits, not its own.
  write_file(dir.file("wide"), to_bytes("old"));
  chmod(dir.file("wide").c_str(), 0666);
  ASSERT_EQ(zem({"/q", "/f", "src0", "wide"}).status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.file("src1").c_str(), 4321, 4322), 0);
    ASSERT_EQ(zem({"/q", "src1", "owned.zem"}).status, 0);
    ASSERT_EQ(stat(dir.file("owned.zem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
}

TEST_F(Outputs, LinksLeadToTheFileTheyName) {
  const Bytes data = text_like(2500, 34);
  write_file(dir.file("src"), data);
  std::filesystem::create_directory(dir.file("sub"));
  write_file(dir.file("sub/target"), to_bytes("old"));
  std::filesystem::create_symlink("sub/target", dir.file("link"));
  std::filesystem::create_symlink("made", dir.file("dangling"));

  // The file the link names exists: refused without -f, replaced with it.
  EXPECT_EQ(zem({"/q", "src", "link"}).status, 1);
  EXPECT_EQ(read_file(dir.file("sub/target")), to_bytes("old"));
  ASSERT_EQ(zem({"/q", "/f", "src", "link"}).status, 0);
  ASSERT_EQ(zem({"/q", "/d", "sub/target", "back"}).status, 0);
  EXPECT_EQ(read_file(dir.file("back")), data);
  // A dangling link: its target is made.
  ASSERT_EQ(zem({"/q", "src", "dangling"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.file("made")));
  // The links stay links, and the temporary files went into the target's folder.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling")));
  EXPECT_EQ(files(), std::vector<std::string>({"back", "dangling", "link", "made", "src", "sub"}));
  EXPECT_EQ(listing(dir.file("sub")), std::vector<std::string>({"target"}));
}

TEST_F(Outputs, StandardOutputAsTheDestination) {
  const Bytes data = call_heavy(20000, 35);
  write_file(dir.file("src"), data);
  pack("src", "src.zem");

  // A decode redirected to a file: the file holds the data and nothing else.
  RunOptions to_file;
  to_file.stdout_file = dir.file("redirected");
  Outcome r = zem_with({"/d", "src.zem", "/dev/stdout"}, to_file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("redirected")), data);
  EXPECT_TRUE(contains(r.err, "Decoding...")) << r.err;
  EXPECT_TRUE(contains(r.err, "You'd just wasted")) << r.err;
  // Into a pipe.
  r = zem({"/d", "src.zem", "/dev/stdout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(to_bytes(r.out), data);
  // Encoding seeks back to the header: a file will do, a pipe is refused
  // before anything is written.
  to_file.stdout_file = dir.file("packed");
  r = zem_with({"/q", "src", "/dev/stdout"}, to_file);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("packed")), read_file(dir.file("src.zem")));
  r = zem({"src", "/dev/stdout"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err,
            kBanner +
                "Output file is not seekable.\n"
                "zem: /dev/stdout: Illegal seek (encoding rewrites the header at its end)\n");
  // A pipe whose reader has gone: a failed write, reported.
  RunOptions gone;
  gone.stdout_reader_gone = true;
  r = zem_with({"/q", "/d", "src.zem", "/dev/stdout"}, gone);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Cannot write output file.\nzem: /dev/stdout: Broken pipe\n"))
      << r.err;
  EXPECT_EQ(files(), std::vector<std::string>({"packed", "redirected", "src", "src.zem"}));
}

// A console that cannot be written does not stop the run, nor lands in the
// output.
TEST_F(Outputs, AConsoleThatCannotBeWritten) {
  const Bytes data = text_like(30000, 36);
  write_file(dir.file("src"), data);
  RunOptions gone, closed;
  gone.stdout_reader_gone = true;
  closed.stdout_closed = true;
  for (const RunOptions* o : {&gone, &closed}) {
    std::filesystem::remove(dir.file("src.zem"));
    std::filesystem::remove(dir.file("back"));
    Outcome r = zem_with({"src"}, *o);
    EXPECT_EQ(r.status, 0) << r.err;
    r = zem_with({"/d", "src.zem", "back"}, *o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("back")), data);
  }
}

TEST_F(Outputs, WriteFailuresReportAndLeaveNothing) {
  write_file(dir.file("src"), random_bytes(100000, 37));
  pack("src", "src.zem");
  const std::vector<std::string> before = files();
  RunOptions small_files;
  small_files.in_child = [] {
    const struct rlimit limit = {20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/q", "src", "out"}, {"/q", "/d", "src.zem", "out"}}) {
    const Outcome r = zem_with(args, small_files);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_TRUE(r.out.ends_with("Cannot write output file.\n")) << r.out;
    EXPECT_EQ(r.err, "zem: out: File too large\n");
    EXPECT_EQ(files(), before);
  }
  const Outcome r = zem({"/q", "src", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zem: /dev/full: No space left on device\n");
}

// The furthest position a run's progress lines showed.
long furthest_position(const std::string& console) {
  long furthest = -1;
  for (size_t at = console.find("Inp="); at != std::string::npos;
       at = console.find("Inp=", at + 1))
    furthest = std::max(furthest, std::strtol(console.c_str() + at + 4, nullptr, 10));
  return furthest;
}

// A write that fails stops the run at the buffer it failed on, not once the
// whole source is coded. With a budget of one chunk the model restarts
// often, and each restart prints its position even with /q, so how far a
// run went shows whatever the machine's speed.
TEST_F(Outputs, AWriteFailureStopsTheRunWhereItHappens) {
  const size_t n = 1000000;
  write_file(dir.file("random"), random_bytes(n, 45));
  write_file(dir.file("text"), text_like(n, 46));
  ASSERT_EQ(zem({"/q", "/m2", "/s0", "text", "text.zem"}).status, 0);
  RunOptions small_files;
  small_files.in_child = [] {
    const struct rlimit limit = {20000, 20000};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/q", "/m2", "/s0", "random", "out"},
        {"/q", "/d", "text.zem", "out"}}) {
    const Outcome r = zem_with(args, small_files);
    const std::string what = args[args.size() - 2];
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_TRUE(r.out.ends_with("Cannot write output file.\n")) << what;
    EXPECT_GT(furthest_position(r.out), 0) << what << ": no restart before the failure";
    EXPECT_LT(furthest_position(r.out), long(n / 4)) << what;
    EXPECT_FALSE(exists(dir.file("out")));
  }
}

TEST_F(Outputs, SourcesThatAreNotWhatTheySeem) {
  // A FIFO without a writer is refused at once, not waited on.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  RunOptions bounded;
  bounded.in_child = [] { alarm(20); };
  Outcome r = zem_with({"fifo"}, bounded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner + "Source file is not a regular file.\n");
  EXPECT_EQ(r.err, "zem: fifo: a FIFO, not a regular file\n");
  // A /proc file measures 0 bytes and reads more.
  r = zem_with({"/q", "/proc/self/status", "status.zem"}, bounded);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Source file changed while reading.\n");
  EXPECT_FALSE(exists(dir.file("status.zem")));

  // A source appended to while it is read.
  write_file(dir.file("growing"), random_bytes(200000, 38));
  const std::vector<std::string> before = files();
  RunOptions grow;
  grow.while_running = [&](pid_t) {
    // Once the temporary output holds coded bytes, the source has been measured.
    auto coding = [&] {
      std::error_code ec;
      for (const std::string& name : files())
        if (name.starts_with(".growing") && std::filesystem::file_size(dir.file(name), ec) > 0 &&
            !ec)
          return true;
      return false;
    };
    for (int i = 0; i < 1000 && !coding(); ++i) usleep(5000);
    std::ofstream(dir.file("growing"), std::ios::app) << "more";
  };
  r = zem_with({"/q", "growing"}, grow);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Source file changed while reading.\n");
  EXPECT_EQ(r.err, "zem: growing: its size changed while it was read\n");
  EXPECT_EQ(files(), before);
}

TEST_F(Outputs, DamageIsFoundAndLeavesNothing) {
  write_file(dir.file("src"), random_bytes(50000, 39));  // about 50 KB compressed too
  pack("src", "src.zem");
  const Bytes good = read_file(dir.file("src.zem"));
  // Cut by exactly its check.
  write_file(dir.file("cut.zem"), Bytes(good.begin(), good.end() - 4));
  Outcome r = zem({"/q", "/d", "cut.zem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Compressed file is damaged.\n");
  EXPECT_FALSE(exists(dir.file("cut.unp")));

  // A header claiming 2^31 - 1 bytes over a body coded for 50000: the
  // decoder stops where it would read the check as coded data.
  Bytes claim = good;
  claim[0] = claim[1] = claim[2] = 0xFF;
  claim[3] = 0x7F;
  write_file(dir.file("claim.zem"), claim);
  const auto start = std::chrono::steady_clock::now();
  r = zem({"/q", "/d", "claim.zem"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Compressed file is damaged.\n");
  EXPECT_FALSE(exists(dir.file("claim.unp")));
  std::printf("a header claiming 2^31 - 1 bytes over %zu bytes failed after %lld ms\n", good.size(),
              static_cast<long long>(ms));
  EXPECT_EQ(files(), std::vector<std::string>({"claim.zem", "cut.zem", "src", "src.zem"}));
}

// Two runs into one destination at once: a failing one never removes what
// the other finished, and without -f the second to finish does not replace
// the first.
TEST_F(Outputs, TwoRunsIntoOneDestination) {
  const Bytes small = text_like(5000, 40);
  write_file(dir.file("small"), small);
  write_file(dir.file("large"), random_bytes(200000, 41));
  pack("small", "small.zem");
  pack("large", "large.zem");
  Bytes late_damage = read_file(dir.file("large.zem"));
  late_damage[late_damage.size() - 6] ^= 0x55;
  write_file(dir.file("damaged.zem"), late_damage);

  // The damaged decode starts first and fails last.
  Outcome quick;
  RunOptions alongside;
  alongside.while_running = [&](pid_t) { quick = zem({"/q", "/d", "small.zem", "out"}); };
  Outcome failing = zem_with({"/q", "/d", "damaged.zem", "out"}, alongside);
  EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.out, "Compressed file is damaged.\n");
  EXPECT_EQ(read_file(dir.file("out")), small);

  // Both succeed: the one that finishes second is refused.
  std::filesystem::remove(dir.file("out"));
  alongside.while_running = [&](pid_t) { quick = zem({"/q", "/d", "small.zem", "out"}); };
  const Outcome slow = zem_with({"/q", "/d", "large.zem", "out"}, alongside);
  EXPECT_EQ(quick.status, 0);
  EXPECT_EQ(slow.status, 1);
  EXPECT_TRUE(slow.out.ends_with("Output file already exists.\n")) << slow.out;
  EXPECT_EQ(read_file(dir.file("out")), small);
  EXPECT_EQ(files(), std::vector<std::string>(
                         {"damaged.zem", "large", "large.zem", "out", "small", "small.zem"}));
}

TEST_F(Outputs, CausesOnStandardError) {
  write_file(dir.file("src"), text_like(1000, 42));
  std::filesystem::create_directory(dir.file("folder"));
  std::filesystem::create_symlink("nowhere/x", dir.file("lost"));
  std::filesystem::create_symlink("loop", dir.file("loop"));
  const std::string too_long(256, 'n');
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"src", "folder"}, "Cannot create output file.\n", "zem: folder: Is a directory\n"},
      {{"src", "missing/out"},
       "Cannot create output file.\n",
       "zem: missing/out: No such file or directory\n"},
      {{"src", "lost"}, "Cannot create output file.\n", "zem: lost: No such file or directory\n"},
      {{"src", ""}, "Cannot create output file.\n", "zem: : No such file or directory\n"},
      {{"src", "loop"},
       "Cannot create output file.\n",
       "zem: loop: Too many levels of symbolic links\n"},
      {{"src", too_long}, "File name too long.\n", "zem: " + too_long + ": File name too long\n"},
      {{"absent"}, "Cannot open source file.\n", "zem: absent: No such file or directory\n"},
      {{"folder"}, "Source file is not a regular file.\n", "zem: folder: Is a directory\n"},
      {{"src", "src"},
       "Output file is the same as the source file.\n",
       "zem: src: is the source file\n"},
      {{"/x", "src"}, "Invalid option.\n", "zem: unknown option '/x' (see --help)\n"},
      {{"/m0", "src"},
       "Invalid dictionary size setting.\n",
       "zem: '/m0': the memory budget is 1..4000 MB (see --help)\n"},
      {{}, zem::kUsageText, "zem: no source file given (see --help)\n"},
  };
  for (const Case& c : cases) {
    const Outcome r = zem(c.args);
    const std::string what = c.args.empty() ? "no arguments" : c.args.back();
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, kBanner + c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
  // Nothing is added on success.
  const Outcome r = zem({"/q", "src"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

// A run reserves the address space it can use, not the whole 4 GiB range.
TEST_F(Outputs, AnAddressSpaceLimitWithASmallBudget) {
  if (under_sanitizer()) GTEST_SKIP() << "the sanitizers' shadow memory exceeds any such limit";
  const Bytes data = text_like(1 << 20, 44);
  write_file(dir.file("src"), data);
  RunOptions limited;
  limited.in_child = [] {
    const struct rlimit limit = {rlim_t{1} << 30, rlim_t{1} << 30};  // ulimit -v 1048576
    setrlimit(RLIMIT_AS, &limit);
  };
  Outcome r = zem_with({"/q", "/m64", "src", "src.zem"}, limited);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = zem_with({"/q", "/d", "src.zem", "back"}, limited);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(dir.file("back")), data);
}

// Only the system limits the names: a long path of short components works,
// for a given destination as for a default name.
TEST_F(Outputs, LongPathsAreTheSystemsBusiness) {
  std::string path;
  for (int i = 0; i < 12; ++i) path += std::string(40, char('a' + i)) + "/";
  std::filesystem::create_directories(dir.file(path));
  const Bytes data = text_like(1000, 43);
  write_file(dir.file(path + "source.txt"), data);
  ASSERT_GT(dir.file(path).size(), 480u);
  ASSERT_EQ(zem({"/q", path + "source.txt", path + "packed"}).status, 0);
  ASSERT_EQ(zem({"/q", "/d", path + "packed"}).status, 0);
  EXPECT_EQ(read_file(dir.file("packed.unp")), data);
}

}  // namespace
}  // namespace zem_test

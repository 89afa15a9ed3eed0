// The program with pipes, standard input and output, threads and tar: the
// block stream as a user meets it, run through the shell.

#include <cstring>

#include "driver/driver.h"
#include "support.h"

namespace zem_test {
namespace {

class StreamCli : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // Runs `script` with sh in the folder, $ZEM naming the program; its
  // standard error is kept in `err`. Returns the script's exit status.
  int sh(const std::string& script) {
    write_file(dir.file("run.sh"), to_bytes("set -e\n" + script + "\n"));
    const std::string command = "cd '" + dir.path() + "' && ZEM='" + ZEM_BINARY +
                                "' sh run.sh </dev/null >run.out 2>run.err";
    const int ws = std::system(command.c_str());
    err = to_string(read_file(dir.file("run.err")));
    std::filesystem::remove(dir.file("run.sh"));
    std::filesystem::remove(dir.file("run.out"));
    std::filesystem::remove(dir.file("run.err"));
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000;
  }
  Bytes file(const std::string& name) const { return read_file(dir.file(name)); }
  bool is_block_stream(const std::string& name) const {
    const Bytes b = file(name);
    return zem::starts_block_stream(b.data(), b.size());
  }

  TempDir dir;
  std::string err;
};

Bytes mixed_source(size_t n) {
  Bytes b = text_like(n / 2, 7);
  const Bytes c = call_heavy(n - b.size(), 8);
  b.insert(b.end(), c.begin(), c.end());
  return b;
}

// Standard input to standard output both ways, "-" as either name, and a
// plain file read back through a pipe; the data alone on standard output.
TEST_F(StreamCli, PipesBothWays) {
  const Bytes src = mixed_source(70000);
  write_file(dir.file("src"), src);
  ASSERT_EQ(sh("cat src | $ZEM /s4 /o8 -c > a.zem"), 0) << err;
  EXPECT_TRUE(is_block_stream("a.zem"));
  EXPECT_NE(err.find("Encoding..."), std::string::npos) << err;  // the console on stderr
  EXPECT_NE(err.find("zem: 70000 -> "), std::string::npos) << err;

  ASSERT_EQ(sh("$ZEM -cd a.zem | cmp - src"), 0) << err;
  ASSERT_EQ(sh("$ZEM -c -d < a.zem > b1 && cmp b1 src"), 0) << err;
  ASSERT_EQ(sh("cat a.zem | $ZEM -d - b2 && cmp b2 src"), 0) << err;
  ASSERT_EQ(sh("$ZEM /d a.zem - > b3 && cmp b3 src"), 0) << err;
  // The same options from a file and from a pipe: the same stream.
  ASSERT_EQ(sh("$ZEM /s4 /o8 - a2.zem < src && cmp a.zem a2.zem"), 0) << err;

  // A plain file, which names its length up front, through a pipe.
  ASSERT_EQ(sh("$ZEM /s4 /o8 src p.zem && cat p.zem | $ZEM -cd > b4 && cmp b4 src"), 0) << err;
  EXPECT_FALSE(is_block_stream("p.zem"));
}

// /q with the data on standard output prints nothing at all, on either
// stream; a failure still says why.
TEST_F(StreamCli, QuietOnStandardOutput) {
  write_file(dir.file("src"), text_like(5000, 2));
  ASSERT_EQ(sh("$ZEM /q /s2 -c src > a.zem && $ZEM -cdq a.zem > back && cmp back src"), 0);
  EXPECT_EQ(err, "");
  write_file(dir.file("junk.zem"), Bytes(zem::kBlockMagic, zem::kBlockMagic + 4));
  EXPECT_NE(sh("$ZEM -cdq junk.zem > back"), 0);
  EXPECT_NE(err.find("Compressed file is damaged.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("zem: "), std::string::npos) << err;
}

// The bytes depend on the options, not on the threads: /t1, /t3 and /t0
// (one per core) write the same stream, and any of them decodes it.
TEST_F(StreamCli, SameBytesForEveryThreadCount) {
  write_file(dir.file("src"), mixed_source((2u << 20) + 1000));  // three blocks of 1 MiB
  ASSERT_EQ(sh("for t in 1 3 0; do $ZEM /q /s1 /o3 /b1 /t$t src s$t.zem; done\n"
               "cmp s1.zem s3.zem && cmp s1.zem s0.zem"),
            0)
      << err;
  EXPECT_TRUE(is_block_stream("s1.zem"));
  ASSERT_EQ(sh("cat src | $ZEM /q /s1 /o3 /b1 /t2 -c > piped.zem && cmp s1.zem piped.zem"), 0)
      << err;
  ASSERT_EQ(sh("$ZEM /q /d /t0 s1.zem back && cmp back src"), 0) << err;
  // A file of one block takes one thread whatever /t asks.
  ASSERT_EQ(sh("$ZEM /s1 /o3 /t0 src one.zem"), 0) << err;
  EXPECT_NE(err.find(" bytes in 1 block, "), std::string::npos) << err;
  EXPECT_NE(err.find("s on 1 thread\n"), std::string::npos) << err;
  // /t alone chooses the block stream; no new option keeps the plain format.
  ASSERT_EQ(sh("$ZEM /q /s1 /o3 src plain.zem"), 0) << err;
  EXPECT_FALSE(is_block_stream("plain.zem"));
  ASSERT_EQ(sh("$ZEM /q /s1 /o3 /t1 src t1.zem"), 0) << err;
  EXPECT_TRUE(is_block_stream("t1.zem"));
}

// A source that fills its blocks exactly, and blocks of one MiB plus one
// byte: the last block holds a single byte.
TEST_F(StreamCli, BlockEdgesThroughTheProgram) {
  const std::pair<size_t, const char*> cases[] = {{2u << 20, "exact"}, {(1u << 20) + 1, "one"}};
  for (const auto& [length, name] : cases) {
    Bytes src = text_like(length, 11);
    write_file(dir.file(name), src);
    ASSERT_EQ(sh(std::string("$ZEM /q /s1 /o3 /b1 /t2 ") + name + " s.zem && $ZEM /q /d /t2 s.zem " +
                 "back && cmp back " + name + " && rm s.zem back"),
              0)
        << name << ": " << err;
  }
}

// Damaged or cut block streams: status 1, the message, no output left.
TEST_F(StreamCli, DamagedStreamLeavesNothing) {
  write_file(dir.file("src"), text_like(30000, 4));
  ASSERT_EQ(sh("$ZEM /q /s2 /o5 /b1 /t2 src s.zem"), 0) << err;
  Bytes s = file("s.zem");
  const Bytes cut(s.begin(), s.end() - 5);
  Bytes flipped = s;
  flipped[s.size() - 2] ^= 0x40;  // the whole source's CRC
  write_file(dir.file("cut.zem"), cut);
  write_file(dir.file("flip.zem"), flipped);
  for (const char* name : {"cut.zem", "flip.zem"}) {
    EXPECT_EQ(sh(std::string("$ZEM /d /t2 ") + name + " out.unp"), 1) << name;
    EXPECT_NE(err.find("zem: "), std::string::npos) << name << ": " << err;
    EXPECT_FALSE(exists(dir.file("out.unp"))) << name;
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>({"cut.zem", "flip.zem", "s.zem", "src"}));
}

// tar -I 'zem -c': tar writes the archive through zem and reads it back with
// 'zem -c -d'.
TEST_F(StreamCli, GnuTar) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar";
  std::filesystem::create_directories(dir.file("tree/sub"));
  write_file(dir.file("tree/a.txt"), text_like(40000, 1));
  write_file(dir.file("tree/sub/b.bin"), call_heavy(30000, 2));
  write_file(dir.file("tree/sub/empty"), {});
  ASSERT_EQ(sh("tar -I \"$ZEM -c /s3\" -cf a.tar.zem tree"), 0) << err;
  EXPECT_TRUE(is_block_stream("a.tar.zem"));
  ASSERT_EQ(sh("mkdir x && tar -I \"$ZEM -c\" -xf a.tar.zem -C x && diff -r tree x/tree"), 0)
      << err;
  ASSERT_EQ(sh("tar -I \"$ZEM -c\" -tf a.tar.zem > list && grep -q sub/b.bin list"), 0) << err;
}

// Compressed data is not written to a terminal, nor read from one; -f
// writes it anyway.
TEST_F(StreamCli, NoCompressedDataToATerminal) {
  write_file(dir.file("src"), text_like(3000, 5));
  for (int c = 0; c < 3; ++c) {
    const bool force = c == 1;
    const std::vector<std::vector<std::string>> calls = {
        {"-c", "src"}, {"/q", "/s1", "-cf", "src"}, {"-cd"}};
    const Outcome r = run_zem_on_terminal(dir.path(), calls[c]);
    if (force) {
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find("ZEM"), std::string::npos);  // the magic's first bytes
    } else {
      EXPECT_EQ(r.status, 1);
      const char* why = c == 0 ? "zem: compressed data is not written to a terminal"
                               : "zem: compressed data is not read from a terminal";
      EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>({"src"}));
}

}  // namespace
}  // namespace zem_test

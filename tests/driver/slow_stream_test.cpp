// Sources beyond the plain format's 32-bit length, through the program.
// Named Slow*: quick runs (ctest -E Slow) leave them out. Cheap settings
// (order 1, no SSE) and a simple pattern keep them to a few minutes; nothing
// of their size is written to disk.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "driver/driver.h"
#include "support.h"

namespace zem_test {
namespace {

constexpr const char* kCheap = "/q /o2 /s0 /m64 /b64 /t6";

// Piece k of the pattern: mostly zeros, each 4 KiB stamped with its index,
// so that a block lost, repeated or out of order shows.
void pattern_piece(uint64_t k, uint8_t* p, size_t n) {
  std::memset(p, 0, n);
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(k >> (8 * i));
  p[n - 1] = uint8_t(0xA5 ^ k);
}

// Above 4 GiB: the generated source goes through `zem -c` into `zem -cd` and
// comes back equal, with its length counted in 64 bits.
TEST(SlowBlockStream, AboveFourGiBThroughPipes) {
  constexpr size_t kPiece = 4096;
  const uint64_t length = (uint64_t{1} << 32) + 3 * kPiece + 5;
  int to_zem[2], from_zem[2];
  ASSERT_EQ(pipe(to_zem), 0);
  ASSERT_EQ(pipe(from_zem), 0);
  const std::string command = std::string(ZEM_BINARY) + " -c " + kCheap + " | " + ZEM_BINARY +
                              " -cdq /t6";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_zem[0], 0);
    dup2(from_zem[1], 1);
    for (int fd : {to_zem[0], to_zem[1], from_zem[0], from_zem[1]}) close(fd);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_zem[0]);
  close(from_zem[1]);
  std::thread writer([&] {
    uint8_t piece[kPiece];
    for (uint64_t at = 0, k = 0; at < length; at += kPiece, ++k) {
      const size_t n = size_t(std::min<uint64_t>(kPiece, length - at));
      pattern_piece(k, piece, kPiece);
      if (write(to_zem[1], piece, n) != ssize_t(n)) break;
    }
    close(to_zem[1]);
  });
  uint64_t got = 0, first_bad = ~uint64_t{0};
  uint8_t expect[kPiece], buf[1 << 16];
  uint64_t expect_piece = ~uint64_t{0};
  for (ssize_t n; (n = read(from_zem[0], buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i, ++got) {
      const uint64_t k = got / kPiece;
      if (k != expect_piece) {
        pattern_piece(k, expect, kPiece);
        expect_piece = k;
      }
      if (first_bad == ~uint64_t{0} && buf[i] != expect[got % kPiece]) first_bad = got;
    }
  }
  close(from_zem[0]);
  writer.join();
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(got, length);
  EXPECT_EQ(first_bad, ~uint64_t{0}) << "first difference at " << first_bad;
}

// A regular file of 2 GiB and more (sparse, so it takes no disk) is written
// as a block stream under its default name and decodes back.
TEST(SlowBlockStream, TwoGiBFileTakesTheBlockStream) {
  TempDir dir;
  const std::string huge = dir.file("huge");
  write_file(huge, to_bytes("head"));
  ASSERT_EQ(truncate(huge.c_str(), (off_t{1} << 31) + 7), 0);
  const std::string run = "cd '" + dir.path() + "' && " + ZEM_BINARY + " " + kCheap +
                          " huge && " + ZEM_BINARY + " -cdq /t6 huge.zem | cmp - huge";
  EXPECT_EQ(std::system(run.c_str()), 0);
  const Bytes z = read_file(dir.file("huge.zem"));
  EXPECT_TRUE(zem::starts_block_stream(z.data(), z.size()));
}

}  // namespace
}  // namespace zem_test

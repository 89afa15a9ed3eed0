// The block stream in-process: its layout read back field by field, round
// trips over the lengths where blocks begin and end, the same bytes whatever
// the number of threads, blocks that fit in memory, its console.
#include <zlib.h>

#include <cstring>

#include "driver/driver.h"
#include "run_support.h"

namespace zem_test {
namespace {

// Small, quick settings: the blocks are many and short.
const std::vector<std::string> kQuick = {"/q", "/s2", "/o6", "/m16"};

struct StreamResult {
  int status;
  Bytes output;
  std::string console;
};

zem::BlockStreamRun stream_run(std::vector<std::string> words, uint32_t block_size,
                               int threads) {
  zem::BlockStreamRun r;
  r.settings = options(words);
  r.block_size = block_size;
  r.memory_given = true;
  r.threads = threads;
  return r;
}

StreamResult stream_encode(const Bytes& in, uint32_t block_size, int threads,
                           const std::vector<std::string>& words = kQuick) {
  StreamResult s;
  s.status = zem::block_stream_memory(stream_run(words, block_size, threads), in, s.output,
                                      &s.console);
  return s;
}

StreamResult stream_decode(const Bytes& in, int threads, bool quiet = true) {
  StreamResult s;
  std::vector<std::string> words = {"/d"};
  if (quiet) words.push_back("/q");
  s.status = zem::block_stream_memory(stream_run(words, 0, threads), in, s.output, &s.console);
  return s;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The stream taken apart independently of the decoder.
struct Layout {
  bool ok = false;
  uint32_t block_size = 0;
  std::vector<uint32_t> lengths;
  std::vector<Bytes> bodies;
  uint64_t total = 0;
  uint32_t crc = 0;
};

Layout take_apart(const Bytes& s) {
  Layout l;
  if (s.size() < 9 || std::memcmp(s.data(), zem::kBlockMagic, 4) != 0 || s[4] != 1) return l;
  l.block_size = le32(s, 5);
  size_t at = 9;
  while (at + 4 <= s.size()) {
    const uint32_t n = le32(s, at);
    if (n == 0) {
      if (at + 16 != s.size()) return l;
      l.total = le32(s, at + 4) | uint64_t{le32(s, at + 8)} << 32;
      l.crc = le32(s, at + 12);
      l.ok = true;
      return l;
    }
    if (at + 8 > s.size()) return l;
    const uint32_t coded = le32(s, at + 4);
    if (at + 8 + coded > s.size()) return l;
    l.lengths.push_back(n);
    l.bodies.emplace_back(s.begin() + long(at + 8), s.begin() + long(at + 8 + coded));
    at += 8 + coded;
  }
  return l;
}

TEST(BlockStream, LayoutAndRoundTripAtBlockEdges) {
  struct Case {
    size_t length;
    uint32_t block;
  };
  const Case cases[] = {
      {0, 1000},    {1, 1000},    {2, 1000},    {999, 1000}, {1000, 1000},
      {1001, 1000},  // a last block of one byte
      {3000, 1000},  // an exact multiple: no empty block at the end
      {3007, 1000}, {5, 1},  // blocks of one byte each
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.length) + " bytes in blocks of " +
                             std::to_string(c.block);
    const Bytes src = call_heavy(c.length, uint32_t(c.length));
    const StreamResult e = stream_encode(src, c.block, 3);
    ASSERT_EQ(e.status, 0) << what << ": " << e.console;
    EXPECT_EQ(e.console, "") << what;  // /q: nothing at all

    const Layout l = take_apart(e.output);
    ASSERT_TRUE(l.ok) << what;
    EXPECT_EQ(l.block_size, c.block) << what;
    EXPECT_EQ(l.lengths.size(), (c.length + c.block - 1) / c.block) << what;
    size_t offset = 0;
    for (size_t i = 0; i < l.lengths.size(); ++i) {
      const size_t expect = std::min<size_t>(c.block, c.length - offset);
      EXPECT_EQ(l.lengths[i], expect) << what << ", block " << i;
      // Each block is a complete plain file of its own bytes.
      const RunResult d = decode(l.bodies[i]);
      ASSERT_EQ(d.status, 0) << what << ", block " << i;
      EXPECT_EQ(d.output, Bytes(src.begin() + long(offset), src.begin() + long(offset + expect)))
          << what << ", block " << i;
      offset += expect;
    }
    EXPECT_EQ(l.total, c.length) << what;
    EXPECT_EQ(l.crc, uint32_t(crc32(0, src.data(), uInt(src.size())))) << what;

    const StreamResult d = stream_decode(e.output, 2);
    ASSERT_EQ(d.status, 0) << what << ": " << d.console;
    EXPECT_EQ(d.output, src) << what;
  }
}

TEST(BlockStream, BlocksCarryTheRunSettings) {
  const Bytes src = text_like(3000, 5);
  const StreamResult e = stream_encode(src, 1000, 2, {"/q", "/s3", "/o9", "/e", "/w50", "/m20"});
  ASSERT_EQ(e.status, 0);
  const Layout l = take_apart(e.output);
  ASSERT_EQ(l.bodies.size(), 3u);
  for (const Bytes& body : l.bodies) {
    const zem::FileHeader h = zem::unpack_header(body.data());
    EXPECT_EQ(h.model_order, 9);
    EXPECT_EQ(h.sse_depth, 3);
    EXPECT_EQ(h.e8_enabled, 0);
    EXPECT_EQ(h.init_window_percent, 50);
  }
}

// The bytes depend on the source and the options only: any number of threads
// (and a memory limit that lets only one block be coded at a time) gives the
// same stream, and every stream decodes alike on any number of threads.
TEST(BlockStream, SameBytesWhateverTheThreads) {
  const Bytes src = call_heavy(40000, 9);
  const StreamResult one = stream_encode(src, 4096, 1);
  ASSERT_EQ(one.status, 0);
  for (int threads : {2, 3, 8, 20}) {
    const StreamResult e = stream_encode(src, 4096, threads);
    ASSERT_EQ(e.status, 0) << threads;
    EXPECT_EQ(e.output, one.output) << threads << " threads";
    const StreamResult d = stream_decode(one.output, threads);
    ASSERT_EQ(d.status, 0) << threads;
    EXPECT_EQ(d.output, src) << threads << " threads";
  }

  zem::BlockStreamRun tight = stream_run({"/s2", "/o6", "/m16"}, 4096, 6);
  tight.memory_limit = 1;
  Bytes out;
  std::string con;
  testing::internal::CaptureStderr();
  ASSERT_EQ(zem::block_stream_memory(tight, src, out, &con), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, one.output);
  EXPECT_NE(err.find("zem: using 1 of 6 threads"), std::string::npos) << err;
}

TEST(BlockStream, ThreadsThatFit) {
  struct Case {
    int threads;
    uint64_t per_block, limit;
    int fit;
  };
  const Case cases[] = {
      {15, 1000, 15000, 15}, {15, 1000, 14999, 14}, {4, 1000, 10, 1},  // always one
      {1, 1000, 1u << 30, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zem::threads_that_fit(c.threads, c.per_block, c.limit), c.fit)
        << c.threads << " " << c.per_block << " " << c.limit;
  // Without /m a block's budget follows its size; large blocks keep the
  // single stream's default.
  EXPECT_EQ(zem::block_memory_mb(16u << 20, 255), 56 + 17 + 64 * 16);
  EXPECT_EQ(zem::block_memory_mb(1000, 0), 1 + 64);
  EXPECT_EQ(zem::block_memory_mb(zem::kMaxBlockSize, 255), 3200);
}

// The header message on the console; the stream's own summary, a line of
// its own, on standard error.
TEST(BlockStream, ConsoleWithMessages) {
  const Bytes src = text_like(2500, 3);
  StreamResult e;
  testing::internal::CaptureStderr();
  e.status = zem::block_stream_memory(stream_run({"/s2", "/o6", "/m16"}, 1000, 2), src, e.output,
                                      &e.console);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(e.status, 0);
  EXPECT_EQ(e.console.rfind(zem::banner_text(), 0), 0u) << e.console;
  EXPECT_NE(e.console.find("Encoding..."), std::string::npos);
  const std::string coded = std::to_string(e.output.size());
  EXPECT_EQ(err.rfind("zem: 2500 -> " + coded + " bytes in 3 blocks, ", 0), 0u) << err;
  EXPECT_NE(err.find("s on 2 threads\n"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  const StreamResult d = stream_decode(e.output, 1, false);
  err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.status, 0);
  EXPECT_NE(d.console.find("Decoding..."), std::string::npos);
  EXPECT_EQ(err.rfind("zem: " + coded + " -> 2500 bytes in 3 blocks, ", 0), 0u) << err;
  EXPECT_NE(err.find("s on 1 thread\n"), std::string::npos) << err;
}

TEST(BlockStream, MagicIsNoPlainLength) {
  EXPECT_GE(le32(Bytes(zem::kBlockMagic, zem::kBlockMagic + 4), 0), zem::kLengthLimit);
  const Bytes plain = encode(text_like(100, 1)).output;
  EXPECT_FALSE(zem::starts_block_stream(plain.data(), plain.size()));
  EXPECT_FALSE(zem::starts_block_stream(zem::kBlockMagic, 3));
  EXPECT_TRUE(zem::starts_block_stream(zem::kBlockMagic, 4));
}

TEST(BlockStream, StreamWithHeadGivesTheHeadThenTheRest) {
  const char rest[] = "rest of it";
  FILE* f = fmemopen(const_cast<char*>(rest), std::strlen(rest), "rb");
  ASSERT_NE(f, nullptr);
  const uint8_t head[] = {'h', 'e', 'a', 'd'};
  FILE* s = zem::stream_with_head(f, head, sizeof head);
  ASSERT_NE(s, nullptr);
  char buf[64] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, s), 14u);
  EXPECT_STREQ(buf, "headrest of it");
  std::fclose(s);
  EXPECT_EQ(std::fgetc(f), EOF);  // still open
  std::fclose(f);
}

}  // namespace
}  // namespace zem_test

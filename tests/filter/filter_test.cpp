/*
 * Checks a reversible rewrite of the four-byte operands after 0xE8 bytes, and the length-limited,
 * CRC-keeping reader that feeds it. A source passes through a temporary file, a ByteSource and the
 * shared filter to give the bytes the model sees; decode pushes those through the same filter
 * object and drains it, which must restore the source. Both directions share that object, so each
 * resets it first and has to finish before the other starts. Fixed tables pin the stored format,
 * and random streams are also compared with a separate flat-array reference.
 */
#include "filter/filter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace zem {
namespace {

using Bytes = std::vector<uint8_t>;

// The filter every test here works on (they run one at a time).
E8Filter e8;

// The rewind puts reading at the start and is also the repositioning C requires between writing
// and reading one stream. The caller closes the file, which deletes it.
FILE* file_holding(const Bytes& b) {
  FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  rewind(f);
  return f;
}

uint32_t crc_of(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// What the model sees: the raw first byte, then one filter output per
// position, the source read through a ByteSource as the encoder does.
Bytes encode(const Bytes& source) {
  Bytes out;
  if (source.empty()) return out;
  FILE* f = file_holding(source);
  // The first byte bypasses the filter, so it is taken off the file here and the limit below is
  // one less than the length.
  fgetc(f);
  auto src = std::make_unique<ByteSource>();
  source_begin(*src, f, static_cast<uint32_t>(source.size() - 1));
  e8_reset(e8);
  out.push_back(source[0]);
  for (size_t i = 1; i < source.size(); ++i) {
    const int b = e8_next_encoded(e8, *src);
    EXPECT_GE(b, 0);
    out.push_back(static_cast<uint8_t>(b));
  }
  fclose(f);
  return out;
}

// Callback for e8_drain; ctx must be the Bytes that collects the output.
void append(int byte, void* ctx) {
  static_cast<Bytes*>(ctx)->push_back(static_cast<uint8_t>(byte));
}

struct Decoded {
  Bytes bytes;
  size_t from_pushes = 0;  // bytes that left the line before the drain
};

// Takes the first byte raw, as encode stored it. A push returns a negative value while the delay
// line is still filling, so the last bytes come out only through the drain.
Decoded decode(const Bytes& encoded) {
  Decoded d;
  if (encoded.empty()) return d;
  e8_reset(e8);
  d.bytes.push_back(encoded[0]);
  for (size_t i = 1; i < encoded.size(); ++i) {
    const int b = e8_push_decoded(e8, encoded[i]);
    if (b >= 0) {
      d.bytes.push_back(static_cast<uint8_t>(b));
      ++d.from_pushes;
    }
  }
  e8_drain(e8, append, &d.bytes);
  return d;
}

// A drain has to leave the same state as a reset. The first check is at 5 because the earliest
// byte examined is at offset 1 and its operand ends at offset 5.
void expect_initial_state() {
  EXPECT_EQ(e8.line, 0u);
  EXPECT_EQ(e8.empty_mask, 0xFF);
  EXPECT_EQ(e8.byte_count, 0u);
  EXPECT_EQ(e8.next_check, 5u);
}

// The rewrite stated on a flat array instead of the delay line: at count n
// (the offset of the operand's last byte) the byte at n - 4 is examined,
// and only while source offset n + 1 still exists.
Bytes reference_encoding(const Bytes& source) {
  Bytes out = source;
  uint32_t next_check = 5;
  for (uint32_t n = 5; n + 1 < out.size(); ++n) {
    if (n < next_check || out[n - 4] != 0xE8) continue;
    // Set before the eligibility test, so a kept operand also shields its first three bytes. An E8
    // at offset 1 is examined at n = 5; the next check, at n = 9, looks at offset 5, the operand's
    // top byte.
    next_check = n + 4;
    const uint32_t x = out[n - 3] | (out[n - 2] << 8) | (out[n - 1] << 16) |
                       (static_cast<uint32_t>(out[n]) << 24);
    if (!e8_eligible(x)) continue;
    const uint32_t y = e8_forward(x, n);
    for (int k = 0; k < 4; ++k) out[n - 3 + k] = static_cast<uint8_t>(y >> (8 * k));
  }
  return out;
}

struct Example {
  const char* what;
  Bytes source, model_sees;
};

TEST(E8Filter, ExamplesRewriteExactlyAndRoundTrip) {
  const std::vector<Example> examples = {
      {"call with displacement 16 at offset 1",
       {0x41, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90},
       {0x41, 0xE8, 0x80, 0x00, 0x0A, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90}},
      {"operand out of range is kept",
       {0x41, 0xE8, 0x12, 0x34, 0x56, 0x78, 0x90, 0x90, 0x90},
       {0x41, 0xE8, 0x12, 0x34, 0x56, 0x78, 0x90, 0x90, 0x90}},
      {"top byte E8 of a kept operand is examined as a call",
       {0x41, 0xE8, 0x12, 0x34, 0x56, 0xE8, 0x10, 0x00, 0x00, 0x00, 0x90},
       {0x41, 0xE8, 0x12, 0x34, 0x56, 0xE8, 0x80, 0x00, 0x0C, 0x00, 0x90}},
      {"run of E8: the three bytes after an examined E8 are skipped",
       {0x41, 0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90},
       {0x41, 0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0x80, 0x00, 0x04, 0x00, 0x90, 0x90}},
      {"run of E8 inside an eligible operand",
       {0x41, 0xE8, 0xE8, 0xE8, 0xE8, 0x00, 0x90, 0x90},
       {0x41, 0xE8, 0xF4, 0x74, 0x76, 0x00, 0x90, 0x90}},
      {"first byte is never examined",
       {0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90},
       {0xE8, 0x00, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90}},
      {"operand ending at the last byte is kept",
       {0x90, 0x90, 0xE8, 0x00, 0x00, 0x00, 0x00},
       {0x90, 0x90, 0xE8, 0x00, 0x00, 0x00, 0x00}},
      {"operand ending at the second-to-last byte is rewritten",
       {0x90, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90},
       {0x90, 0xE8, 0x80, 0x00, 0x02, 0x00, 0x90}},
  };
  for (const Example& ex : examples) {
    SCOPED_TRACE(ex.what);
    EXPECT_EQ(encode(ex.source), ex.model_sees);
    // Decoding starts from the table, not from encode's result, so each direction is held to the
    // format separately.
    EXPECT_EQ(decode(ex.model_sees).bytes, ex.source);
  }
}

TEST(E8Filter, OperandExamplesByCount) {
  struct Case { uint32_t count; uint32_t displacement; Bytes stored; };
  // The stored operand reflects displacement plus count. For 4096 at count 1000 the sum is 5096,
  // or 0x13E8; its half, 0x09F4, fills the middle bytes high byte first. The last byte is 0xFF
  // here because these sums are even; an odd sum, as in 16 + 5 = 21 above, gives 0x00.
  const std::vector<Case> cases = {
      {100, 0, {0x80, 0x00, 0x32, 0xFF}},
      {5, 0xFFFFFFFBu, {0x80, 0x00, 0x00, 0xFF}},
      {1000, 4096, {0x80, 0x09, 0xF4, 0xFF}},
      {1000, 0xFFFFF000u, {0x7F, 0xF9, 0xF4, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // The E8 at offset count - 4, so the operand ends at offset count.
    Bytes source(c.count - 4, 0x90);
    source.push_back(0xE8);
    for (int k = 0; k < 4; ++k) source.push_back(static_cast<uint8_t>(c.displacement >> (8 * k)));
    // At least one byte must follow the operand, or it would be kept unchanged.
    source.insert(source.end(), 3, 0x90);
    const Bytes seen = encode(source);
    EXPECT_EQ(Bytes(seen.begin() + c.count - 3, seen.begin() + c.count + 1), c.stored);
    EXPECT_EQ(decode(seen).bytes, source);
  }
}

// With at most 9 bytes, of which the first is never pushed, the line receives no more than 8 and
// releases none of them before the drain.
TEST(E8Filter, ShortSourcesLeaveOnlyThroughTheDrain) {
  std::mt19937 rng(5);
  for (size_t length = 2; length <= 9; ++length) {
    for (int variant = 0; variant < 20; ++variant) {
      Bytes source(length);
      for (uint8_t& b : source) b = "\xE8\x00\xFF\x41"[rng() % 4];
      // The rewrite needs a length of 7 or more: the operand ends at offset 5 and offset 6 must
      // exist.
      if (variant == 0) {  // a call that is rewritten when the length allows
        source.assign(length, 0x00);
        source[1] = 0xE8;
      }
      const Bytes seen = encode(source);
      const Decoded d = decode(seen);
      EXPECT_EQ(d.from_pushes, 0u) << length;
      EXPECT_EQ(d.bytes, source) << length;
      expect_initial_state();
    }
  }
}

TEST(E8Filter, DrainOfAnEmptyLineWritesNothing) {
  e8_reset(e8);
  Bytes out;
  e8_drain(e8, append, &out);
  EXPECT_TRUE(out.empty());
  expect_initial_state();
}

TEST(E8Filter, RandomStreamsDenseInE8RoundTrip) {
  std::mt19937 rng(2024);
  std::vector<size_t> lengths;
  for (size_t n = 2; n <= 80; ++n) lengths.push_back(n);
  // The raw first byte does not count towards the reader's limit, so length 65537 gives a limit of
  // exactly 65536.
  for (size_t n : {127, 128, 129, 1000, 4099, 65535, 65536, 65537, 65538, 200003}) lengths.push_back(n);
  size_t rewritten = 0;
  for (size_t length : lengths) {
    for (int round = 0; round < (length < 100 ? 30 : 2); ++round) {
      Bytes source(length);
      for (uint8_t& b : source) {
        const uint32_t r = rng() % 20;
        // About a third of the bytes are E8 and half are 00 or FF, the top bytes that make an
        // operand eligible, so rewrites are frequent and often adjacent.
        b = r < 7 ? 0xE8 : r < 12 ? 0x00 : r < 17 ? 0xFF : static_cast<uint8_t>(rng());
      }
      const Bytes seen = encode(source);
      ASSERT_EQ(seen, reference_encoding(source)) << "length " << length;
      const Decoded d = decode(seen);
      ASSERT_EQ(d.bytes, source) << "length " << length;
      // The line holds back 8 bytes, and the first byte never enters it: a length of 1000 gives
      // 991 bytes from pushes.
      EXPECT_EQ(d.from_pushes, length - 1 > 8 ? length - 1 - 8 : 0) << length;
      for (size_t i = 0; i < length; ++i) rewritten += seen[i] != source[i];
    }
  }
  EXPECT_GT(rewritten, 10000u);  // the streams did exercise the transform
}

TEST(E8Filter, TransformsInvertForEveryEligibleOperand) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t x = (rng() & 0x1FFFFFFu) - 0x1000000u;  // -2^24 .. 2^24 - 1
    const uint32_t n = i < 1000 ? static_cast<uint32_t>(i) : rng() & 0x7FFFFFFFu;
    const uint32_t y = e8_forward(x, n);
    // The decoder sees only the rewritten operand, so that must be eligible too, or it would be
    // left unrestored.
    ASSERT_TRUE(e8_eligible(y));
    ASSERT_EQ(e8_inverse(y, n), x) << x << " " << n;
  }
}

struct SourceCase {
  size_t file_bytes;
  uint32_t limit;
};

TEST(ByteSource, HandsOutAtMostTheLimitWithItsCrc) {
  const std::vector<SourceCase> cases = {
      {0, 0},         {5, 0},          {10, 10},        {100, 60},      {10, 20},
      {65536, 65536}, {70000, 65536},  {70000, 65537},  {200000, 150001},
      {200000, 200000}, {100000, 200000},
  };
  std::mt19937 rng(3);
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_bytes) + " bytes, limit " + std::to_string(c.limit));
    Bytes data(c.file_bytes);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    FILE* f = file_holding(data);
    auto src = std::make_unique<ByteSource>();
    source_begin(*src, f, c.limit);
    const size_t real = std::min<size_t>(c.file_bytes, c.limit);
    Bytes got;
    for (size_t i = 0; i < real; ++i) got.push_back(static_cast<uint8_t>(source_next(*src)));
    EXPECT_EQ(got, Bytes(data.begin(), data.begin() + real));
    // At the limit the CRC must already be complete, without a further call that returns -1. For a
    // shorter file it is checked only after the end has been met.
    if (real == c.limit) {  // all handed out without meeting end of file
      EXPECT_EQ(src->crc, crc_of(data.data(), real));
    }
    // The end is lasting: repeated calls keep returning -1 and leave the CRC unchanged.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(source_next(*src), -1);
    EXPECT_EQ(src->crc, crc_of(data.data(), real));
    EXPECT_EQ(src->short_read, c.file_bytes < c.limit);
    EXPECT_FALSE(src->read_error);
    EXPECT_EQ(ftell(f), static_cast<long>(real));  // nothing read beyond the limit
    fclose(f);
  }
}

TEST(ByteSource, CrcContinuesFromASeededFirstByte) {
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  FILE* f = file_holding(data);
  const uint8_t first = static_cast<uint8_t>(fgetc(f));
  auto src = std::make_unique<ByteSource>();
  source_begin(*src, f, static_cast<uint32_t>(data.size() - 1));
  // Chains the byte read outside the source into the running CRC, so that the final value covers
  // all 1000 bytes although the source hands out 999.
  src->crc = static_cast<uint32_t>(crc32(src->crc, &first, 1));
  while (source_next(*src) >= 0) {
  }
  EXPECT_EQ(src->crc, crc_of(data.data(), data.size()));
  fclose(f);
}

TEST(ByteSource, ReadFailureIsReported) {
  char name[] = "/tmp/zem-source-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  FILE* f = fopen(name, "w");  // not open for reading: fread fails
  ASSERT_NE(f, nullptr);
  auto src = std::make_unique<ByteSource>();
  source_begin(*src, f, 10);
  // End of data and a failed read both return -1; only the flags tell them apart.
  EXPECT_EQ(source_next(*src), -1);
  EXPECT_TRUE(src->read_error);
  EXPECT_FALSE(src->short_read);
  fclose(f);
  remove(name);
}

TEST(ByteSource, ShortSourceReachesTheFilterAsEndOfFile) {
  // The file ends two bytes before the measured length: the filter carries
  // on with end-of-file fillers, and the shortage is on record.
  const Bytes data = {0x41, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x90};
  FILE* f = file_holding(data);
  fgetc(f);
  auto src = std::make_unique<ByteSource>();
  // Six bytes remain in the file but the limit is 8, so the last two requests run past its end.
  source_begin(*src, f, static_cast<uint32_t>(data.size() - 1 + 2));
  e8_reset(e8);
  Bytes seen;
  for (size_t i = 1; i < data.size() + 2; ++i) seen.push_back(static_cast<uint8_t>(e8_next_encoded(e8, *src)));
  EXPECT_TRUE(src->short_read);
  // The call is still rewritten: 0 + 5 is odd with half 2, hence 0x02 followed by 0x00.
  EXPECT_EQ(Bytes(seen.begin(), seen.begin() + 6), Bytes({0xE8, 0x80, 0x00, 0x02, 0x00, 0x90}));
  // The two missing positions appear as 0xFF, the low byte of -1.
  EXPECT_EQ(Bytes(seen.begin() + 6, seen.end()), Bytes({0xFF, 0xFF}));
  fclose(f);
}

}  // namespace
}  // namespace zem

/*
 * Checks the range coder against bytes fixed by hand, against a slow reference that needs no
 * held-back bytes, and by decoding what was encoded. Encoding runs coder_begin_run, coder_reset,
 * code_interval with mode 0 for each interval, then coder_flush; decoding runs coder_begin_run,
 * coder_start_decoding, then decode_target and code_interval with mode 1. The tests share one
 * global coder, so each calls coder_begin_run before coding, and several then set or compare its
 * fields directly.
 */
#include "coder/coder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace zem {
namespace {

using Bytes = std::vector<uint8_t>;

// The coder every test here works on (they run one at a time).
RangeCoder coder{};

// Covers the range [cum_end - freq, cum_end) on a scale of kTotal, with 1 <= freq <= cum_end <=
// kTotal. The brace lists below depend on this field order.
struct Interval {
  uint32_t cum_end, freq;
};

// A temporary file that closes itself.
struct TempFile {
  FILE* f = std::tmpfile();
  TempFile() { EXPECT_NE(f, nullptr); }
  explicit TempFile(const Bytes& b) : TempFile() {
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    // Without this the coder would start reading at the end of the bytes just written.
    rewind(f);
  }
  ~TempFile() { if (f) fclose(f); }
  Bytes contents() const {
    fflush(f);
    // The position serves as the length, so this works only while the stream stands at the end of
    // its output.
    const long end = ftell(f);
    Bytes b(static_cast<size_t>(end));
    rewind(f);
    if (!b.empty()) {
      EXPECT_EQ(fread(b.data(), 1, b.size(), f), b.size());
    }
    // Puts the stream back at its end, so a test can look at the bytes between two intervals and
    // the coder can go on writing. C also requires a reposition between reading and writing the
    // same stream.
    fseek(f, end, SEEK_SET);
    return b;
  }
};

Bytes encode(const std::vector<Interval>& seq) {
  TempFile out;
  coder_begin_run(coder, out.f, nullptr);
  coder_reset(coder);
  for (const Interval& iv : seq) code_interval(coder, 0, iv.cum_end, iv.freq, 0, 0, nullptr);
  coder_flush(coder);
  return out.contents();
}

// The coded bytes computed without any carry handling: the output read as
// one big-endian number is the sum of every interval's lower image, each
// placed at the byte offset reached by the normalisation shifts before it.
Bytes reference_encoding(const std::vector<Interval>& seq) {
  struct Add { uint32_t lo; size_t shifts; };
  std::vector<Add> adds;
  uint64_t r = 0xFFFFFFFFu;
  size_t shifts = 0;
  for (const Interval& iv : seq) {
    // The 64-bit r keeps the product from overflowing: at most 10^7 * 2^32, about 2^56.
    const uint64_t lo = (iv.cum_end - iv.freq) * r / kTotal;
    adds.push_back({static_cast<uint32_t>(lo), shifts});
    // Subtracting two rounded-down images, rather than scaling freq, makes neighbouring intervals
    // meet without gap or overlap. For {156251, 1} at the full range, lo is 67108863 and the upper
    // image 67109293, so r becomes 430 and takes two shifts to reach 28180480.
    r = iv.cum_end * r / kTotal - lo;
    for (; r < (1u << 24); r <<= 8) ++shifts;
  }
  Bytes out(shifts + 5, 0);  // byte 0 is the initial cache; low starts at byte 1
  for (const Add& a : adds) {
    uint32_t carry = 0;
    // Index of the lowest byte of this addend: with no shifts yet, its four bytes cover 1 to 4.
    size_t k = a.shifts + 4;
    for (int i = 0; i < 4; ++i, --k) {
      const uint32_t sum = out[k] + ((a.lo >> (8 * i)) & 0xFF) + carry;
      out[k] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
    for (; carry != 0; --k) {
      // Valid intervals stay inside the initial 32-bit range, so their sum cannot spill into byte
      // 0. Stopping here also keeps k from wrapping below zero.
      if (k == 0) {
        ADD_FAILURE() << "a carry reached the first byte";
        break;
      }
      const uint32_t sum = out[k] + carry;
      out[k] = static_cast<uint8_t>(sum);
      carry = sum >> 8;
    }
  }
  return out;
}

// Decodes `seq` from `data`, checking that every target falls in its own
// interval and that code_interval stores and returns the candidate.
// Returns the number of bytes consumed.
long decode_and_check(const Bytes& data, const std::vector<Interval>& seq) {
  TempFile in(data);
  coder_begin_run(coder, nullptr, in.f);
  coder_start_decoding(coder);
  for (size_t i = 0; i < seq.size(); ++i) {
    const Interval& iv = seq[i];
    const uint32_t target = decode_target(coder, 1);
    if (target < iv.cum_end - iv.freq || target >= iv.cum_end) {
      ADD_FAILURE() << "interval " << i << ": target " << target << " outside ["
                    << iv.cum_end - iv.freq << ", " << iv.cum_end << ")";
      // After one wrong target the later ones mean nothing. No data size equals -1, so the
      // caller's comparison fails too.
      return -1;
    }
    uint8_t cell = 0;
    // Bit 8 tells the two results apart: for i = 5 the call must return 0x105 while the one-byte
    // cell holds 0x05. The symbol argument -1 would show up if it were returned instead.
    const int candidate = 0x100 | static_cast<int>(i & 0xFF);
    EXPECT_EQ(code_interval(coder, 1, iv.cum_end, iv.freq, -1, candidate, &cell), candidate);
    EXPECT_EQ(cell, i & 0xFF);
  }
  // Five bytes are read at the start and one per shift, which matches the shifts + 5 bytes the
  // encoder writes, so a full decode ends exactly at the end of the data.
  return ftell(in.f);
}

TEST(RangeCoder, FreshRunFlushesFiveZeroBytes) {
  // Leftovers of an earlier run in the same process, cache included.
  coder = RangeCoder{0x12345678u, 1, 0x2000000u, 0x5A, 3, 77, nullptr, nullptr, true, 9};
  TempFile out;
  coder_begin_run(coder, out.f, nullptr);
  EXPECT_FALSE(coder.read_past_end);
  coder_reset(coder);
  coder_flush(coder);
  // One byte for the initial cache and four for low, all zero as nothing was coded.
  EXPECT_EQ(out.contents(), Bytes(5, 0));
}

TEST(RangeCoder, FullScaleIntervalLeavesStateAndWritesNothing) {
  TempFile out;
  coder_begin_run(coder, out.f, nullptr);
  coder_reset(coder);
  code_interval(coder, 0, 7000000, 2500000, 0, 0, nullptr);  // somewhere inside
  const RangeCoder before = coder;
  const long written = ftell(out.f);
  // The lower image is 0 and the upper one is the whole range, so low and range must stay exact
  // even after many repeats; any rounding loss would build up.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(code_interval(coder, 0, kTotal, kTotal, 42, 0, nullptr), 42);
  EXPECT_EQ(coder.low, before.low);
  EXPECT_EQ(coder.range, before.range);
  EXPECT_EQ(coder.pending, before.pending);
  EXPECT_EQ(coder.cache, before.cache);
  EXPECT_EQ(ftell(out.f), written);
}

TEST(RangeCoder, CarryPassesThroughHeldBackBytes) {
  // Chosen so that the cache byte 0x03 ends up with three 0xFF bytes behind
  // it, and the third interval's addition then wraps low.
  const std::vector<Interval> seq = {{156251, 1}, {25374, 10000}, {9968615, 100}};
  TempFile out;
  coder_begin_run(coder, out.f, nullptr);
  coder_reset(coder);
  code_interval(coder, 0, seq[0].cum_end, seq[0].freq, 0, 0, nullptr);
  code_interval(coder, 0, seq[1].cum_end, seq[1].freq, 0, 0, nullptr);
  // The first interval adds 0x03FFFFFF and shifts twice, leaving 0x03 in the cache and one 0xFF
  // held back. The second brings low to 0xFFFFA93C, and its two shifts hold back two more.
  EXPECT_EQ(coder.cache, 0x03u);
  EXPECT_EQ(coder.pending, 3u);
  EXPECT_EQ(out.contents(), Bytes({0x00}));
  code_interval(coder, 0, seq[2].cum_end, seq[2].freq, 0, 0, nullptr);
  EXPECT_EQ(coder.pending, 0u);
  EXPECT_EQ(coder.carry, 0u);
  // Adding 0x6DBC45A9 to low 0xA93C0000 wraps to 0x16F845A9. The carry turns 0x03 into 0x04 and
  // the three 0xFF into 0x00; the second shift then writes 0x16.
  EXPECT_EQ(out.contents(), Bytes({0x00, 0x04, 0x00, 0x00, 0x00, 0x16}));
  coder_flush(coder);
  const Bytes expected = {0x00, 0x04, 0x00, 0x00, 0x00, 0x16, 0xF8, 0x45, 0xA9, 0x00, 0x00};
  EXPECT_EQ(out.contents(), expected);
  EXPECT_EQ(reference_encoding(seq), expected);
  EXPECT_EQ(decode_and_check(expected, seq), static_cast<long>(expected.size()));
  EXPECT_FALSE(coder.read_past_end);
}

TEST(RangeCoder, SmallestIntervalAtMinimumRangeNeedsThreeShifts) {
  for (uint32_t cum_end : {1u, 2u, 3u, 4999999u, 5000000u, 9999998u, 9999999u, 10000000u}) {
    TempFile out;
    coder_begin_run(coder, out.f, nullptr);
    coder.low = 0x00ABCDEFu;
    // At this range one unit of freq is about 1.68 wide, so the new range is 1 or 2, never 0.
    // Three shifts bring that to 2^24 or 2^25, the bounds checked below.
    coder.range = 1u << 24;
    code_interval(coder, 0, cum_end, 1, 0, 0, nullptr);
    // Every shift either writes or holds back one more byte.
    const long shifts = ftell(out.f) + static_cast<long>(coder.pending);
    EXPECT_EQ(shifts, 3) << cum_end;
    EXPECT_GE(coder.range, 1u << 24) << cum_end;
    EXPECT_LE(coder.range, 1u << 25) << cum_end;
  }
}

TEST(RangeCoder, DecodeTargetIsZeroOutsideDecoding) {
  coder_begin_run(coder, nullptr, nullptr);
  coder.code = 0x12345678u;
  coder.range = 0x40000000u;
  EXPECT_EQ(decode_target(coder, 0), 0u);
  EXPECT_EQ(decode_target(coder, 2), 0u);
  EXPECT_EQ(decode_target(coder, 1), 2844444u);  // floor((0x12345679 * 10^7 - 1) / 2^30)
}

TEST(RangeCoder, ReplayAndUnknownModesTouchNothing) {
  TempFile out;
  coder_begin_run(coder, out.f, nullptr);
  coder_reset(coder);
  code_interval(coder, 0, 123456, 1, 0, 0, nullptr);
  const RangeCoder before = coder;
  const long written = ftell(out.f);
  uint8_t cell = 0x77;
  for (int mode : {2, 3, -1}) {
    // The symbol 0xAB comes back, not the candidate 0xCD. With freq 1, any real coding step would
    // change range and force shifts.
    EXPECT_EQ(code_interval(coder, mode, 5000000, 1, 0xAB, 0xCD, &cell), 0xAB);
  }
  EXPECT_EQ(cell, 0x77);
  EXPECT_EQ(coder.low, before.low);
  EXPECT_EQ(coder.range, before.range);
  EXPECT_EQ(coder.pending, before.pending);
  EXPECT_EQ(ftell(out.f), written);
}

// Sequences of the kinds the predictor produces, and the extremes.
std::vector<Interval> random_intervals(uint32_t seed, int kind, size_t n) {
  std::mt19937 rng(seed);
  auto uniform = [&](uint32_t lo, uint32_t hi) {
    // The standard leaves this distribution's algorithm to the library, so a seed may give other
    // intervals elsewhere. Tests therefore compare with the reference, not with fixed bytes.
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  std::vector<Interval> seq;
  for (size_t i = 0; i < n; ++i) {
    const int pick = kind == 0 ? 0 : static_cast<int>(uniform(0, 6));
    Interval iv{};
    switch (pick) {
      case 0: {  // anything valid
        iv.freq = uniform(1, kTotal);
        // Drawing freq first and using it as the lower limit keeps the interval's start from going
        // below zero.
        iv.cum_end = uniform(iv.freq, kTotal);
        break;
      }
      case 1: iv = {uniform(1, kTotal), 1}; break;           // narrowest
      case 2: iv = {kTotal, 1}; break;                        // at the top: 0xFF bytes
      case 3: iv = {1, 1}; break;                             // at the bottom
      case 4: iv = {kTotal, kTotal - uniform(0, 50)}; break;  // nearly everything
      case 5: {                                               // just below the top
        iv.freq = uniform(1, 20);
        iv.cum_end = kTotal - uniform(0, 3);
        break;
      }
      default: iv = {kTotal - uniform(0, 100), uniform(9990000, 9999000)}; break;
    }
    if (iv.freq > iv.cum_end) iv.freq = iv.cum_end;
    seq.push_back(iv);
  }
  return seq;
}

TEST(RangeCoder, RandomSequencesRoundTripExactly) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (int kind : {0, 1}) {
      const std::vector<Interval> seq = random_intervals(seed, kind, 20000);
      const Bytes data = encode(seq);
      ASSERT_EQ(data, reference_encoding(seq)) << "seed " << seed << " kind " << kind;
      ASSERT_EQ(data[0], 0x00);
      EXPECT_EQ(decode_and_check(data, seq), static_cast<long>(data.size()))
          << "seed " << seed << " kind " << kind;
      EXPECT_FALSE(coder.read_past_end);
    }
  }
}

TEST(RangeCoder, ReadingPastTheEndIsRecorded) {
  const std::vector<Interval> seq = random_intervals(99, 1, 5000);
  const Bytes data = encode(seq);
  ASSERT_GT(data.size(), 10u);
  // Decoding uses every byte, so losing just one must be noticed; the last cut leaves an empty
  // file.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{5}, data.size()}) {
    const Bytes truncated(data.begin(), data.end() - static_cast<long>(cut));
    TempFile in(truncated);
    coder_begin_run(coder, nullptr, in.f);
    coder_start_decoding(coder);
    uint8_t cell;
    for (const Interval& iv : seq) code_interval(coder, 1, iv.cum_end, iv.freq, -1, 0, &cell);
    EXPECT_TRUE(coder.read_past_end) << "cut " << cut;
  }
}

TEST(RangeCoder, EndOfFileIsAddedAsMinusOne) {
  TempFile short_input(Bytes{0x00, 0x01, 0x02, 0x03});
  coder_begin_run(coder, nullptr, short_input.f);
  coder_start_decoding(coder);
  // The first byte drops out of code, and the missing fifth is added as -1: 0x01020300 - 1 =
  // 0x010202FF.
  EXPECT_EQ(coder.code, 0x010202FFu);
  EXPECT_TRUE(coder.read_past_end);

  TempFile full_input(Bytes{0x00, 0x01, 0x02, 0x03, 0x04});
  coder_begin_run(coder, nullptr, full_input.f);
  coder_start_decoding(coder);
  EXPECT_EQ(coder.code, 0x01020304u);
  EXPECT_FALSE(coder.read_past_end);
}

TEST(RangeCoder, DamagedCodeGivesTargetAtLeastTotal) {
  // Sound data keeps code below range. With code = range - 1 the target is kTotal - 1, and with
  // code = range it reaches kTotal. The last case, the largest code over the smallest range, gives
  // 2559999999, which still fits in 32 bits.
  struct Case { uint32_t code, range; bool damaged; };
  for (const Case& c : {Case{0xFFFFFFFEu, 0xFFFFFFFFu, false}, Case{0xFFFFFFFFu, 0xFFFFFFFFu, true},
                        Case{0x00FFFFFFu, 1u << 24, false}, Case{1u << 24, 1u << 24, true},
                        Case{0xFFFFFFFFu, 1u << 24, true}}) {
    coder_begin_run(coder, nullptr, nullptr);
    coder.code = c.code;
    coder.range = c.range;
    EXPECT_EQ(decode_target(coder, 1) >= kTotal, c.damaged) << std::hex << c.code << " " << c.range;
  }
}

}  // namespace
}  // namespace zem

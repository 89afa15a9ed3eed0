// Golden outputs: the SHA-256 of the compressed file for fixed inputs and
// settings. Any change to the float arithmetic, its order, the packing, the
// walk or the coder shows up here as a changed hash, even when the encoder
// and decoder still agree with each other (files written earlier would then
// no longer decode).
//
// Only a deliberate change of the model's tables may regenerate these hashes,
// and the commit that does so must say so. A speed-up never may.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace zem {
namespace {

// ---- SHA-256 (FIPS 180-4), small and slow, enough for a few hundred KB ------

class Sha256 {
 public:
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      block_[fill_++] = p[i];
      if (fill_ == 64) {
        compress();
        fill_ = 0;
      }
    }
    bits_ += uint64_t(n) * 8;
  }

  std::string hex() {
    const uint64_t bits = bits_;
    const uint8_t one = 0x80, zero = 0;
    add(&one, 1);
    while (fill_ != 56) add(&zero, 1);
    for (int i = 7; i >= 0; --i) {
      const uint8_t b = uint8_t(bits >> (8 * i));
      add(&b, 1);
    }
    std::string s;
    char buf[9];
    for (uint32_t v : h_) {
      std::snprintf(buf, sizeof buf, "%08x", v);
      s += buf;
    }
    return s;
  }

 private:
  static uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
             uint32_t(block_[4 * i + 2]) << 8 | block_[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
             h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const uint32_t v[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) h_[i] += v[i];
  }

  std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t block_[64] = {};
  int fill_ = 0;
  uint64_t bits_ = 0;
};

std::string sha256(const std::vector<uint8_t>& data) {
  Sha256 s;
  s.add(data.data(), data.size());
  return s.hex();
}

TEST(Sha256, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(sha256({abc.begin(), abc.end()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks of padding: 56 bytes leave no room for the length.
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256({two.begin(), two.end()}),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Inputs: generated here with a fixed generator, the same on every library --

struct Rng {
  uint64_t s;
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Sentences of pseudo-words with a skewed vocabulary, capitals, punctuation
// and line breaks: the deep contexts and restarts of ordinary text.
std::vector<uint8_t> make_text() {
  Rng rng{1};
  static const char* const kSyllables[] = {"th", "e",  "an", "re", "on", "at", "en", "nd",
                                           "ti", "es", "or", "te", "of", "ed", "is", "it",
                                           "al", "ar", "st", "to", "nt", "ng", "se", "ha"};
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    for (uint32_t k = 1 + rng.below(3); k > 0; --k) w += kSyllables[rng.below(24)];
    words.push_back(w);
  }
  std::string s;
  size_t line = 0;
  while (s.size() < 48000) {
    const uint32_t words_in_sentence = 4 + rng.below(12);
    for (uint32_t k = 0; k < words_in_sentence; ++k) {
      // Low indices much more often: a Zipf-like skew.
      std::string w = words[rng.below(1 + rng.below(300))];
      if (k == 0) w[0] = char(w[0] - 'a' + 'A');
      s += w;
      s += k + 1 == words_in_sentence ? (rng.below(5) == 0 ? "?" : ".") : rng.below(9) == 0 ? "," : "";
      if (s.size() - line > 70) {
        s += '\n';
        line = s.size();
      } else {
        s += ' ';
      }
    }
  }
  return {s.begin(), s.end()};
}

// Code-like bytes with CALLs (E8) to a few dozen targets, near and far, so
// that the filter rewrites some operands and leaves others.
std::vector<uint8_t> make_binary() {
  Rng rng{2};
  std::vector<uint32_t> targets;
  for (int i = 0; i < 40; ++i) targets.push_back(rng.below(32768));
  static const uint8_t kOps[] = {0x48, 0x89, 0x8b, 0x83, 0xc3, 0x55, 0x5d, 0x31, 0xc0, 0x0f,
                                 0x85, 0x74, 0x75, 0xff, 0x00, 0x01, 0x24, 0x44, 0x8d, 0xe9};
  std::vector<uint8_t> v;
  while (v.size() < 32768) {
    const uint32_t r = rng.below(16);
    if (r == 0) {
      const uint32_t pos = uint32_t(v.size());
      // One call in eight jumps far, beyond what the filter rewrites.
      const uint32_t target = rng.below(8) == 0 ? 0x7000000u + rng.next() % 4096
                                                : targets[rng.below(1 + rng.below(40))];
      const uint32_t rel = target - (pos + 5);
      v.push_back(0xE8);
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(rel >> (8 * i)));
    } else if (r < 12) {
      v.push_back(kOps[rng.below(1 + rng.below(20))]);
    } else {
      v.push_back(uint8_t(rng.next()));
    }
  }
  v.resize(32768);
  return v;
}

// A motif repeated with a slowly changing counter: long runs of one-slot
// nodes at every order.
std::vector<uint8_t> make_pattern() {
  static const char kMotif[] = "<row id=\"   \"><a>1.25</a><b>x</b></row>\n";
  std::vector<uint8_t> v;
  for (uint32_t k = 0; v.size() < 24000; ++k) {
    std::string m = kMotif;
    m[9] = char('0' + (k / 100) % 10);
    m[10] = char('0' + (k / 10) % 10);
    m[11] = char('0' + k % 10);
    v.insert(v.end(), m.begin(), m.end());
  }
  v.resize(24000);
  return v;
}

std::vector<uint8_t> make_random() {
  Rng rng{3};
  std::vector<uint8_t> v(16384);
  for (auto& b : v) b = uint8_t(rng.next());
  return v;
}

// ---- The runs ---------------------------------------------------------------------

struct Setting {
  const char* name;
  int sse_depth;
  int model_order;
  int memory_mb;
};

// "/s3 /m1": the SSE stages take 1 MB, leaving a 1 MiB window and a single
// node chunk, which text, code and random bytes outgrow, so their model
// restarts; the repeating pattern fits.
const Setting kSettings[] = {
    {"defaults", 255, 33, 3200},
    {"/s0", 0, 33, 3200},
    {"/o2", 255, 2, 3200},
    {"/s3 /m1", 3, 33, 1},
};

struct Case {
  const char* input;
  const char* setting;
  bool restarts;
  const char* sha256;
};

const Case kGolden[] = {
    {"text", "defaults", false,
     "4ccee86c26690e53fd5bb7c7ad2e71e33841195672d90b8be081371f25e3ac6d"},
    {"text", "/s0", false,
     "f75cdc294a103787e16288ed54937b89e9e785a3a86123ee7daa75d86a407ece"},
    {"text", "/o2", false,
     "1c2a9389304eeafe99779c3a330522c8318d600e88ea2b2af888c796b8541c54"},
    {"text", "/s3 /m1", true,
     "0d92af675bc5fb41d9c5861f62899e50f4d1b5372311573de24432667859076a"},
    {"binary", "defaults", false,
     "f5ff436ea7da9a6b47f30c58a4656403b547d3635e7d884887713bc6a9fb9098"},
    {"binary", "/s0", false,
     "602f7b1dcc77e39aad5daa228f05d035cab59cd25cabd6ffe06d46e73460ce8e"},
    {"binary", "/o2", false,
     "1642e57a6ea555c3f61666515b5b6970db2acc242e4b2602f00421994f552803"},
    {"binary", "/s3 /m1", true,
     "7acb9db0fd60166848c4d8eaa95b42b15238da3eb9d69b17ae7e2056df6555f2"},
    {"pattern", "defaults", false,
     "516f7f409371eafdd98159ff53bf7c7192105532affad9f46ee752c8e34afd49"},
    {"pattern", "/s0", false,
     "0ada43d7eef9b93d3cf6dfbeb6a0bfd84452873322412dc4b59d882875d7df58"},
    {"pattern", "/o2", false,
     "92585d41177221263ed53976f29f3656d55196f695555233767171ab039b5d1a"},
    {"pattern", "/s3 /m1", false,
     "8df038814cd1b2c50e5e889f4d2e1404f62e9178063adca50e6b0a4a1509462d"},
    {"random", "defaults", false,
     "08a2cfe1be1c50bc6f4402f32ff4a647132dfe70fec6eda6c45e05bd08b2d91d"},
    {"random", "/s0", false,
     "d5a0f959368830c996e23719b8dbd5331d7263cb59dbc588d46493cb584125fd"},
    {"random", "/o2", false,
     "e8e9cdc80cce60fbfd8c036ea45b03f8f3dacc1f97ca5d20490b66d749a251ee"},
    {"random", "/s3 /m1", true,
     "85da2b1c73196093fc09b8272f0ba23b998f5530700ce0e7537fec7398dbdf5d"},
};

TEST(Golden, CompressedOutputIsUnchanged) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } inputs[] = {{"text", make_text()},
                {"binary", make_binary()},
                {"pattern", make_pattern()},
                {"random", make_random()}};

  for (const Case& c : kGolden) {
    const Setting* setting = nullptr;
    for (const Setting& s : kSettings)
      if (std::string(s.name) == c.setting) setting = &s;
    const std::vector<uint8_t>* data = nullptr;
    for (const auto& in : inputs)
      if (std::string(in.name) == c.input) data = &in.data;
    ASSERT_TRUE(setting && data) << c.input << " " << c.setting;
    SCOPED_TRACE(std::string(c.input) + " " + c.setting);

    RunSettings options;
    options.show_messages = 0;
    options.sse_depth = setting->sse_depth;
    options.model_order = setting->model_order;
    options.memory_mb = setting->memory_mb;
    std::vector<uint8_t> packed;
    std::string console;
    ASSERT_EQ(run_memory(options, *data, packed, &console), 0) << console;
    // A restart prints its line even when quiet. The cases meant to restart
    // must keep doing so, or their hashes would guard nothing about it.
    EXPECT_EQ(console.find("blockend=") != std::string::npos, c.restarts) << console;
    EXPECT_EQ(sha256(packed), c.sha256) << "compressed size " << packed.size();

    RunSettings decode;
    decode.decode_mode = 1;
    decode.show_messages = 0;
    std::vector<uint8_t> unpacked;
    ASSERT_EQ(run_memory(decode, packed, unpacked, &console), 0) << console;
    EXPECT_EQ(unpacked, *data);
  }
}

}  // namespace
}  // namespace zem

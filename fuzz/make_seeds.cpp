// Writes the seed corpora of the fuzz targets: compressed files of small
// sources made with varied options (decode), and settings bytes followed by a
// source (round trip).
//
//   zem_make_seeds <folder>     writes <folder>/decode and <folder>/roundtrip
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Picks words by a seeded generator and stops at exactly n bytes, cutting the last word if need
// be. The output of mt19937 is fixed by the standard, so the same n and seed give the same bytes
// on each run.
Bytes text(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "model ", "of ", "a ", "byte ", "window ", "\n",
                                "coder ", "and ", "node ", ", ", "memory "};
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    for (const char* w = words[rng() % 12]; *w && b.size() < n; ++w) b.push_back(uint8_t(*w));
  }
  return b;
}

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// x86-like: CALL opcodes with small displacements among other bytes.
Bytes calls(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    if (rng() % 3 == 0) {
      b.push_back(0xE8);
      // Ranges over -2048..2047 and is stored low byte first, as x86 does: -2 goes out as FE FF FF
      // FF.
      const uint32_t d = uint32_t(int32_t(rng() % 4096) - 2048);
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(d >> (8 * k)));
    } else {
      b.push_back(uint8_t(0x50 + rng() % 8));
    }
  }
  // A CALL adds five bytes at once, so the loop can overshoot n by up to four.
  b.resize(n);
  return b;
}

void save(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// One row of settings, copied field by field into RunSettings; `name` becomes the suffix of the
// seed's file name. Rows are filled by position, so the field order matters.
struct Options {
  const char* name;
  int sse, memory, order, window, e8;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zem_make_seeds <folder>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root / "decode");
  std::filesystem::create_directories(root / "roundtrip");

  const Options options[] = {
      {"s24", 24, 3200, 33, 25, 1}, {"s0", 0, 3200, 33, 25, 1},
      {"s1o1", 1, 3200, 1, 25, 1},       {"s5o2", 5, 3200, 2, 25, 1},
      {"o0", 3, 3200, 0, 25, 1},         {"o64w100", 2, 3200, 64, 100, 1},
      {"e_s3", 3, 3200, 33, 25, 0},      {"w0m1", 1, 1, 33, 0, 1},
      {"w63999m2", 8, 2, 12, 63999, 1},  {"o2048", 4, 3200, 2048, 25, 1},
  };
  struct Source {
    const char* name;
    Bytes bytes;
  };
  // "two" is the shortest source that gets settings, coded data and a check; "three" is a CALL
  // opcode whose displacement is cut short.
  const Source sources[] = {
      {"two", Bytes{'a', 'b'}},   {"three", Bytes{0xE8, 0, 0}}, {"text40", text(40, 1)},
      {"text300", text(300, 2)},  {"noise200", noise(200, 3)},  {"calls500", calls(500, 4)},
      {"text3000", text(3000, 5)}, {"run100", Bytes(100, 'z')},
  };

  int files = 0;
  for (const Source& src : sources) {
    for (const Options& o : options) {
      // Work grows with order times length. This drops only text3000 with o2048, as order 64 and a
      // size of 500 still pass.
      if (o.order > 64 && src.bytes.size() > 500) continue;
      zem::RunSettings s;
      s.show_messages = 0;
      s.sse_depth = o.sse;
      s.memory_mb = o.memory;
      s.model_order = o.order;
      s.init_window_percent = o.window;
      s.e8_enabled = o.e8;
      Bytes packed;
      if (zem::run_memory(s, src.bytes, packed) != 0) {
        std::fprintf(stderr, "zem_make_seeds: encoding %s with %s failed\n", src.name, o.name);
        return 1;
      }
      const std::string base = std::string(src.name) + "-" + o.name;
      save(root / "decode" / base, packed);
      // The same file without its check, as older files are.
      if (packed.size() > 19 && o.order == 33) {
        // The 15 header bytes and the 4-byte CRC-32 make 19, so a longer file keeps some coded
        // data once its last four bytes are gone.
        save(root / "decode" / (base + "-nocheck"), Bytes(packed.begin(), packed.end() - 4));
      }
      ++files;
    }
    // Round trip: settings bytes, then the source.
    for (uint8_t k = 0; k < 4; ++k) {
      // roundtrip_case in checks.h decodes these. For k = 3 they are 9, 7, 17, 10: 2 MB with the
      // E8 filter on, SSE depth 7, order entry 1 and window entry 2 (25).
      Bytes seed = {uint8_t(k * 3), uint8_t(k * 2 + 1), uint8_t(k * 5 + 2), uint8_t(k * 3 + 1)};
      seed.insert(seed.end(), src.bytes.begin(), src.bytes.end());
      save(root / "roundtrip" / (std::string(src.name) + "-" + std::to_string(k)), seed);
    }
  }
  // Sources below two bytes have no settings, coded data or check, so these two are written out by
  // hand: a zero length, then length 1 with its byte.
  save(root / "decode" / "empty", Bytes{0, 0, 0, 0});
  save(root / "decode" / "one", Bytes{1, 0, 0, 0, 'x'});
  std::printf("zem_make_seeds: %d compressed files in %s\n", files, (root / "decode").c_str());
  return 0;
}

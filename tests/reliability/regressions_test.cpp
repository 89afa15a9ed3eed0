// Replays the inputs the fuzz targets once failed on (fuzz/regressions/), with
// the targets' own checks, without libFuzzer.
#include <algorithm>

#include "../../fuzz/checks.h"
#include "helpers.h"

namespace zem_rel {
namespace {

// Built from the source path the compiler recorded, so the inputs are found in the source tree; if
// that path is relative, it depends on the working directory.
const std::filesystem::path kRegressions =
    std::filesystem::path(__FILE__).parent_path() / "../../fuzz/regressions";

// With `ec`, a directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::filesystem::path> inputs(const char* target) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kRegressions / target, ec))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  // Directory order is unspecified; sorting makes replays and their failure messages come in a
  // stable order.
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzRegressions, DecodeInputs) {
  const auto files = inputs("decode");
  for (const auto& p : files) {
    const Bytes b = read_file(p.string());
    // EXPECT rather than ASSERT, so one failing input does not stop the rest.
    EXPECT_EQ(zem_fuzz::check_decode(b.data(), b.size()), "") << p.filename();
  }
  std::printf("%zu decode inputs replayed\n", files.size());
}

TEST(FuzzRegressions, RoundTripInputs) {
  const auto files = inputs("roundtrip");
  for (const auto& p : files) {
    const Bytes b = read_file(p.string());
    EXPECT_EQ(zem_fuzz::check_roundtrip(b.data(), b.size()), "") << p.filename();
  }
  // With no files the loop checks nothing and the test passes; this count shows it.
  std::printf("%zu round-trip inputs replayed\n", files.size());
}

}  // namespace
}  // namespace zem_rel

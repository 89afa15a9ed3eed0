// libFuzzer target: settings from the first bytes, the rest encoded and
// decoded in-process; any difference is a finding.
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = zem_fuzz::check_roundtrip(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "round-trip check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

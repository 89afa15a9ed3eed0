// libFuzzer target: arbitrary bytes decoded as a compressed file.
#include <cstdio>
#include <cstdlib>

#include "checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = zem_fuzz::check_decode(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "decode check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

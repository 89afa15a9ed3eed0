// The program's version, from the build's generated header.
#include <string>

#include "driver/driver.h"
#include "zem_version.h"

namespace zem {

const char* version_line() {
  // Built once, on first use, by whichever thread asks first (the language
  // makes that initialisation thread-safe); read-only afterwards.
  static const std::string text = ZEM_COMMIT[0]
                                      ? "zem " ZEM_VERSION " (commit " ZEM_COMMIT ")\n"
                                      : "zem " ZEM_VERSION "\n";
  return text.c_str();
}

}  // namespace zem

// The program's version, from the build's generated header.
#include <cstdio>

#include "driver/driver.h"
#include "zem_version.h"

namespace zem {

const char* version_line() {
  static char text[96];
  if (!text[0]) {
    if (ZEM_COMMIT[0])
      std::snprintf(text, sizeof text, "zem %s (commit %s)\n", ZEM_VERSION, ZEM_COMMIT);
    else
      std::snprintf(text, sizeof text, "zem %s\n", ZEM_VERSION);
  }
  return text;
}

}  // namespace zem

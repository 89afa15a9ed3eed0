// In-process runs for the driver tests: settings from option words, encode
// and decode on memory, reading the console text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support.h"

namespace zem_test {

// Memory refusals given to every run of these helpers until set back: the
// runs' test seams (chunks granted before the refusals, -1 none; the window).
struct Faults {
  int32_t chunks = -1;
  bool window = false;
};
inline Faults faults;

// The settings a command line with these options would give, with `faults`.
inline zem::RunSettings options(std::vector<std::string> words) {
  words.insert(words.begin(), "zem");
  words.push_back("source");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  const zem::ScanResult r = zem::scan_command_line(int(argv.size()), argv.data());
  EXPECT_EQ(r.action, zem::ScanAction::kRun);
  zem::RunSettings settings = r.settings;
  settings.refuse_chunks_after = faults.chunks;
  settings.refuse_window = faults.window;
  return settings;
}

struct RunResult {
  int status;
  Bytes output;
  std::string console;
};

inline RunResult encode(const Bytes& input, std::vector<std::string> words = {}) {
  RunResult r;
  words.insert(words.begin(), "/q");
  r.status = zem::run_memory(options(words), input, r.output, &r.console);
  return r;
}

inline RunResult decode(const Bytes& input, std::vector<std::string> words = {}) {
  RunResult r;
  words.insert(words.begin(), "/d");
  words.insert(words.begin(), "/q");
  r.status = zem::run_memory(options(words), input, r.output, &r.console);
  return r;
}

// Runs with messages on (no /q).
inline RunResult run_loud(const Bytes& input, std::vector<std::string> words) {
  RunResult r;
  r.status = zem::run_memory(options(words), input, r.output, &r.console);
  return r;
}

struct Restart {
  uint32_t block_end;
  int32_t block_size;
  int32_t init_window;
};

inline std::vector<Restart> restarts_of(const std::string& console) {
  std::vector<Restart> v;
  const std::string tag = "<<< blockend=";
  for (size_t at = console.find(tag); at != std::string::npos; at = console.find(tag, at + 1)) {
    Restart r{};
    if (std::sscanf(console.c_str() + at + tag.size(), "%u blocksize=%d initwindow=%d >>>",
                    &r.block_end, &r.block_size, &r.init_window) == 3)
      v.push_back(r);
  }
  return v;
}

// Restarts that fell inside the replay of an earlier one: before the last
// position already coded.
inline int restarts_inside_replays(const std::vector<Restart>& v) {
  uint32_t coded = 0;
  int inside = 0;
  for (const Restart& r : v) {
    if (r.block_end < coded) ++inside;
    if (r.block_end > coded) coded = r.block_end;
  }
  return inside;
}

}  // namespace zem_test

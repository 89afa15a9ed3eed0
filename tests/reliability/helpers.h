// Helpers of the reliability tests: generated sources, in-process runs, the
// built program run in a temporary folder, runs in a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/test_data.h"
#include "driver/driver.h"
#include "platform/platform.h"

namespace zem_rel {

using zem_test::Bytes;
using zem_test::exists;
using zem_test::mixed;
using zem_test::random_bytes;
using zem_test::read_file;
using zem_test::TempDir;
using zem_test::text_like;
using zem_test::write_file;

constexpr const char* kDamaged = "Compressed file is damaged.\n";
constexpr const char* kNoDecodeMemory = "\nNot enough memory to decode :(\n";

inline zem::RunSettings quiet(int decode = 0) {
  zem::RunSettings s;
  s.show_messages = 0;
  s.decode_mode = decode;
  return s;
}

struct Result {
  int status = -1;
  Bytes output;
  std::string console;
};

// Memory refusals given to every run of encode and decode until set back:
// the runs' test seams (chunks granted before the refusals, -1 none; the
// window).
struct Faults {
  int32_t chunks = -1;
  bool window = false;
};
inline Faults faults;

inline Result encode(const Bytes& source, zem::RunSettings s = quiet()) {
  s.decode_mode = 0;
  s.refuse_chunks_after = faults.chunks;
  s.refuse_window = faults.window;
  Result r;
  r.status = zem::run_memory(s, source, r.output, &r.console);
  return r;
}

inline Result decode(const Bytes& packed, int show_messages = 0) {
  zem::RunSettings s = quiet(1);
  s.show_messages = show_messages;
  s.refuse_chunks_after = faults.chunks;
  s.refuse_window = faults.window;
  Result r;
  r.status = zem::run_memory(s, packed, r.output, &r.console);
  return r;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

inline uint16_t field16(const Bytes& packed, size_t offset) {
  return uint16_t(packed[offset] | packed[offset + 1] << 8);
}

#if defined(__SANITIZE_ADDRESS__)
#define ZEM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEM_TEST_ASAN 1
#endif
#endif
#ifdef ZEM_TEST_ASAN
extern "C" void __sanitizer_purge_allocator(void);
#endif

// Address space of the process, in bytes: a run that keeps its link range,
// window or blocks shows here (LeakSanitizer sees only the heap). Under
// AddressSanitizer the heap freed by the runs is first given back: its
// quarantine would otherwise hold it mapped.
inline uint64_t address_space() {
#ifdef ZEM_TEST_ASAN
  __sanitizer_purge_allocator();
#endif
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
}

// ---- Files and the built program -------------------------------------------------

struct Outcome {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;  // standard output
};

// Runs the built program with `args` in `dir`. With `stop_signal`, waits
// until `ready` (if given) holds or `stop_after_ms` have passed, then sends
// the signal.
inline Outcome run_zem(const std::string& dir, const std::vector<std::string>& args,
                       int stop_signal = 0, int stop_after_ms = 0,
                       const std::function<bool()>& ready = nullptr) {
  Outcome r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    std::vector<char*> argv{const_cast<char*>(ZEM_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZEM_BINARY, argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (stop_signal) {
    for (int waited = 0; waited < stop_after_ms; waited += 10) {
      if (ready && ready()) break;
      usleep(10000);
    }
    kill(pid, stop_signal);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

// ---- Runs in a child process ---------------------------------------------------

struct ChildReport {
  int status = -1;          // what `body` returned, or 128 + signal
  long peak_rss_kib = 0;    // the child's peak resident set
  std::string text;         // what `body` wrote to its report
};

// Runs `body` in a forked child, which writes its report to the given
// stream; measures the child's peak memory. A child that takes longer than
// `limit_s` seconds is killed (status 128 + SIGKILL).
inline ChildReport in_child(const std::function<int(FILE* report)>& body, int limit_s = 120) {
  ChildReport r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(unsigned(limit_s));
    signal(SIGALRM, SIG_DFL);
    FILE* report = fdopen(fds[1], "w");
    const int status = body(report);
    std::fflush(report);
    _exit(status);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, size_t(n));
  close(fds[0]);
  int ws = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  wait4(pid, &ws, 0, &ru);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.peak_rss_kib = ru.ru_maxrss;
  return r;
}

}  // namespace zem_rel

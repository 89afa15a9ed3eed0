// Helpers of the driver tests: a temporary folder, running the built program
// in it, files and generated data.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zem_test {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zem-test-XXXXXX";
    const char* p = mkdtemp(pattern);
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Outcome {
  int status = -1;     // exit status, or 1000 + the signal that ended the process
  std::string out;     // standard output, exactly
};

// Runs the built program with `args` in folder `dir`, standard input empty.
// `while_running`, if given, is called with the child's pid once it runs.
inline Outcome run_zem(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void(pid_t)>& while_running = {}) {
  Outcome r;
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(pipe_fd[1], 1);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZEM_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZEM_BINARY, argv.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  if (while_running) while_running(pid);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(pipe_fd[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  return r;
}

// Text-like data with repeats, so that the model builds deep contexts.
inline Bytes text_like(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "model ", "context ", "of ", "a ", "byte ",
                                "window ", "restart ", "coder ", "and ", "\n", "E8 ",
                                "range ", "node ", "memory ", ", "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % 16];
    for (; *w && b.size() < n; ++w) b.push_back(uint8_t(*w));
  }
  return b;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// x86-like bytes: many CALL opcodes with small displacements.
inline Bytes call_heavy(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n + 8);
  while (b.size() < n) {
    if (rng() % 3 == 0) {
      b.push_back(0xE8);
      const int32_t d = int32_t(rng() % 8192) - 4096;
      for (int k = 0; k < 4; ++k) b.push_back(uint8_t(uint32_t(d) >> (8 * k)));
    } else {
      b.push_back(uint8_t(0x50 + rng() % 16));
    }
  }
  b.resize(n);
  return b;
}

}  // namespace zem_test

// Helpers of the driver tests: running the built program in a temporary
// folder, listings of folders; the folder and the files of common/files.h
// and the generated data of common/test_data.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/test_data.h"

namespace zem_test {

// The names in folder `dir`, sorted.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

inline Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Outcome {
  int status = -1;     // exit status, or 1000 + the signal that ended the process
  std::string out;     // standard output, exactly
  std::string err;     // standard error
};

struct RunOptions {
  // Standard output: captured (the default), redirected to this file
  // (created or emptied), a pipe whose reader has gone, or closed.
  std::string stdout_file;
  bool stdout_reader_gone = false;
  bool stdout_closed = false;
  std::function<void()> in_child;            // in the child, right before exec
  std::function<void(pid_t)> while_running;  // called with the child's pid once it runs
};

// In a child process: becomes the built program with `args`.
[[noreturn]] inline void exec_zem(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(ZEM_BINARY));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(ZEM_BINARY, argv.data());
  _exit(127);
}

// Runs the built program with `args` in folder `dir`, standard input empty.
inline Outcome run_zem_with(const std::string& dir, const std::vector<std::string>& args,
                            const RunOptions& o) {
  Outcome r;
  int out_fd[2], err_fd[2];
  if (pipe(out_fd) != 0) return r;
  if (pipe(err_fd) != 0) return r;
  if (o.stdout_reader_gone) close(out_fd[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!o.stdout_file.empty()) {
      const int f = open(o.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(f, 1);
      close(f);
    } else {
      dup2(out_fd[1], 1);
    }
    if (o.stdout_closed) close(1);
    dup2(err_fd[1], 2);
    if (!o.stdout_reader_gone) close(out_fd[0]);
    close(out_fd[1]);
    close(err_fd[0]);
    close(err_fd[1]);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (o.in_child) o.in_child();
    exec_zem(args);
  }
  close(out_fd[1]);
  close(err_fd[1]);
  if (o.while_running) o.while_running(pid);
  // Both streams at once, so that neither pipe fills up.
  struct pollfd fds[2] = {{o.stdout_reader_gone ? -1 : out_fd[0], POLLIN, 0},
                          {err_fd[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open_streams = o.stdout_reader_gone ? 1 : 2;
  while (open_streams > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, size_t(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  return r;
}

inline Outcome run_zem(const std::string& dir, const std::vector<std::string>& args,
                       const std::function<void(pid_t)>& while_running = {}) {
  RunOptions o;
  o.while_running = while_running;
  return run_zem_with(dir, args, o);
}

// Runs the built program with a pseudo-terminal as its standard input,
// output and error, as a user at a terminal would: what it wrote there and
// its exit status. `in_child` runs in the child right before exec.
inline Outcome run_zem_on_terminal(const std::string& dir, const std::vector<std::string>& args,
                                   const std::function<void()>& in_child = {}) {
  Outcome r;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (in_child) in_child();
    exec_zem(args);
  }
  char buf[1024];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(master);
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  return r;
}

}  // namespace zem_test

// The command-line program: the source opened without blocking; a regular
// output written under a temporary name beside its destination and renamed
// onto it only once complete, with the source's permissions and time; the
// stop signals; after every fixed failure sentence, one line on standard
// error saying what failed and where.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/internal.h"
#include "platform/platform.h"

namespace zem {

namespace {

// ---- Stop signals --------------------------------------------------------------

// The temporary output being written, removed when a signal stops the run.
// Written only while the stop signals are blocked.
volatile sig_atomic_t pending_armed = 0;
int pending_folder = -1;
char pending_name[NAME_MAX + 1];
dev_t pending_dev;
ino_t pending_ino;

// Every signal that would end the process from outside, a CPU-time limit
// included. SIGPROF is left to profilers.
constexpr int kStopSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,  SIGALRM,
                                SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM};

bool is_pending_file() {
  struct stat st;
  return fstatat(pending_folder, pending_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_dev == pending_dev && st.st_ino == pending_ino;
}

void on_stop_signal(int sig) {
  if (pending_armed && is_pending_file()) unlinkat(pending_folder, pending_name, 0);
  _exit(128 + sig);
}

void set_up_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : kStopSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kStopSignals) {
    // A signal ignored by whoever started the run (nohup) stays ignored.
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
  // A closed pipe or the file size limit must show as a failed write, which
  // the run reports and cleans up after, not end the process on the spot.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// A closed standard descriptor would be handed to the first file opened, and
// console text would land in it.
void keep_standard_descriptors_open() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDWR);
}

// ---- Messages ------------------------------------------------------------------

void say_where(const std::string& name, const std::string& cause) {
  std::fprintf(stderr, "zem: %s: %s\n", name.c_str(), cause.c_str());
}

// Before the run: banner (when messages are on) and the fixed sentence on the
// console, then the cause on standard error.
int fail_before(Console& con, const char* message, const std::string& name,
                const std::string& cause) {
  print_fatal(con, message);
  say_where(name, cause);
  return 1;
}

// After the run has printed: the sentence on a line of its own.
int fail_after(Console& con, const char* message, const std::string& name,
               const std::string& cause) {
  print_failure(con, message);
  say_where(name, cause);
  return 1;
}

const char* not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return std::strerror(EISDIR);
  if (S_ISFIFO(mode)) return "a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "a character device, not a regular file";
  if (S_ISBLK(mode)) return "a block device, not a regular file";
  if (S_ISSOCK(mode)) return "a socket, not a regular file";
  return "not a regular file";
}

constexpr const char* kAlreadyExists = "Output file already exists.\n";
constexpr const char* kUseForce = "already exists (use -f to overwrite)";
constexpr const char* kCannotCreate = "Cannot create output file.\n";

// ---- The output ----------------------------------------------------------------

enum class OutputKind {
  kFile,    // a regular file: written under a temporary name, renamed at the end
  kDevice,  // anything else that is not a folder: written directly, never removed
  kStdout,  // the file standard output is open on: written through it
};

struct Output {
  OutputKind kind = OutputKind::kFile;
  int fd = -1;
  int folder = -1;       // kFile: the folder the file goes into
  std::string leaf;      // kFile: its name there
  std::string temp;      // kFile: the temporary file's name there
  bool replace = false;  // kFile: an existing file of that name may be replaced
};

struct Failure {
  const char* message = nullptr;  // null: no failure
  std::string cause;
};

Failure failure(const char* message, std::string cause) {
  return Failure{message, std::move(cause)};
}

Failure system_failure(int e) {
  return failure(e == ENAMETOOLONG ? "File name too long.\n" : kCannotCreate, std::strerror(e));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_standard_output(const char* name) {
  struct stat named, out;
  return stat(name, &named) == 0 && fstat(1, &out) == 0 && same_file(named, out);
}

// Follows `path` while it names a symbolic link, so that the output replaces
// the file a link leads to, never the link. The file need not exist.
int follow_links(std::string& path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    std::string target(size_t(PATH_MAX), '\0');
    for (;;) {
      const ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return errno;
      if (size_t(n) < target.size()) {
        target.resize(size_t(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    const size_t slash = path.rfind('/');
    if ((!target.empty() && target[0] == '/') || slash == std::string::npos)
      path = target;
    else
      path = path.substr(0, slash + 1) + target;
  }
  return ELOOP;
}

// A name for the temporary file beside `leaf`, dotted so that listings hide
// it, and short enough for the folder.
std::string temporary_name(const std::string& leaf, long name_max, unsigned attempt) {
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x =
      uint64_t(getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(ts.tv_nsec) ^ (uint64_t(attempt) << 40);
  std::string suffix = ".zem-";
  for (int i = 0; i < 6; ++i, x /= 36) suffix += digits[x % 36];
  const size_t room = name_max > long(suffix.size() + 1) ? size_t(name_max) - suffix.size() - 1 : 0;
  std::string name = ".";
  name.append(leaf, 0, room);
  name += suffix;
  return name;
}

// Where and how the output is written; opens it. Nothing is created but the
// temporary file (or a device opened).
Failure open_output(const char* name, const struct stat& source, bool decoding, bool force,
                    Output& o) {
  struct stat st;
  std::string path = name;
  if (stat(name, &st) == 0) {
    if (same_file(st, source))
      return failure("Output file is the same as the source file.\n", "is the source file");
    if (S_ISDIR(st.st_mode)) return failure(kCannotCreate, std::strerror(EISDIR));
    if (is_standard_output(name)) {
      o.kind = OutputKind::kStdout;
      o.fd = dup(1);
    } else if (!S_ISREG(st.st_mode)) {
      o.kind = OutputKind::kDevice;
      o.fd = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (o.fd < 0) return system_failure(errno);
    } else if (!force) {
      return failure(kAlreadyExists, kUseForce);
    }
    o.replace = true;
  } else if (errno != ENOENT) {
    return system_failure(errno);
  }
  if (o.kind != OutputKind::kFile) {
    if (o.fd < 0) return system_failure(errno);
    if (!decoding) {
      // The header is rewritten at the end of encoding.
      if (lseek(o.fd, 0, SEEK_CUR) < 0)
        return failure(
            "Output file is not seekable.\n",
            std::string(std::strerror(errno)) + " (encoding rewrites the header at its end)");
      if (fcntl(o.fd, F_GETFL) & O_APPEND)
        return failure("Output file is not seekable.\n",
                       "open for appending, so the header cannot be rewritten");
    }
    return {};
  }

  // A regular file: a new temporary file in the folder of the file the name
  // leads to (the same file system, so that the rename is atomic).
  if (const int e = follow_links(path)) return system_failure(e);
  const size_t slash = path.rfind('/');
  std::string folder = ".";
  o.leaf = path;
  if (slash != std::string::npos) {
    folder = slash == 0 ? "/" : path.substr(0, slash);
    o.leaf = path.substr(slash + 1);
  }
  if (path.empty()) return system_failure(ENOENT);  // as the system says of ""
  if (o.leaf.empty() || o.leaf == "." || o.leaf == "..")
    return failure(kCannotCreate, std::strerror(EISDIR));
  o.folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (o.folder < 0) return system_failure(errno);
  const long name_max = fpathconf(o.folder, _PC_NAME_MAX);
  if (name_max > 0 && o.leaf.size() > size_t(name_max)) return system_failure(ENAMETOOLONG);
  const long temp_max = name_max > 0 && name_max < NAME_MAX ? name_max : NAME_MAX;

  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    o.temp = temporary_name(o.leaf, temp_max, attempt);
    block_stop_signals(true);
    o.fd = openat(o.folder, o.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int e = errno;
    struct stat created;
    if (o.fd >= 0 && fstat(o.fd, &created) == 0 && o.temp.size() < sizeof pending_name) {
      std::memcpy(pending_name, o.temp.c_str(), o.temp.size() + 1);
      pending_folder = o.folder;
      pending_dev = created.st_dev;
      pending_ino = created.st_ino;
      pending_armed = 1;
    }
    block_stop_signals(false);
    if (o.fd >= 0) return {};
    if (e != EEXIST) return system_failure(e);
  }
  return system_failure(EEXIST);
}

// Removes the temporary file, if any; signals are blocked meanwhile so that
// the handler never finds it half removed.
void discard_output() {
  block_stop_signals(true);
  if (pending_armed && is_pending_file()) unlinkat(pending_folder, pending_name, 0);
  pending_armed = 0;
  block_stop_signals(false);
}

// Moves the finished temporary file onto its name; without -f, never over a
// file that appeared meanwhile (another run into the same destination).
int move_into_place(const Output& o) {
  const char* from = o.temp.c_str();
  const char* to = o.leaf.c_str();
  if (o.replace) return renameat(o.folder, from, o.folder, to) == 0 ? 0 : errno;
  if (renameat2(o.folder, from, o.folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: a hard link fails as well
  // when the name is taken.
  if (linkat(o.folder, from, o.folder, to, 0) == 0) {
    unlinkat(o.folder, from, 0);
    return 0;
  }
  if (errno == EEXIST) return EEXIST;
  struct stat st;
  if (fstatat(o.folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(o.folder, from, o.folder, to) == 0 ? 0 : errno;
}

// The source's permission bits (as a new file, the umask applies), time and,
// as root, owner; then the data is made durable. Without a source file
// (standard input) the file gets the permissions of any new file.
int finish_file(int fd, const struct stat* source) {
  if (source && geteuid() == 0 && fchown(fd, source->st_uid, source->st_gid) != 0) {
    // Not every file system keeps owners: the file stays root's.
  }
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, (source ? source->st_mode : 0666) & 0777 & ~mask) != 0) return errno;
  if (source) {
    const struct timespec times[2] = {source->st_atim, source->st_mtim};
    if (futimens(fd, times) != 0) return errno;
  }
  if (fsync(fd) != 0) return errno;
  return 0;
}

// Decoding: the first four bytes tell the containers apart. A source that
// can seek goes back to where it was; a pipe gets them handed back in front
// of its rest. Null when no stream could be made.
FILE* peek_container(FILE* in, bool& block_stream, FILE*& wrapper) {
  uint8_t head[4];
  const long start = std::ftell(in);
  const size_t n = std::fread(head, 1, sizeof head, in);
  block_stream = starts_block_stream(head, n);
  wrapper = nullptr;
  if (start >= 0 && std::fseek(in, start, SEEK_SET) == 0) return in;
  std::clearerr(in);
  wrapper = stream_with_head(in, head, n);
  return wrapper;
}

// With the data on standard output and /q, nothing at all is printed but a
// failure: the run's console text is kept and only its failure sentences go
// to standard error.
void forward_failure_text(FILE* captured, const std::string& text, int status) {
  if (!captured) return;
  std::fclose(captured);
  if (status != 0) std::fputs(failure_sentences(text).c_str(), stderr);
}

// The cause of a failed run, and the file it concerns.
void say_why_run_failed(const RunOutcome& outcome, const char* source, const char* output) {
  const int e = outcome.sys_errno;
  switch (outcome.error) {
    case RunError::kNone:
    case RunError::kCancelled:
      return;
    case RunError::kReadError:
      say_where(source, e ? std::strerror(e) : "read error");
      return;
    case RunError::kSourceChanged:
      say_where(source, "its size changed while it was read");
      return;
    case RunError::kWriteError:
      say_where(output, e ? std::strerror(e) : "write error");
      return;
    case RunError::kDamaged:
      say_where(source, "not a complete file written by zem, or damaged");
      return;
    case RunError::kNoMemory: {
      std::string cause = std::strerror(e ? e : ENOMEM);
      // The size refused tells whether a smaller /m would do.
      if (outcome.asked_bytes)
        cause += " (asked for " + std::to_string((outcome.asked_bytes + 1048575) >> 20) + " MiB)";
      say_where(source, cause);
      return;
    }
    case RunError::kBadParameter: say_where(source, "cannot be coded with these settings"); return;
  }
}

}  // namespace

int zem_main(int argc, char** argv) {
  keep_standard_descriptors_open();
  set_up_signals();
  const char* startup_problem = zem_startup();
  const ScanResult scan = scan_command_line(argc, argv);
  const RunSettings& settings = scan.settings;
  Console con;
  console_begin(con, stdout, settings.show_messages != 0);
  switch (scan.action) {
    case ScanAction::kUsage:
      print_fatal(con, kUsageText);
      std::fprintf(stderr, "zem: no source file given (see --help)\n");
      return 1;
    case ScanAction::kFail:
      print_fatal(con, scan.message);
      if (scan.problem)
        std::fprintf(stderr, "zem: '%s': %s (see --help)\n", scan.argument, scan.problem);
      else
        std::fprintf(stderr, "zem: unknown option '%s' (see --help)\n", scan.argument);
      return 1;
    case ScanAction::kHelp:
      print_fatal(con, kUsageText);
      print_raw(con, kHelpText);
      return 0;
    case ScanAction::kVersion:
      print_raw(con, version_line());
      print_raw(con, banner_text());
      return 0;
    case ScanAction::kRun:
      break;
  }
  const bool decoding = settings.decode_mode != 0;
  const bool from_stdin = std::strcmp(scan.source, "-") == 0;
  // Standard output is the destination with /c, "-", or for standard input
  // without a destination.
  const bool direct_stdout = scan.to_stdout ||
                             (scan.destination && std::strcmp(scan.destination, "-") == 0) ||
                             (from_stdin && !scan.destination);
  const std::string name = direct_stdout ? "(standard output)"
                           : scan.destination ? scan.destination
                                              : default_output_name(scan.source, decoding);
  const char* const source_name = from_stdin ? "(standard input)" : scan.source;
  // Output on standard output: the data alone goes there.
  const bool output_is_stdout = direct_stdout || is_standard_output(name.c_str());
  FILE* const console_stream = output_is_stdout ? stderr : stdout;
  console_begin(con, console_stream, settings.show_messages != 0);
  if (startup_problem) {
    print_fatal(con, startup_problem);
    return 1;
  }
  if (!decoding && output_is_stdout && isatty(1) && !scan.force) {
    std::fprintf(stderr, "zem: compressed data is not written to a terminal (use -f to force)\n");
    return 1;
  }
  if (decoding && from_stdin && isatty(0) && !scan.force) {
    // Nobody types compressed data: a forgotten redirection would wait.
    std::fprintf(stderr, "zem: compressed data is not read from a terminal (use -f to force)\n");
    return 1;
  }

  FILE* in = nullptr;
  struct stat in_stat;
  if (from_stdin) {
    in = stdin;
    if (fstat(0, &in_stat) != 0)
      return fail_before(con, "Cannot open source file.\n", source_name, std::strerror(errno));
  } else {
    // Not blocking: a FIFO without a writer is refused at once, not waited on.
    const int in_fd = open(scan.source, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in_fd < 0)
      return fail_before(con, "Cannot open source file.\n", scan.source, std::strerror(errno));
    if (fstat(in_fd, &in_stat) != 0) {
      const int e = errno;
      close(in_fd);
      return fail_before(con, "Cannot open source file.\n", scan.source, std::strerror(e));
    }
    if (!S_ISREG(in_stat.st_mode)) {
      close(in_fd);
      return fail_before(con, "Source file is not a regular file.\n", scan.source,
                         not_regular(in_stat.st_mode));
    }
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) & ~O_NONBLOCK);
    in = fdopen(in_fd, "rb");
    if (!in) {
      close(in_fd);
      return fail_before(con, "Cannot open source file.\n", scan.source, std::strerror(errno));
    }
  }
  auto close_source = [&] {
    if (!from_stdin) std::fclose(in);
  };

  // The block stream for standard input and output, sources of 2 GiB or
  // more, and whenever threads or a block size are asked for; otherwise the
  // plain format, byte for byte as ever.
  bool block_stream = false;
  FILE* wrapper = nullptr;
  FILE* source = in;
  if (decoding) {
    source = peek_container(in, block_stream, wrapper);
    if (!source) {
      const int e = errno;
      close_source();
      return fail_before(con, "Cannot read source file.\n", source_name, std::strerror(e));
    }
  } else {
    block_stream = from_stdin || direct_stdout || scan.threads_given || scan.block_mib != 0 ||
                   uint64_t(in_stat.st_size) >= kLengthLimit;
    uint32_t length;
    if (!block_stream) {
      if (const char* m = measure_source(in, length)) {
        close_source();
        return fail_before(con, m, scan.source,
                           std::to_string(in_stat.st_size) + " bytes; it grew while it was measured");
      }
    }
  }

  Output o;
  Failure f;
  if (direct_stdout) {
    o.kind = OutputKind::kStdout;
    o.fd = dup(1);
    if (o.fd < 0) f = system_failure(errno);
  } else {
    f = open_output(name.c_str(), in_stat, decoding || block_stream, scan.force, o);
  }
  FILE* out = f.message ? nullptr : fdopen(o.fd, "wb");
  if (f.message || !out) {
    const Failure why = f.message ? f : system_failure(errno);
    discard_output();
    if (o.fd >= 0) close(o.fd);
    if (o.folder >= 0) close(o.folder);
    if (wrapper) std::fclose(wrapper);
    close_source();
    return fail_before(con, why.message, name, why.cause);
  }

  // With /q and the data on standard output the run's text is held back.
  char* held_text = nullptr;
  size_t held_size = 0;
  FILE* held = settings.show_messages == 0 && output_is_stdout
                   ? open_memstream(&held_text, &held_size)
                   : nullptr;
  RunOutcome outcome;
  RunStreams io;
  io.source = source;
  io.output = out;
  io.console = held ? held : console_stream;
  io.source_name = source_name;
  io.output_name = name.c_str();
  io.outcome = &outcome;
  int status;
  if (block_stream) {
    BlockStreamRun run;
    run.settings = settings;
    run.block_size = uint32_t(scan.block_mib ? scan.block_mib : kDefaultBlockMiB) << 20;
    run.memory_given = scan.memory_given;
    run.threads = scan.threads == 0 ? usable_cores() : scan.threads;
    if (!decoding && S_ISREG(in_stat.st_mode)) {
      // No more threads than a file of known size has blocks.
      const uint64_t blocks = (uint64_t(in_stat.st_size) + run.block_size - 1) / run.block_size;
      run.threads = int(std::clamp<uint64_t>(blocks, 1, uint64_t(run.threads)));
    }
    run.io = io;
    status = run_block_stream(run);
  } else {
    status = run_streams(settings, io);
  }
  if (held) {
    std::fflush(held);
    const std::string text(held_text ? held_text : "", held_size);
    forward_failure_text(held, text, status);
    std::free(held_text);
  }
  if (status != 0) say_why_run_failed(outcome, source_name, name.c_str());
  if (wrapper) std::fclose(wrapper);

  if (status == 0 && (std::fflush(out) != 0 || std::ferror(out)))
    status = fail_after(con, kCannotWrite, name, std::strerror(errno));
  if (status == 0 && o.kind == OutputKind::kFile) {
    if (const int e = finish_file(fileno(out), from_stdin ? nullptr : &in_stat))
      status = fail_after(con, kCannotWrite, name, std::strerror(e));
  }
  if (std::fclose(out) != 0 && status == 0)
    status = fail_after(con, kCannotWrite, name, std::strerror(errno));
  close_source();
  if (o.kind == OutputKind::kFile) {
    if (status == 0) {
      // From here a stop signal must neither remove the finished output nor
      // find the rename half done.
      block_stop_signals(true);
      const int e = move_into_place(o);
      if (e == 0) pending_armed = 0;
      block_stop_signals(false);
      if (e == EEXIST)
        status = fail_after(con, kAlreadyExists, name, kUseForce);
      else if (e != 0)
        status = fail_after(con, kCannotWrite, name, std::strerror(e));
      else
        fsync(o.folder);  // the new name, durable too
    }
    discard_output();
    close(o.folder);
  }
  return status;
}

}  // namespace zem

// The command-line program: opening and naming the files, removing a failed
// output, stop signals; the run itself is run_streams.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/internal.h"

namespace zem {

namespace {

// The output being written, removed if the run is stopped by a signal. Set
// only for a regular file that the run created or emptied.
char pending_output[PATH_MAX];
volatile sig_atomic_t pending_armed = 0;
dev_t pending_dev;
ino_t pending_ino;

bool is_our_file(const char* path, dev_t dev, ino_t ino) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

void on_stop_signal(int sig) {
  if (pending_armed && is_our_file(pending_output, pending_dev, pending_ino))
    unlink(pending_output);
  _exit(128 + sig);
}

void install_stop_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void block_stop_signals(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

int fatal(Console& con, const char* message) {
  print_fatal(con, message);
  return 1;
}

}  // namespace

int zem_main(int argc, char** argv) {
  const char* startup_problem = zem_startup();
  const ScanResult scan = scan_command_line(argc, argv);
  const RunSettings& settings = scan.settings;
  Console con;
  console_begin(con, stdout, settings.show_messages != 0);
  switch (scan.action) {
    case ScanAction::kUsage: return fatal(con, kUsageText);
    case ScanAction::kFail: return fatal(con, scan.message);
    case ScanAction::kHelp: print_fatal(con, kUsageText); return 0;
    case ScanAction::kVersion: print_raw(con, banner_text()); return 0;
    case ScanAction::kRun: break;
  }
  if (startup_problem) return fatal(con, startup_problem);
  const bool decoding = settings.decode_mode != 0;

  FILE* in = std::fopen(scan.source, "rb");
  if (!in) return fatal(con, "Cannot open source file.\n");
  struct stat in_stat;
  if (fstat(fileno(in), &in_stat) != 0 || !S_ISREG(in_stat.st_mode)) {
    std::fclose(in);
    return fatal(con, "Source file is not a regular file.\n");
  }
  if (!decoding) {
    uint32_t length;
    if (const char* m = measure_source(in, length)) {
      std::fclose(in);
      return fatal(con, m);
    }
  }

  std::string name;
  if (scan.destination) {
    name = scan.destination;
    if (name.size() >= kNameBuffer) {
      std::fclose(in);
      return fatal(con, "File name too long.\n");
    }
  } else if (!default_output_name(scan.source, decoding, name)) {
    std::fclose(in);
    return fatal(con, "File name too long.\n");
  }

  struct stat out_stat;
  const bool existed = stat(name.c_str(), &out_stat) == 0;
  if (existed && out_stat.st_dev == in_stat.st_dev && out_stat.st_ino == in_stat.st_ino) {
    std::fclose(in);
    return fatal(con, "Output file is the same as the source file.\n");
  }

  // Only a regular file that this run creates or empties may be removed when
  // the run fails: never a device such as /dev/null or /dev/full.
  struct stat link_stat;
  const bool removable_kind =
      !existed || (lstat(name.c_str(), &link_stat) == 0 && S_ISREG(link_stat.st_mode));
  block_stop_signals(true);
  install_stop_handlers();
  FILE* out = std::fopen(name.c_str(), "wb");
  if (!out) {
    block_stop_signals(false);
    std::fclose(in);
    return fatal(con, "Cannot create output file.\n");
  }
  struct stat opened;
  const bool removable = removable_kind && fstat(fileno(out), &opened) == 0 &&
                         S_ISREG(opened.st_mode);
  if (removable) {
    std::snprintf(pending_output, sizeof pending_output, "%s", name.c_str());
    pending_dev = opened.st_dev;
    pending_ino = opened.st_ino;
    pending_armed = 1;
  }
  block_stop_signals(false);

  RunStreams io;
  io.source = in;
  io.output = out;
  io.console = stdout;
  io.source_name = scan.source;
  io.output_name = name.c_str();
  int status = run_streams(settings, io);
  // From here the outcome is known: a stop signal must not remove a finished
  // output, nor find a failed one half removed.
  block_stop_signals(true);
  if (std::fclose(out) != 0 && status == 0) {
    print_failure(con, kCannotWrite);
    status = 1;
  }
  std::fclose(in);
  if (status != 0 && removable && is_our_file(name.c_str(), pending_dev, pending_ino))
    unlink(name.c_str());
  pending_armed = 0;
  block_stop_signals(false);
  return status;
}

}  // namespace zem

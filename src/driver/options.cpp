// Option scan and output names.
#include <cstring>

#include "driver/driver.h"

namespace zem {

const char* const kUsageText =
    "Usage: zem [options] <source> [<destination>]\n\n"
    "/d     - decode <source> into <destination>\n"
    "/w#    - init window size, in slowdown percents, eg. /w100 -> 2x slower\n"
    "/o#    - Model order+1 selection (0..1024)\n"
    "/m#    - Dictionary size in megabytes (1..4000)\n"
    "/s#    - Select SSE depth (0..255) - default 5\n"
    "/q     - No messages\n";

// The ranges here are plain text, while scan_command_line holds the checks: a changed limit has to
// be edited in both.
const char* const kHelpText =
    "\n"
    "Options start with / or -, the letter in either case, a number right after it:\n"
    "  /d       decode <source> into <destination>\n"
    "  /e       no E8 filter (x86 CALL targets are modelled as they stand)\n"
    "  /f       replace an existing output file (also --force)\n"
    "  /m#      memory budget in MB, 1..4000 (default 3200), shared by the\n"
    "           history window, the context nodes and the SSE stages\n"
    "  /o#      model order plus one, 0..2048 (default 33: contexts up to 32 bytes)\n"
    "  /q       no messages but the closing progress line\n"
    "  /s#      SSE stages, 0..255 (default 255); 255 stages take 56 MB, so a\n"
    "           budget below about 64 MB leaves no room for the model\n"
    "  /w#      init window at a model restart, in slowdown percent, 0..63999\n"
    "           (default 25); /w100 is about 2x slower\n"
    "  /t#      threads, 0..1024, 0 = one per core (default 1); any /t writes\n"
    "           the block stream, whose bytes are the same for every count\n"
    "  /b#      block size of the block stream in MiB, 1..2047 (default 24)\n"
    "  /c       write to standard output (also --stdout); without <source>\n"
    "           standard input is read\n"
    "  -        as <source>: standard input; as <destination>: standard output\n"
    "  --       ends the options: the next argument is the source\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version and the banner\n"
    "\n"
    "Without <destination> the output goes to the current folder, named after the\n"
    "source's last component with its last extension replaced by .zem (encoding)\n"
    "or .unp (decoding). An existing output file is refused unless /f is given.\n"
    "The output appears only when it is complete, with the source's permissions\n"
    "and modification time. When decoding, the settings come from the file.\n"
    "\n"
    "Standard input, standard output, sources of 2 GiB or more, /t and /b use\n"
    "the block stream: the source cut into blocks coded on their own, several\n"
    "at once with /t. With the output on standard output all messages go to\n"
    "standard error and /q prints nothing. Compressed data is not written to a\n"
    "terminal, nor read from one. With tar: tar -I 'zem -c' -cf a.tar.zem dir,\n"
    "and -xf to extract.\n"
    "\n"
    "Exit status: 0 done, 1 failed (the reason follows on standard error),\n"
    "128+N stopped by signal N.\n";

namespace {

// The number after an option letter, read as atoi reads it. Values beyond
// 32 bits saturate far outside every accepted range, so they are refused
// instead of wrapping into one.
int64_t option_number(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  // One sign at most is consumed, so "/m-5" gives -5, which the range check then refuses.
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t v = 0;
  // Once v reaches 2^40 further digits are skipped, so it peaks near 1.1e13 and cannot overflow.
  // With no digits the result is 0, and text after the digits is ignored: "64x" gives 64.
  for (; *s >= '0' && *s <= '9'; ++s)
    if (v < (int64_t{1} << 40)) v = v * 10 + (*s - '0');
  return negative ? -v : v;
}

// "/..." with a second slash is an absolute path, never an option; "-" alone
// is standard input.
bool is_option(const char* a) {
  if (a[0] == '-') return a[1] != 0;
  // The search starts after the leading slash, which would otherwise be found itself.
  return a[0] == '/' && std::strchr(a + 1, '/') == nullptr;
}

// Both ends are inclusive. The test is made on the 64-bit value, before a caller narrows it to
// int32_t.
bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// "-cd", "-dcq": flags that take no number, bundled after one dash, as tar
// and shells write them.
bool is_flag_bundle(const char* a) {
  // At least two letters are needed; a single one such as "-d" goes through the switch in
  // scan_command_line.
  if (a[0] != '-' || !a[1] || !a[2]) return false;
  for (const char* p = a + 1; *p; ++p)
    if (!std::strchr("cdefqCDEFQ", *p)) return false;
  return true;
}

// Letters without a case are silently ignored, so a flag added to the set in is_flag_bundle needs
// a case here too.
void set_flag(ScanResult& r, char letter) {
  // Clearing bit 0x20 folds lower case to upper: 'd' (0x64) becomes 'D' (0x44).
  switch (letter & ~0x20) {
    case 'C': r.to_stdout = true; break;
    case 'D': r.settings.decode_mode = 1; break;
    case 'E': r.settings.e8_enabled = 0; break;
    case 'F': r.force = true; break;
    case 'Q': r.settings.show_messages = 0; break;
  }
}

}  // namespace

// Arguments are taken left to right and the scan ends at the first source, bad option, or help or
// version request. A repeated numeric option keeps its last value. Options must precede the
// source, because what follows it is the destination, taken as it stands.
ScanResult scan_command_line(int argc, char** argv) {
  ScanResult r;
  bool options_over = false;
  for (int i = 1;; ++i) {
    if (i >= argc) {
      // With /c and no source, standard input is the source (tar -I).
      if (r.to_stdout) r.source = "-";
      // Flags alone do not start a run: "zem /d" asks for the usage text, while "zem -c -d"
      // decodes standard input.
      r.action = r.to_stdout ? ScanAction::kRun : ScanAction::kUsage;
      return r;
    }
    const char* a = argv[i];
    if (!options_over) {
      // The long words are compared before the switch, which would see '-' as their option letter
      // and refuse them.
      if (std::strcmp(a, "--") == 0) {
        options_over = true;
        continue;
      }
      if (std::strcmp(a, "--help") == 0) {
        r.action = ScanAction::kHelp;
        return r;
      }
      if (std::strcmp(a, "--version") == 0) {
        r.action = ScanAction::kVersion;
        return r;
      }
      if (std::strcmp(a, "--force") == 0) {
        r.force = true;
        continue;
      }
      if (std::strcmp(a, "--stdout") == 0) {
        r.to_stdout = true;
        continue;
      }
      // A mixed argument such as "-dm5" is no bundle; the switch then reads its first letter only.
      if (is_flag_bundle(a)) {
        for (const char* p = a + 1; *p; ++p) set_flag(r, *p);
        continue;
      }
    }
    // A lone "-" also arrives here, since is_option refuses it. After "--", even "-d" is a source
    // name.
    if (options_over || !is_option(a)) {
      r.source = a;
      if (i + 1 < argc) r.destination = argv[i + 1];
      r.action = ScanAction::kRun;
      return r;
    }
    // For a lone "/" the address a + 2 would lie past the terminator, hence the test. For "/m" it
    // is the terminator itself, and the number is 0.
    const int64_t v = a[1] ? option_number(a + 2) : 0;
    const char* bad = nullptr;
    const char* problem = nullptr;
    // The cast keeps a byte above 0x7F from turning negative where char is signed. Only the two
    // cases of a letter fold to the same label.
    switch (static_cast<unsigned char>(a[1]) & ~0x20u) {
      case 'C':
      case 'D':
      case 'E':
      case 'F':
      // Whatever follows the letter is ignored, so "/d9" acts as "/d".
      case 'Q': set_flag(r, a[1]); break;
      // Help and version return at once, so later arguments are not checked, but a bad option
      // before them has already failed.
      case 'H': r.action = ScanAction::kHelp; return r;
      case 'V': r.action = ScanAction::kVersion; return r;
      case 'M':
        if (in_range(v, 1, 4000)) {
          r.settings.memory_mb = int32_t(v);
          // Records that the option was present, which the value cannot tell when it equals the
          // default.
          r.memory_given = true;
        } else {
          bad = "Invalid dictionary size setting.\n";
          problem = "the memory budget is 1..4000 MB";
        }
        break;
      case 'O':
        // Zero is accepted, so a bare "/o" selects 0, whereas a bare "/m" or "/b" is refused.
        if (in_range(v, 0, 2048)) r.settings.model_order = int32_t(v);
        else {
          bad = "Invalid order setting.\n";
          problem = "the model order is 0..2048";
        }
        break;
      case 'S':
        if (in_range(v, 0, 255)) r.settings.sse_depth = int32_t(v);
        else {
          bad = "Invalid SSE depth setting.";
          problem = "the SSE depth is 0..255";
        }
        break;
      case 'W':
        if (in_range(v, 0, 63999)) r.settings.init_window_percent = int32_t(v);
        else {
          bad = "Invalid init window size.\n";
          problem = "the init window is 0..63999";
        }
        break;
      case 'T':
        // The limit is a constant but the message spells it out, so both change together; the same
        // holds for /b.
        if (in_range(v, 0, kMaxThreads)) {
          r.threads = int32_t(v);
          r.threads_given = true;
        } else {
          bad = "Invalid thread count.\n";
          problem = "the thread count is 0..1024 (0: one per core)";
        }
        break;
      case 'B':
        if (in_range(v, 1, kMaxBlockMiB)) r.block_mib = int32_t(v);
        else {
          bad = "Invalid block size.\n";
          problem = "the block size is 1..2047 MiB";
        }
        break;
      // No explanation is set here, so r.problem is null for an unknown letter.
      default: bad = "Invalid option.\n"; break;
    }
    // A null `bad` means the option was accepted and the loop goes on. Otherwise the offending
    // argument is returned with its message, and settings made by earlier options stay in r.
    if (bad) {
      r.action = ScanAction::kFail;
      r.message = bad;
      r.argument = a;
      r.problem = problem;
      return r;
    }
  }
}

// Finds the last path component and its last extension in one backward pass: "dir.d/a.tar.gz"
// gives start 6 and end 11, hence "a.tar" and then ".zem" or ".unp". Without a dot the suffix is
// simply appended.
std::string default_output_name(const char* source, bool decode) {
  const size_t n = std::strlen(source);
  size_t start = 0, end = n;
  bool dot_seen = false;
  // The test comes before the decrement, so the unsigned index reaches 0 without wrapping, and an
  // empty source skips the loop.
  for (size_t i = n; i-- > 0;) {
    const char c = source[i];
    // Stopping here keeps a dot in a folder name from being taken for the extension, and so keeps
    // end from falling below start.
    if (c == '\\' || c == '/' || c == ':') {
      start = i + 1;
      break;
    }
    // Only the first dot met from the right sets the end; earlier ones stay in the name.
    if (c == '.' && !dot_seen) {
      dot_seen = true;
      end = i;
    }
  }
  std::string name(source + start, end - start);
  name += decode ? ".unp" : ".zem";
  return name;
}

}  // namespace zem

// Everything a run prints: banner, header message, settings report, progress
// and restart lines, closing statistics, failures.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/internal.h"
#include "model/model.h"

namespace zem {

namespace {

// The build stamp, "dd.mm.yyyy hh:mm", from the compiler's __DATE__
// ("Mmm dd yyyy") and __TIME__ ("hh:mm:ss").
void format_build_stamp(char out[17]) {
  // Three letters a month, so the name of month m starts at 3 * m: "Mar" matches at offset 6,
  // where m is 2, and month becomes 3.
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  const char* time = __TIME__;
  int month = 1;
  for (int m = 0; m < 12; ++m)
    if (std::strncmp(months + 3 * m, date, 3) == 0) month = m + 1;
  // __DATE__ pads a day below 10 with a space, so "Jan  5" gives "05" here.
  out[0] = date[4] == ' ' ? '0' : date[4];
  out[1] = date[5];
  out[2] = '.';
  out[3] = char('0' + month / 10);
  out[4] = char('0' + month % 10);
  out[5] = '.';
  std::memcpy(out + 6, date + 7, 4);
  out[10] = ' ';
  // Takes hh:mm and drops the seconds; with the date this fills 16 characters, and the null takes
  // the last of the 17.
  std::memcpy(out + 11, time, 5);
  out[16] = 0;
}

// The bullet is the byte 0xFE, the square it shows on the consoles it was
// made for; a UTF-8 terminal gets that square as its own character.
const char* bullet_for(FILE* out) {
  // A stream with no descriptor behind it, such as one on memory, gives a negative number here and
  // gets the plain byte, as files and pipes do.
  const int fd = fileno(out);
  if (fd < 0 || !isatty(fd)) return "\xFE";
  const char* locale = nullptr;
  // The usual locale precedence: the first variable that is set and not empty decides alone. With
  // LC_ALL=C and LANG=en_US.UTF-8 the answer is the plain byte.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      locale = v;
      break;
    }
  }
  if (locale && (strcasestr(locale, "UTF-8") || strcasestr(locale, "UTF8")))
    return "\xE2\x96\xA0";
  return "\xFE";
}

// A progress line leaves the cursor on its own line. Without this break a failure message would
// run on from it, and failure_sentences would drop the two together as one line.
void end_open_line(Console& con) {
  if (con.line_open) std::fputc('\n', con.out);
  con.line_open = false;
}

}  // namespace

const char* banner_text() {
  // Made once, by whichever thread asks first; the others wait for it.
  static const struct Banner {
    char text[128];
    Banner() {
      char stamp[17];
      format_build_stamp(stamp);
      std::snprintf(text, sizeof text,
                    "ZEM 06 [%s] experimental CM compressor by the zem developers\n", stamp);
    }
  } banner;
  return banner.text;
}

// Must run before any other call on con, since the print functions use out unchecked. The bullet
// is settled here once for the whole run.
void console_begin(Console& con, FILE* out, bool show_messages) {
  con.out = out;
  con.bullet = bullet_for(out);
  con.line_open = false;
  con.show_messages = show_messages;
}

void print_fatal(Console& con, const char* message) {
  end_open_line(con);
  if (con.show_messages) std::fputs(banner_text(), con.out);
  std::fputs(message, con.out);
  std::fflush(con.out);
}

void print_failure(Console& con, const char* message) {
  end_open_line(con);
  std::fputs(message, con.out);
  std::fflush(con.out);
}

std::string failure_sentences(const std::string& text) {
  std::string kept;
  // Each pass takes one line with its line break; a last line without one ends at the text's end,
  // so the loop always advances. "\rInp=5/9\t\nCannot write output file.\n" leaves only the second
  // line.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    if (line != "\n" && line.find('\r') == std::string_view::npos) kept += line;
    at = end;
  }
  return kept;
}

// Puts no line break before the text, unlike print_failure, and counts the line as closed
// afterwards, so the text has to bring its own breaks.
void print_raw(Console& con, const char* text) {
  std::fputs(text, con.out);
  con.line_open = false;
  std::fflush(con.out);
}

void print_header_message(Console& con, bool decoding, const char* source_name,
                          const char* output_name) {
  if (!con.show_messages) return;
  const char* b = con.bullet;
  std::fprintf(con.out, "%s %s %scoding...\n %s  Input file: \"%s\"\n %s Output file: \"%s\"\n",
               banner_text(), b, decoding ? "De" : "En", b, source_name, b, output_name);
  std::fflush(con.out);
}

void print_settings_report(Console& con, const RunSettings& settings, int32_t sse_mb) {
  if (!con.show_messages) return;
  const char* b = con.bullet;
  FILE* f = con.out;
  // The setting is one more than the order shown: 5 prints as 4.
  std::fprintf(f, " %s Using model order %i.\n", b, settings.model_order - 1);
  // The three parts are summed, so memory_mb must hold only what lies beside the window and the
  // SSE stages: 24, 200 and 2 print a total of 226.
  std::fprintf(f, " %s Using up to %iM+%iM+%iM=%iM of RAM.\n", b, settings.window_mb,
               settings.memory_mb, sse_mb, settings.window_mb + settings.memory_mb + sse_mb);
  std::fprintf(f, " %s Init Window setting = %i%%\n", b, settings.init_window_percent);
  std::fprintf(f, " %s SSE Depth = %i\n", b, settings.sse_depth);
  if (settings.e8_enabled) std::fprintf(f, " %s E8 enabled\n", b);
  std::fflush(f);
}

void print_progress(Console& con, const RunSettings& settings, const Model* model,
                    uint32_t done, uint32_t length, long out_position, int32_t sse_mb) {
  // The shift rounds down to whole MiB, so 3.5 MiB shows as 3.
  const int text_mb = model ? int((model->arena.node_edge - model->window.base) >> 20) : 0;
  const int in_use = model ? model->arena.chunks_in_use : 0;
  const int total = model ? settings.window_mb + settings.memory_mb + sse_mb : settings.memory_mb;
  // The carriage return makes each progress line overwrite the last. As no line break follows, the
  // flush is what makes it appear at once.
  std::fprintf(con.out, "\rInp=%i/%i Out=%i M%i/%i/%i\t", int(done), int(length),
               int(out_position), text_mb, in_use, total);
  std::fflush(con.out);
  con.line_open = true;
}

// Like print_progress, this does not look at show_messages; the caller decides whether it is
// wanted.
void print_restart_line(Console& con, uint32_t block_end, int32_t block_size,
                        int32_t init_window) {
  std::fprintf(con.out, "\r<<< blockend=%i blocksize=%i initwindow=%i >>>\n", int(block_end),
               block_size, init_window);
  std::fflush(con.out);
  con.line_open = false;
}

void print_statistics(Console& con, uint32_t elapsed_ms, uint32_t free_kib) {
  if (!con.show_messages) return;
  // The remainder is padded to three digits: 12045 ms prints as 12.045s.
  std::fprintf(con.out, "You'd just wasted %i.%03is; %ik of reserved memory left unused.\n\n",
               int(elapsed_ms / 1000), int(elapsed_ms % 1000), int(free_kib));
  std::fflush(con.out);
}

}  // namespace zem
